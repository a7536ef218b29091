import { act, createElement, memo } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppSnapshot, WorkflowSnapshot } from "../model/snapshots";
import type { RiskStatus } from "../risk/riskModel";
import { SettingsProvider } from "../settings/SettingsProvider";
import { testRoot } from "../test/dom";
import { liveSnapshot, NOW, pnlView, terminalView, VOLS, workflow } from "../terminal/terminalFixtures";
import type { TerminalBridge } from "../terminal/useTerminal";
import { SheetsScreen } from "./SheetsScreen";
import type { SendWithdrawal } from "./Withdrawals";

// The charts draw in the browser walk; here only the screen around them counts.
vi.mock("lightweight-charts", () => ({
  LineSeries: "Line",
  CandlestickSeries: "Candlestick",
  createSeriesMarkers: () => ({ setMarkers() {} }),
  createChart: () => ({
    applyOptions() {},
    addSeries: () => ({ setData() {}, update() {}, applyOptions() {}, createPriceLine: () => ({}), removePriceLine() {}, priceToCoordinate: () => null }),
    removeSeries() {},
    subscribeClick() {},
    subscribeCrosshairMove() {},
    timeScale: () => ({ fitContent() {}, setVisibleLogicalRange() {}, subscribeVisibleLogicalRangeChange() {} }),
    resize() {},
    remove() {},
  }),
}));

// Counts the quote grid's renders: the terminal draws it only when its model or the screen's
// quote contexts change.
const gridRenders = vi.hoisted(() => ({ count: 0 }));
vi.mock("./QuoteGrid", async (original) => {
  const actual = await original<typeof import("./QuoteGrid")>();
  return {
    ...actual,
    QuoteGrid: memo(function Counted(props: Parameters<typeof actual.QuoteGrid>[0]) {
      gridRenders.count += 1;
      return createElement(actual.QuoteGrid, props);
    }),
  };
});

const root = testRoot();
const LIVE: RiskStatus = { state: "ready", label: "Live", reason: null, canGoLive: true };
const LIMITS = { allowedAssetMode: "selected" as const, allowedAssets: ["BTCUSDT", "ETHUSDT"], maxSizes: { BTCUSDT: 5, ETHUSDT: 5 } };

const bridge: TerminalBridge = {
  terminalView: () => Promise.resolve(terminalView()),
  pnlView: () => Promise.resolve(pnlView()),
  recentCloses: () => Promise.resolve([]),
};
const noSurface = () => Promise.reject(new Error("no WebGL in tests"));

function render(snapshot: AppSnapshot, flow: WorkflowSnapshot | undefined, send: SendWithdrawal, onOpenReview = vi.fn(), onAllowAsset?: (asset: string) => void) {
  root.render(
    <SettingsProvider>
      <SheetsScreen
        snapshot={snapshot}
        agent={(flow ? { workflow: flow } : undefined) as never}
        shown
        riskStatus={LIVE}
        sheetUpdateFailure={null}
        onOpenReview={onOpenReview}
        onAllowAsset={onAllowAsset}
        send={send}
        bridge={bridge}
        loader={noSurface}
      />
    </SettingsProvider>,
  );
}

async function settle(ms = 300) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

const text = () => root.host.textContent ?? "";
const row = (name: string) => root.host.querySelector<HTMLTableRowElement>(`tr[aria-label="${name}"]`)!;
const buttonIn = (scope: ParentNode, name: string) =>
  [...scope.querySelectorAll("button")].find((button) => button.textContent === name) as HTMLButtonElement | undefined;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

