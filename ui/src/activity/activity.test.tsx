import { act } from "react";
import { describe, expect, it } from "vitest";
import { appSnapshot } from "../test/fixtures";
import { testRoot } from "../test/dom";
import { OpenTrades } from "./OpenTrades";
import {
  customWorstCaseLoss,
  formatRecordTime,
  microsToDecimal,
  ruleLabel,
  sourceLabel,
  splitCustomPositions,
  splitStandardPositions,
  standardWorstCaseLoss,
  type CustomContract,
  type CustomFill,
  type ExpiryView,
  type StandardPosition,
} from "./activityModel";

const EXPIRY = Date.UTC(2026, 11, 17, 14, 5);

function position(id: number, role = "maker"): StandardPosition {
  return { fill: { id, contract: "BTCUSDT ≥ 65000", size: 10, price: "0.300", fee: "0.05", role }, locked: "7.00" };
}

function view(ids: number[], complete = true, listed = ids): ExpiryView {
  return {
    positionsComplete: complete,
    fills: ids.map((displayId) => ({
      displayId,
      leg: { asset: "BTCUSDT", comparison: "above", strike: "65000", expiryMs: EXPIRY },
    })),
    positions: listed.map((displayId) => ({ displayId })),
  };
}

const contract: CustomContract = {
  structure: {
    payoff: { sum: [{ kind: "call_spread", asset: "BTCUSDT", lower: "64000", upper: "66000", payout_usd: "1" }] },
    assets: [{ asset: "BTCUSDT", source: "binance-spot", settlement: "spot_1m_candle_close_ending_at_T" }],
    expiry: EXPIRY,
    size: "2",
  },
  computed: { max_payout_usd: "2", bound_kind: "exact" },
};

function customFill(id: string, side: "buy" | "sell", fee = 12_500): CustomFill {
  return {
    fill_id: id,
    filled_at: EXPIRY - 60_000,
    role: "maker",
    side,
    premium_usd: "0.8",
    fee,
    losses: { buyer_max_loss_usd: "0.8", seller_max_loss_usd: "1.2" },
    contract,
  };
}

describe("standard positions", () => {
  it.each([
    // [case, positions, view, server time, outcomes, open ids, settling ids]
    ["a fill with an outcome is neither open nor settling", [position(1)], view([1]), EXPIRY + 1, { "1": "win" }, [], []],
    ["expired while no server time is known stays open", [position(1)], view([1]), undefined, {}, [1], []],
    ["expired with a server time is settling", [position(1)], view([1]), EXPIRY, {}, [], [1]],
    ["not yet expired is open", [position(1)], view([1]), EXPIRY - 1, {}, [1], []],
    ["unknown to the view it is open", [position(2)], view([1]), EXPIRY + 1, {}, [2], []],
    ["a complete view that does not list it drops it", [position(1)], view([1], true, []), EXPIRY + 1, {}, [], []],
    ["an incomplete view keeps it", [position(1)], view([1], false, []), EXPIRY + 1, {}, [], [1]],
    ["without a view it is open", [position(1)], undefined, EXPIRY + 1, {}, [1], []],
  ] as const)("%s", (_, positions, expiryView, now, outcomes, open, settling) => {
    const split = splitStandardPositions(positions, expiryView, now, outcomes);
    expect(split.open.map((entry) => entry.fill.id)).toEqual(open);
    expect(split.settling.map((entry) => entry.position.fill.id)).toEqual(settling);
  });

  it.each([
    ["maker at 0.3 for 10 with fee 0.05", { price: "0.3", size: 10, fee: "0.05", role: "maker" }, "7.05"],
    ["taker at 0.3 for 10 with fee 0.05", { price: "0.3", size: 10, fee: "0.05", role: "requester" }, "3.05"],
    ["rounded up at six decimals", { price: "0.1234567", size: 1, fee: "0", role: "requester" }, "0.123457"],
    ["a price above one", { price: "1.01", size: 1, fee: "0", role: "maker" }, "Unavailable"],
    ["a fractional size", { price: "0.5", size: "1.5", fee: "0", role: "maker" }, "Unavailable"],
    ["a negative fee", { price: "0.5", size: 1, fee: "-1", role: "maker" }, "Unavailable"],
  ])("worst-case loss: %s", (_, fill, expected) => {
    expect(standardWorstCaseLoss({ id: 1, contract: "", ...fill })).toBe(expected);
  });
});

