import { act, createRef, memo, Profiler, type ReactNode } from "react";
import { describe, expect, it, vi } from "vitest";
import { formatRecordTime } from "../activity/activityModel";
import { testRoot } from "../test/dom";
import type { AppSnapshot } from "../model/snapshots";
import { SettingsProvider } from "../settings/SettingsProvider";
import { DEFAULT_SETTINGS, saveSettings } from "../settings/storage";
import { DescribePanel } from "./DescribePanel";
import { StructureCard } from "./StructureCard";
import { TakeConfirmation, TakeScreen } from "./TakeScreen";
import { TakeWorkspace, useTakeInputs, type TakeInputs } from "./TakeWorkspace";
import type { Block, Confirmation, Structure, TakeAssetView, TakeBridge, TakeDraft, TakeView } from "./types";

const root = testRoot();
const context = { asset: "BTCUSDT", source: "binance-spot", settlement: "spot_1m_candle_close_ending_at_T" };
const assets: TakeAssetView[] = [{ context, tick_size: "0.01" }];
const spread: Block = { kind: "call_spread", asset: "BTCUSDT", lower: "90", upper: "110", payout_usd: "10" };
const structure = (blocks: Block[]): Structure => ({ version: "structure/v1", size: "1", expiry: 1_800_000_000_000, assets: [context], payoff: { sum: blocks } });
const text = () => root.host.textContent ?? "";

describe("StructureCard", () => {
  it.each<[string, Structure]>([
    ["17 blocks", structure(Array.from({ length: 17 }, () => spread))],
    [
      "a condition whose ranges name one asset",
      structure([{ kind: "condition", operator: "and", ranges: [{ asset: "BTCUSDT", lower: "1" }, { asset: "BTCUSDT", upper: "9" }], payout_usd: "1" }]),
    ],
  ])("with %s has no payoff and no local bound", (_name, shown) => {
    root.render(<StructureCard structure={shown} side="buy" assets={assets} />);
    expect(text()).toContain("Payoff unavailable. Check the structure values.");
    expect(text()).toContain("Gross payout bounds: unavailable (local estimate)");
    expect(text()).not.toContain("Use distinct condition assets");
  });

  it("takes the exchange's bounds only for the same structure, whatever its key order", () => {
    const shown = structure([spread]);
    const reordered = JSON.parse(JSON.stringify({ payoff: shown.payoff, assets: shown.assets, size: "1", expiry: shown.expiry, version: shown.version }));
    const computed = { bound_kind: "exact", max_payout_usd: "10" };
    root.render(<StructureCard structure={shown} side="buy" assets={assets} contract={{ structure: reordered, computed }} previewState="idle" />);
    expect(text()).toContain("Exchange bounds · exact");
    expect(text()).toContain("Gross payout bounds: $0 to $10");
    expect(text()).not.toContain("(local estimate)");

    const other = structure([{ ...spread, upper: "120" }]);
    root.render(<StructureCard structure={shown} side="buy" assets={assets} contract={{ structure: other, computed }} previewState="pending" />);
    expect(text()).toContain("Checking exchange bounds · local estimate shown while pending");
    expect(text()).toContain("Gross payout bounds: $0 to $10.000000 (local estimate)");
  });
});

describe("times shown on the Take screen", () => {
  // An ISO time as the page's Date writes it: "2026-12-18T05:46:58.272Z", or its tail.
  const RAW_ISO = /\dT\d{2}:\d{2}|\d\.\d{1,3}Z|\dZ\b/;
  const EXPIRY = Date.UTC(2026, 11, 18, 6, 0);
  const shown = structure([spread]);
  const confirmation: Confirmation = {
    token: "t-1",
    fee_usd: "0.01",
    collateral_usd: "1",
    request: {
      rfq_id: "rfq-1",
      status: "open",
      side: "buy",
      created_at: Date.UTC(2026, 11, 18, 5, 45, 30, 118),
      window_ends_at: Date.UTC(2026, 11, 18, 5, 47, 30, 118),
      contract: { structure: { ...shown, expiry: EXPIRY }, computed: { bound_kind: "exact", max_payout_usd: "10" } },
      quotes: [],
    },
    quote: { quote_id: "q-1", version: 1, status: "live", premium_usd: "4", valid_until: Date.UTC(2026, 11, 18, 5, 46, 58, 272) },
  };
  const confirm = () => (
    <TakeConfirmation
      confirmation={confirmation}
      now={Date.UTC(2026, 11, 18, 5, 46)}
      actingAllowed
      working={false}
      assets={assets}
      keepReviewingRef={createRef()}
      onConfirm={() => {}}
      onClose={() => {}}
    />
  );

  it.each<[string, () => ReactNode, string[]]>([
    [
      "the exact-quote confirmation",
      confirm,
      ["Quote expires 2026-12-18 05:46:58 UTC · request window ends 2026-12-18 05:47:30 UTC.", "Settlement 2026-12-18 06:00:00 UTC.", "expires 2026-12-18 06:00 UTC"],
    ],
    [
      "a structure whose expiry is off the minute",
      () => <StructureCard structure={{ ...shown, expiry: EXPIRY + 30_500 }} side="buy" assets={assets} />,
      ["expires 2026-12-18 06:00:30 UTC"],
    ],
  ])("%s reads its times in the app's format, never as ISO text", (_name, view, lines) => {
    root.render(view());
    for (const line of lines) expect(text()).toContain(line);
    expect(text()).not.toMatch(RAW_ISO);
  });

  it("the confirmation's quote and window times follow the local time-zone setting", () => {
    saveSettings({ ...DEFAULT_SETTINGS, timeZone: "local" });
    try {
      root.render(<SettingsProvider>{confirm()}</SettingsProvider>);
      expect(text()).toContain(`Quote expires ${formatRecordTime(confirmation.quote.valid_until, "local")}`);
      expect(text()).toContain(`request window ends ${formatRecordTime(confirmation.request.window_ends_at, "local")}.`);
      expect(text()).not.toMatch(RAW_ISO);
    } finally {
      window.localStorage.clear();
    }
  });
});