describe("the sheets screen", () => {
  it("shows the live terminal: header, tiles with their estimated offers, and the recent fill", async () => {
    const opened = vi.fn();
    render(liveSnapshot(), workflow({ limits: LIMITS }), vi.fn(), opened);
    await settle();
    const terminal = root.host.querySelector("[aria-label='Maker Sheets terminal']")!;
    expect(terminal.querySelector(".terminal-state")?.textContent).toBe("Live");
    expect(terminal.querySelector(".terminal-version")?.textContent).toBe("v3");
    expect(terminal.querySelector(".terminal-age")?.textContent).toBe("Updated 30s ago");
    const tiles = [...row("BTC").querySelectorAll<HTMLButtonElement>(".quote-tile")];
    expect(tiles.map((tile) => tile.getAttribute("aria-label")?.replace(/[\d.]+ cents/, "N cents"))).toEqual([
      "BTC 1m, N cents estimated",
      "BTC 5m, N cents estimated, recent fill",
      "BTC 15m, N cents estimated",
      "BTC 1h, N cents estimated",
      "BTC 4h, N cents estimated",
      "BTC 5m, N cents estimated".replace("5m", "1d"),
    ]);
    expect(tiles[1].title).toBe("Above 65,000.01; vol 0.500");
    await act(async () => buttonIn(terminal, "Review strategy")?.click());
    expect(opened).toHaveBeenCalledWith();
  });

  it("reads Preview · not live and Review plan over a ready preview, with its saved vol changes", async () => {
    const preview = { assets: [{ symbol: "BTCUSDT", vol: VOLS.map((v) => v + 0.006), edge: 0.02, size: 5 }] };
    const flow = workflow({ limits: LIMITS, turns: [{ id: 4, state: "ready", kind: "preview", preview, previewStale: false } as never] });
    render(liveSnapshot(), flow, vi.fn());
    await settle();
    expect(root.host.querySelector(".terminal-state")?.textContent).toBe("Preview · not live");
    expect(buttonIn(root.host, "Review plan")).toBeDefined();
    expect(buttonIn(root.host, "Review strategy")).toBeUndefined();
    expect(row("BTC").querySelector(".vol-chip")?.textContent).toBe("+0.01 vol");
    // ETH is not in the preview: no sheet size, one message across its row.
    expect(row("ETH").querySelector(".quote-message")?.textContent).toContain("No sheet yet");
  });

  it("a blocked asset shows its message across the row with the allow button", async () => {
    const allow = vi.fn();
    render(liveSnapshot(), workflow({ limits: { ...LIMITS, allowedAssets: ["BTCUSDT"] } }), vi.fn(), vi.fn(), allow);
    await settle();
    const eth = row("ETH");
    expect(eth.querySelector(".quote-message strong")?.textContent).toBe("Not allowed by your limits");
    expect(eth.querySelectorAll(".quote-tile")).toHaveLength(0);
    await act(async () => buttonIn(eth, "Allow ETH in Markets")?.click());
    expect(allow).toHaveBeenCalledWith("ETHUSDT");
  });
});

describe("responsiveness", () => {
  it("an equal agent snapshot and an equal push leave the grid undrawn; a withdrawal state draws it", async () => {
    const send = vi.fn();
    const snapshot = liveSnapshot();
    render(snapshot, workflow({ limits: LIMITS }), send);
    await settle();
    const drawn = gridRenders.count;
    expect(drawn).toBeGreaterThan(0);
    render(liveSnapshot(), workflow({ limits: LIMITS }), send);
    render(snapshot, structuredClone(workflow({ limits: LIMITS })), send);
    expect(gridRenders.count).toBe(drawn);
    render(liveSnapshot({}, { sheetWithdrawals: { BTCUSDT: { state: "pending" } } }), workflow({ limits: LIMITS }), send);
    expect(gridRenders.count).toBe(drawn + 1);
  });
});