describe("custom records", () => {
  it.each([
    ["buyer's loss plus the fee", customFill("a", "buy"), "0.8125"],
    ["seller's loss plus the fee", customFill("a", "sell"), "1.2125"],
    ["a fee that is no integer", customFill("a", "sell", 1.5), "Unavailable"],
    ["a missing loss", { ...customFill("a", "buy"), losses: undefined }, "Unavailable"],
  ])("worst-case loss: %s", (_, fill, expected) => {
    expect(customWorstCaseLoss(fill)).toBe(expected);
  });

  it("splits positions without a settlement by expiry, all open while no server time is known", () => {
    const records = {
      fills: {},
      positions: {
        a: { fill: customFill("a", "buy"), locked_usd: "0.8" },
        b: { fill: customFill("b", "sell"), locked_usd: "1.2" },
      },
      settlements: { b: { fill_id: "b" } as never },
    };
    expect(splitCustomPositions(records, undefined).open.map((p) => p.fill.fill_id)).toEqual(["a"]);
    expect(splitCustomPositions(records, EXPIRY).settling.map((p) => p.fill.fill_id)).toEqual(["a"]);
    expect(splitCustomPositions(records, EXPIRY - 1).open.map((p) => p.fill.fill_id)).toEqual(["a"]);
  });

  it.each([
    [12_500, "0.012500"],
    [-3, "-0.000003"],
    [2_000_000, "2.000000"],
    ["7", "0.000007"],
    [1.5, undefined],
  ])("micro-USD %s is %s", (micros, expected) => {
    expect(microsToDecimal(micros)).toBe(expected);
  });

  it.each([
    ["binance-spot", "Binance Spot"],
    ["binance-usdm-perp", "Binance Futures"],
    ["some-other-feed", "some-other-feed"],
  ])("source %s reads %s", (source, label) => {
    expect(sourceLabel(source)).toBe(label);
  });

  it("labels the venue rule with its name between 1m and close", () => {
    expect(ruleLabel("hyperliquid_xyz_perp_1m_candle_close_ending_at_T")).toMatch(/^1m .+ \(Hyperliquid\) close$/);
    expect(ruleLabel("usdm_perp_1m_candle_close_ending_at_T")).toBe("1m futures close");
  });
});

it.each([
  [EXPIRY, "2026-12-17 14:05:00 UTC"],
  [0, "Time unavailable"],
  [Number.NaN, "Time unavailable"],
  ["2026", "Time unavailable"],
])("record time %s under UTC reads %s", (ms, expected) => {
  expect(formatRecordTime(ms, "utc")).toBe(expected);
});