describe("DescribePanel", () => {
  const draft: TakeDraft = { description: "", side: "buy", quote_window_s: 120, limit_premium_usd: null, structure: structure([spread]) };
  const describeButton = () => [...root.host.querySelectorAll("button")].find((button) => button.textContent === "Describe structure")!;
  const type = (value: string) => {
    const area = root.host.querySelector("textarea")!;
    const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
    act(() => {
      setter.call(area, value);
      area.dispatchEvent(new Event("input", { bubbles: true }));
    });
  };

  it("counts code points: 280 characters outside the basic plane describe, 281 do not", () => {
    root.render(<DescribePanel disabled={false} connected draft={draft} compiler={null} assets={assets} run={vi.fn()} onUse={vi.fn()} />);
    type("😀".repeat(280));
    expect(text()).toContain("280/280 characters");
    expect(describeButton().disabled).toBe(false);
    type("😀".repeat(281));
    expect(describeButton().disabled).toBe(true);
  });
});

describe("TakeWorkspace", () => {
  const view: TakeView = {
    draft: null,
    compiler: null,
    request_ids: [],
    requests: [],
    assets,
    capability: { max_blocks: 16, max_quote_window_s: 600 },
    server_now: 1_700_000_000_000,
    next_cursor: null,
    pending_accepts: [],
    queued_accepts: [],
  };
  const snapshot = (price: string): AppSnapshot =>
    ({
      revision: 1,
      signedIn: true,
      accountId: "acct",
      market: {
        connection: "connected",
        prices: [{ symbol: "BTCUSDT", price }],
        custom: { capability: { available: true, take_allowed: true } },
      },
    }) as unknown as AppSnapshot;

  // What the shell hands the workspace, measured below the point where the shell itself redraws.
  const Measured = memo(function Measured({ inputs, bridge, onCommit }: { inputs: TakeInputs; bridge: TakeBridge; onCommit(): void }) {
    return (
      <Profiler id="take" onRender={onCommit}>
        <TakeWorkspace
          active
          bridge={bridge}
          accountId="acct"
          inputs={inputs}
          notificationsEnabled={false}
          agentReady={false}
          onOpen={noop}
          text=""
          onText={noop}
        />
      </Profiler>
    );
  });
  function Shell({ app, bridge, onCommit }: { app: AppSnapshot; bridge: TakeBridge; onCommit(): void }) {
    return <Measured inputs={useTakeInputs(app)} bridge={bridge} onCommit={onCommit} />;
  }
  const noop = () => {};

  it("commits nothing for a price-only push", async () => {
    const bridge: TakeBridge = { act: vi.fn(async () => view) };
    const onCommit = vi.fn();
    root.render(<Shell app={snapshot("100")} bridge={bridge} onCommit={onCommit} />);
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 50));
    });
    expect(text()).toContain("Structure · Buy");
    onCommit.mockClear();
    root.render(<Shell app={snapshot("101")} bridge={bridge} onCommit={onCommit} />);
    expect(onCommit).not.toHaveBeenCalled();
  });
});