describe("withdrawals", () => {
  it("Withdraw sends the asset with the account and the workflow's withdrawal revision", async () => {
    const send = vi.fn<SendWithdrawal>(() => Promise.resolve(null));
    render(liveSnapshot(), workflow({ limits: LIMITS, withdrawalRevision: 6 }), send);
    await settle();
    await act(async () => buttonIn(row("BTC"), "Withdraw")?.click());
    expect(send).toHaveBeenCalledWith({ accountId: "acct-1", revision: 6, action: { kind: "withdraw", asset: "BTCUSDT" } });
  });

  it("Re-enable stays disabled until the exchange confirms the withdrawal", async () => {
    const send = vi.fn<SendWithdrawal>(() => Promise.resolve(null));
    const flow = workflow({ limits: LIMITS, withdrawnByYou: ["BTCUSDT"], withdrawalRevision: 2 });
    render(liveSnapshot({}, { sheetWithdrawals: { BTCUSDT: { state: "pending" } } }), flow, send);
    await settle();
    expect(row("BTC").querySelector(".withdrawal-status")?.textContent).toBe("Withdrawing");
    expect(buttonIn(row("BTC"), "Re-enable")?.disabled).toBe(true);

    render(liveSnapshot({}, { sheetWithdrawals: { BTCUSDT: { state: "confirmed" } } }), flow, send);
    await settle();
    const btc = row("BTC");
    expect(btc.querySelector(".withdrawal-status")?.textContent).toBe("Withdrawn by you, not quoting");
    expect(btc.querySelector(".quote-message strong")?.textContent).toBe("Withdrawn by you");
    expect(btc.querySelector(".quote-asset-terms")).toBeNull();
    await act(async () => buttonIn(btc, "Re-enable")?.click());
    expect(send).toHaveBeenCalledWith({ accountId: "acct-1", revision: 2, action: { kind: "reenable", asset: "BTCUSDT" } });
  });

  it("a failed withdrawal offers Retry withdrawal with the exchange's error", async () => {
    const send = vi.fn<SendWithdrawal>(() => Promise.resolve(null));
    const flow = workflow({ limits: LIMITS, withdrawnByYou: ["ETHUSDT"] });
    render(liveSnapshot({}, { sheetWithdrawals: { ETHUSDT: { state: "failed", error: "Sheet removal timed out" } } }), flow, send);
    await settle();
    const eth = row("ETH");
    expect(eth.querySelector(".asset-withdrawal")?.textContent).toContain("Withdrawal failedSheet removal timed out");
    expect(buttonIn(eth, "Re-enable")?.disabled).toBe(true);
    await act(async () => buttonIn(eth, "Retry withdrawal")?.click());
    expect(send).toHaveBeenCalledWith({ accountId: "acct-1", revision: 0, action: { kind: "withdraw", asset: "ETHUSDT" } });
  });

  it("Withdraw all asks first, sends once, holds other actions meanwhile and shows a refusal under the bar", async () => {
    let refuse: (reason: unknown) => void = () => {};
    const send = vi.fn<SendWithdrawal>(() => new Promise((_, reject) => (refuse = reject)));
    render(liveSnapshot(), workflow({ limits: LIMITS }), send);
    await settle();
    await act(async () => buttonIn(root.host, "Withdraw all")?.click());
    const dialog = root.host.querySelector("[role=dialog]")!;
    expect(dialog.getAttribute("aria-label")).toBe("Withdraw this app’s sheets");
    await act(async () => buttonIn(dialog, "Keep sheets")?.click());
    expect(root.host.querySelector("[role=dialog]")).toBeNull();
    expect(send).not.toHaveBeenCalled();

    await act(async () => buttonIn(root.host, "Withdraw all")?.click());
    await act(async () => buttonIn(root.host.querySelector("[role=dialog]")!, "Confirm withdraw all")?.click());
    expect(send).toHaveBeenCalledWith({ accountId: "acct-1", revision: 0, action: { kind: "withdrawAll" } });
    expect(buttonIn(root.host, "Withdraw all")?.disabled).toBe(true);
    expect(buttonIn(row("BTC"), "Withdraw")?.disabled).toBe(true);
    await act(async () => refuse("Sheets could not be withdrawn: not connected."));
    expect(root.host.querySelector(".withdraw-all-bar [role=alert]")?.textContent).toBe("Sheets could not be withdrawn: not connected.");
    expect(buttonIn(root.host, "Withdraw all")?.disabled).toBe(false);
    expect(send).toHaveBeenCalledTimes(1);
  });

  it("without listed assets only the notice, the bar, the portfolio for all assets and the tape remain", async () => {
    render(liveSnapshot({}, { catalogAssets: [] }), workflow({ limits: LIMITS }), vi.fn());
    await settle();
    expect(text()).toContain("No listed assets. Existing trades remain in Open trades.");
    expect(text()).toContain("All assets");
    expect(buttonIn(root.host, "Withdraw all")?.disabled).toBe(false);
    expect(root.host.querySelector(".quote-grid")).toBeNull();
    expect(root.host.querySelector("[aria-label='Maker activity tape']")).not.toBeNull();
  });
});
