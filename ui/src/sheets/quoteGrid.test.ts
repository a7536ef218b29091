import { describe, expect, it } from "vitest";
import { HORIZONS } from "../model/fairValue";
import { liveSnapshot, workflow } from "../terminal/terminalFixtures";
import {
  assetWithdrawals,
  presentCell,
  quoteContexts,
  rowMessage,
  volChange,
  volChangeSpoken,
  volChangeText,
  withdrawalStatus,
  type CellFacts,
  type QuoteContext,
} from "./quoteGrid";
import { ageText, headerState } from "./TerminalHeader";

const QUOTING: QuoteContext = {
  blocked: false,
  withdrawn: false,
  stopped: false,
  connected: true,
  feedLive: true,
  riskPaused: false,
  riskReason: null,
};
const PRICED: CellFacts = { horizon: "5m", offer: 0.421, size: 5 };

describe("cell precedence", () => {
  // Each case adds one condition to every condition below it: the first that holds decides.
  const cases: [string, Partial<QuoteContext>, Partial<CellFacts>, string, string | null, string | null][] = [
    ["withdrawn", { withdrawn: true, blocked: true, stopped: true }, {}, "Withdrawn by you", "Re-enable on Sheets when ready", null],
    ["blocked", { blocked: true, stopped: true, connected: false }, {}, "Not allowed by your limits", "Allow this asset in Markets", "allow"],
    ["stopped", { stopped: true, connected: false }, {}, "Paused: STOP", null, null],
    ["not connected", { connected: false, riskPaused: true }, {}, "Paused: connection", "Waiting for the exchange connection", null],
    ["risk paused with a reason", { riskPaused: true, feedLive: false, riskReason: "BTC daily loss limit reached" }, {}, "No live sheet", "BTC daily loss limit reached", "review-risk"],
    ["risk paused without a reason", { riskPaused: true }, {}, "No live sheet", "Review your risk limits", "review-risk"],
    ["feed not live", { feedLive: false }, { size: null }, "Paused: feed", "Waiting for live prices", null],
    ["no sheet size", {}, { size: null, offer: undefined }, "No sheet yet", "Review a strategy to start quoting", null],
    ["no offer", {}, { offer: undefined }, "Waiting for price inputs", "A live price and valid sheet inputs are needed", null],
    ["quoting", {}, {}, "42.1¢", null, null],
  ];
  it.each(cases)("%s", (_, context, cell, label, detail, action) => {
    const shown = presentCell({ ...PRICED, ...cell }, { ...QUOTING, ...context });
    expect([shown.label, shown.detail, shown.action]).toEqual([label, detail, action]);
  });

  it("an offer reads in cents with one decimal", () => {
    expect(presentCell({ ...PRICED, offer: 0.001 }, QUOTING).label).toBe("0.1¢");
    expect(presentCell({ ...PRICED, offer: 0.999 }, QUOTING).label).toBe("99.9¢");
  });
});

describe("row messages", () => {
  const row = (offers: (number | undefined)[], size: number | null = 5): CellFacts[] =>
    HORIZONS.map((horizon, i) => ({ horizon, offer: offers[i], size }));

  it("a blocked asset is judged on its first cell with an offer, else its first cell", () => {
    const blocked = { ...QUOTING, blocked: true };
    const judged = rowMessage(row([undefined, 0.5, 0.6]), blocked);
    expect(judged?.horizon).toBe("5m");
    expect(judged?.presentation.label).toBe("Not allowed by your limits");
    expect(rowMessage(row([]), blocked)?.horizon).toBe("1m");
  });

  it("a waiting row becomes a message only when every cell waits; a quoting row shows tiles", () => {
    expect(rowMessage(row([]), QUOTING)?.presentation.label).toBe("Waiting for price inputs");
    expect(rowMessage(row([undefined, 0.5]), QUOTING)).toBeNull();
    expect(rowMessage(row([0.5, 0.5, 0.5, 0.5, 0.5, 0.5]), QUOTING)).toBeNull();
  });

  it("an asset-wide condition is one message across the row", () => {
    expect(rowMessage(row([0.5]), { ...QUOTING, stopped: true })?.presentation.label).toBe("Paused: STOP");
    expect(rowMessage(row([0.5], null), QUOTING)?.presentation.kind).toBe("noSheet");
  });
});