describe("TakeScreen", () => {
  // One millisecond before a whole minute: the default expiry rounds up onto the minute.
  const MINUTE = 1_700_000_040_000;
  const NOW = MINUTE - 1;
  const base: TakeView = {
    draft: null,
    compiler: null,
    request_ids: [],
    requests: [],
    assets,
    capability: { max_blocks: 16, max_quote_window_s: 600 },
    server_now: NOW,
    next_cursor: null,
    pending_accepts: [],
    queued_accepts: [],
  };
  const button = (name: string) => [...root.host.querySelectorAll("button")].find((candidate) => candidate.textContent === name)!;
  const settle = (ms: number) =>
    act(async () => {
      await new Promise((resolve) => setTimeout(resolve, ms));
    });
  // Lets the screen run until `done` holds, for 10 s at most: a busy machine runs its timers late.
  const settleUntil = async (done: () => boolean) => {
    for (const end = Date.now() + 10_000; !done() && Date.now() < end; ) await settle(50);
  };

  // The Take screen of a connected account with BTC at 100, over `act_`.
  const showScreen = (act_: TakeBridge["act"]) =>
    root.render(
      <TakeScreen
        bridge={{ act: act_ }}
        scope="real:acct"
        available
        hasExposure={false}
        connected
        prices={() => ({ BTCUSDT: "100" })}
        notificationsEnabled={false}
        agentReady={false}
        onOpen={() => {}}
      />,
    );

  it("requests quotes only with fresh bounds for the shown draft, once, then reads the requests again", async () => {
    let bounds = false;
    const act_ = vi.fn(async (input: Parameters<TakeBridge["act"]>[0]): Promise<TakeView> => {
      if (input.action === "preview") {
        return bounds ? { ...base, preview: { contract: { structure: input.draft.structure, computed: { bound_kind: "exact", max_payout_usd: "1" } } } } : { ...base, preview_error: { kind: "throttled", retry_after_ms: 900 } };
      }
      if (input.action === "create") return { ...base, request_ids: ["rfq-9"] };
      return base;
    });
    showScreen(act_);
    await settleUntil(
      () => act_.mock.calls.some(([input]) => input.action === "save") && text().includes("Retry in 900 ms."),
    );
    // The default draft: a call spread around spot, expiring on the minute an hour ahead.
    expect(act_.mock.calls.find(([input]) => input.action === "save")?.[0]).toMatchObject({
      draft: { side: "buy", quote_window_s: 120, structure: { expiry: MINUTE + 3_600_000, payoff: { sum: [{ kind: "call_spread", lower: "90.00", upper: "110.00" }] } } },
    });
    expect(text()).toContain("Bounds rate limit. Retry in 900 ms.");
    expect(button("Request quotes").disabled).toBe(true);
    expect(text()).toContain("Draft saved on this computer.");

    bounds = true;
    act(() => button("Preview exchange bounds").click());
    await settleUntil(() => text().includes("Exchange bounds · exact"));
    expect(text()).toContain("Exchange bounds · exact");
    expect(button("Request quotes").disabled).toBe(false);
    act(() => button("Request quotes").click());
    act(() => button("Request quotes").click());
    await settle(50);
    expect(act_.mock.calls.filter(([input]) => input.action === "create")).toHaveLength(1);
    expect(act_.mock.calls.at(-1)?.[0]).toEqual({ action: "refresh", cursor: null });
  });

  it("shows a described candidate in the exchange's form and loads it into the draft", async () => {
    const put: Block = { kind: "put_spread", asset: "BTCUSDT", lower: "80.00", upper: "95.00", payout_usd: "100" };
    const suggested = { ...structure([put]), expiry: MINUTE + 7_200_000 };
    const candidate = {
      contract: { structure: suggested, computed: { bound_kind: "exact", max_payout_usd: "100.000000" } },
      side: "sell" as const,
      quote_window_s: 90,
      echo: "Sell a put spread on BTCUSDT.",
    };
    const act_ = vi.fn(async (input: Parameters<TakeBridge["act"]>[0]): Promise<TakeView> =>
      input.action === "describe" ? { ...base, described: { now: NOW, candidates: [candidate] } } : base,
    );
    showScreen(act_);
    await settle(50);
    const area = root.host.querySelector("textarea")!;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(area, "Sell BTC below spot");
      area.dispatchEvent(new Event("input", { bubbles: true }));
    });
    act(() => button("Describe structure").click());
    await settle(400);
    expect(text()).toContain("Sell a put spread on BTCUSDT.");
    expect(text()).toContain("Quote window 90 s · no premium limit");
    expect(text()).toContain("Structure · Sell");

    act(() => button("Use candidate 1").click());
    await settle(700);
    expect(act_.mock.calls.filter(([input]) => input.action === "save").at(-1)?.[0]).toEqual({
      action: "save",
      draft: { description: "Sell BTC below spot", side: "sell", quote_window_s: 90, limit_premium_usd: null, structure: suggested },
    });
    expect(root.host.querySelector("[aria-label='Candidate 1']")?.hasAttribute("data-selected")).toBe(true);
  });
});