describe("the Open trades page", () => {
  const root = testRoot();
  const show = (snapshot: ReturnType<typeof appSnapshot>, expiryView?: ExpiryView, serverTimeMs?: number) =>
    root.render(<OpenTrades snapshot={snapshot} expiryView={expiryView} serverTimeMs={serverTimeMs} timeZone="utc" />);
  const table = (label: string) => root.host.querySelector(`table[aria-label="${label}"]`);

  it("signed out shows the sign-in sentence and no records", () => {
    show(
      appSnapshot(
        { signedIn: false },
        { fills: [{ id: 1, contract: "BTCUSDT ≥ 65000", size: 1, price: "0.5", fee: "0" }], positions: [position(1)] },
      ),
    );
    expect(root.host.textContent).toContain("Sign in to see your fills.");
    expect(root.host.querySelector("tbody")).toBeNull();
  });

  it("signed in with nothing yet listens for fills", () => {
    show(appSnapshot({ signedIn: true }, { fills: [], positions: [] }));
    expect(root.host.textContent).toContain("Listening for fills…");
  });

  it("shows fills with their outcomes, and a settling maker position with its worst-case loss", () => {
    show(
      appSnapshot(
        { signedIn: true },
        {
          priceTicks: { BTCUSDT: "0.1" },
          fills: [
            { id: 2, contract: "BTCUSDT ≤ 64000", size: 3, price: "-0.2", fee: "x" },
            { id: 1, contract: "BTCUSDT ≥ 65000", size: 10, price: "0.300", fee: "0.05" },
          ],
          fillOutcomes: { "2": "loss" },
          positions: [position(1)],
        },
      ),
      view([1]),
      EXPIRY + 1_000,
    );
    const rows = [...root.host.querySelectorAll("table:not([aria-label]) tbody tr")].map((row) =>
      [...row.querySelectorAll("td")].map((cell) => cell.textContent),
    );
    expect(rows).toEqual([
      ["BTC ≤ 64,000.0", "3", "−0.2", "Not available", "Lost"],
      ["BTC ≥ 65,000.0", "10", "0.300", "0.05", "Awaiting result"],
    ]);
    const settling = [...table("Settling")!.querySelectorAll("tbody td")].map((cell) => cell.textContent);
    expect(settling).toEqual(["BTC ≥ 65,000.0", "Short", "10", "2026-12-17 14:05:00 UTC", "$7.05"]);
    expect(table("Open positions")).toBeNull();
  });

  it("shows a custom settlement's evidence, with no candle when there is none", () => {
    const settlement = {
      fill_id: "a",
      outcome: "settled",
      settled_at: EXPIRY + 60_000,
      payout: 2_000_000,
      fee_refund: 0,
      contract,
      assets: [
        { asset: "BTCUSDT", source: "binance-spot", settlement: "spot_1m_candle_close_ending_at_T", path: "last_close", candle: null },
      ],
    };
    show(
      appSnapshot(
        { signedIn: true },
        { custom: { records: { fills: { a: customFill("a", "buy") }, positions: {}, settlements: { a: settlement } } } },
      ),
    );
    const evidence = table("Custom settlements")!.querySelector(".settlement-evidence li")!.textContent;
    expect(evidence).toBe("BTC · Binance Spot · 1m spot close · last close · No candle");
    const payout = table("Custom settlements")!.querySelectorAll("tbody > tr > td")[2].textContent;
    expect(payout).toBe("$2.000000");
    expect(table("Custom fills")!.textContent).toContain("Settled");
    expect(table("Custom fills")!.textContent).toContain("1 block · BTC · expires 2026-12-17 14:05:00 UTC");
  });

  it("switches to the sheet history: confirmed entries as delivered, the reason's minus signs, or the empty state", () => {
    const history = (market: Record<string, unknown>) => {
      show(appSnapshot({ signedIn: true }, market));
      const button = [...root.host.querySelectorAll("button")].find((b) => b.textContent === "Sheet history")!;
      act(() => button.click());
      return root.host.querySelector('section[aria-label="Sheet history"]')!;
    };
    const shown = history({
      priceTicks: { BTCUSDT: "1" },
      confirmedSheetHistory: [
        { version: 3, sentAt: EXPIRY, changed: "BTCUSDT >= 65000", reason: "cut size - vol up", keyName: "desk" },
        { version: 2, createdAt: EXPIRY - 60_000, changed: "edge", reason: "" },
      ],
      history: [{ version: 9, changed: "not confirmed", reason: "" }],
    });
    const entries = [...shown.querySelectorAll("li")].map((entry) => entry.textContent);
    expect(entries).toEqual([
      "v3 2026-12-17 14:05:00 UTC deskBTC >= 65,000“cut size − vol up”",
      "v2 2026-12-17 14:04:00 UTCedge“”",
    ]);
    expect(history({ history: [] }).textContent).toContain("Awaiting first submissionNo sheet submissions yet.");
  });
});