describe("saved volatility changes", () => {
  it.each([
    [0.504, 0.5, null],
    [0.506, 0.5, "+0.01 vol"],
    [0.48, 0.5, "−0.02 vol"],
    [0.5, null, null],
  ])("%s against %s", (vol, comparison, text) => {
    const change = volChange(vol, comparison);
    expect(change === null ? null : volChangeText(change)).toBe(text);
  });

  it("speaks the direction and the absolute change", () => {
    expect(volChangeSpoken(-0.02)).toBe("Decreased 0.02 from previous displayed version");
  });
});

describe("the screen's quote context", () => {
  it("blocks assets outside the allowed list unless all listed are allowed, and only once the workflow is known", () => {
    const snapshot = liveSnapshot();
    const tradable = ["BTCUSDT", "ETHUSDT"];
    const selected = quoteContexts(snapshot, workflow({ limits: { allowedAssetMode: "selected", allowedAssets: ["BTCUSDT"] } }), tradable, null);
    expect([selected.BTCUSDT.blocked, selected.ETHUSDT.blocked]).toEqual([false, true]);
    const all = quoteContexts(snapshot, workflow({ limits: { allowedAssetMode: "allListed", allowedAssets: [] } }), tradable, null);
    expect(all.ETHUSDT.blocked).toBe(false);
    expect(quoteContexts(snapshot, undefined, tradable, null).ETHUSDT.blocked).toBe(false);
  });

  it("a monitor-paused asset names itself; a reached total limit pauses every asset with the status reason", () => {
    const paused = liveSnapshot({}, { makerRisk: { enabled: true, available: true, assets: { BTCUSDT: { paused: true, reason: "Delta limit reached" } } } });
    const contexts = quoteContexts(paused, workflow(), ["BTCUSDT", "ETHUSDT"], "Status reason");
    expect(contexts.BTCUSDT).toMatchObject({ riskPaused: true, riskReason: "BTC delta limit reached" });
    expect(contexts.ETHUSDT).toMatchObject({ riskPaused: false, riskReason: "Status reason" });
    const reached = liveSnapshot({}, { makerRisk: { enabled: true, available: true, totalActivity: { reached: true }, assets: {} } });
    expect(quoteContexts(reached, workflow(), ["ETHUSDT"], null).ETHUSDT.riskPaused).toBe(true);
    const unavailable = liveSnapshot({}, { makerRisk: { enabled: true, available: false, reason: "Waiting for fills" } });
    expect(quoteContexts(unavailable, workflow(), ["ETHUSDT"], null).ETHUSDT).toMatchObject({ riskPaused: true, riskReason: "Waiting for fills" });
  });
});

describe("withdrawal state", () => {
  it("reads the exchange's state and the workflow's list", () => {
    const snapshot = liveSnapshot({}, {
      sheetWithdrawals: { BTCUSDT: { state: "confirmed" }, ETHUSDT: { state: "failed", error: "Removal refused" }, SOLUSDT: { state: "pending" } },
    });
    const states = assetWithdrawals(snapshot, workflow({ withdrawnByYou: ["ETHUSDT", "SOLUSDT"] }), ["BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT"]);
    expect(withdrawalStatus(states.BTCUSDT)).toBe("Withdrawn by you, not quoting");
    expect(states.ETHUSDT).toEqual({ withdrawn: true, state: "failed", error: "Removal refused" });
    expect(withdrawalStatus(states.ETHUSDT)).toBe("Withdrawal failed");
    expect(withdrawalStatus(states.SOLUSDT)).toBe("Withdrawing");
    expect(states.XRPUSDT.withdrawn).toBe(false);
  });
});

describe("the header", () => {
  it("names a preview and a sheet of withdrawals before the risk status", () => {
    expect(headerState({ state: "preview", onlyWithdrawalsRemain: false }, "Live")).toBe("Preview · not live");
    expect(headerState({ state: "unavailable", onlyWithdrawalsRemain: true }, "Paused")).toBe("Not quoting");
    expect(headerState({ state: "live", onlyWithdrawalsRemain: false }, "Paused")).toBe("Paused");
    expect(headerState({ state: "stale", onlyWithdrawalsRemain: false }, null)).toBe("Stale");
  });

  it.each([
    [59_999, "Updated 59s ago"],
    [60_000, "Updated 1m ago"],
    [-1, "Age unavailable"],
  ])("a sheet sent %s ms before the server time", (age, text) => {
    expect(ageText(1_000_000, 1_000_000 - age)).toBe(text);
  });

  it("without the server time the age is unavailable", () => {
    expect(ageText(undefined, 5)).toBe("Age unavailable");
  });
});
