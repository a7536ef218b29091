import { describe, expect, it, vi } from "vitest";
import { SettingsProvider } from "../settings/SettingsProvider";
import { testRoot, toggleDisclosures } from "../test/dom";
import { ActivityTape, fillRow, tapeTime } from "./ActivityTape";
import { riskCurveSettings } from "./inputs";
import { buildTerminalModel, OPEN_PNL_REQUIRED, withOpenPnl, type TapeEntry } from "./model";
import { TerminalObserver } from "./observer";
import { NO_OBSERVATIONS, PnlPanel, pnlRows } from "./PnlPanel";
import { HISTORY_LOADING } from "./pnl";
import { barScale, limitUse, PortfolioPanel } from "./PortfolioPanel";
import { liveSnapshot, NOW, pnlView, terminalView, workflow } from "./terminalFixtures";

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

const root = testRoot();
const text = () => root.host.textContent ?? "";

function model() {
  const flow = workflow();
  return withOpenPnl(
    buildTerminalModel({
      snapshot: liveSnapshot(),
      workflow: flow,
      view: terminalView(),
      pnl: pnlView(),
      closes: undefined,
      serverTimeMs: NOW,
      selection: { asset: "BTCUSDT", horizon: "5m", strike: null },
      observer: new TerminalObserver(),
      settings: riskCurveSettings(flow),
    }),
  );
}

describe("the portfolio panel", () => {
  it("shows the asset's estimates with their share of the saved limits and the totals", () => {
    const built = model();
    root.render(<PortfolioPanel portfolio={built.portfolio} asset="BTCUSDT" />);
    const delta = built.portfolio.assets.BTCUSDT.dollarDelta as number;
    expect(text()).toContain("BTC · RV 1h");
    expect(text()).toContain(`${((Math.abs(delta) / 1000) * 100).toFixed(1)}% of saved limit`);
    expect(text()).toContain("Gross delta · all assets");
    expect(text()).toContain("% of total saved limit");
    expect(text()).toContain("Monitored by this app (best effort)");
    expect(root.host.querySelectorAll(".portfolio-bar-row")).toHaveLength(12);
  });

  it.each([
    [5, 10, "50.0% of saved limit"],
    [-5, 10, "50.0% of saved limit"],
    [5, 0, undefined],
    [undefined, 10, undefined],
  ])("uses %s of a %s limit as %s", (value, limit, use) => {
    expect(limitUse(value, limit)).toBe(use);
  });

  it("scales the bars by the largest of the net, the limit and every sum", () => {
    expect(barScale(2, 5, [{ net: 1, positive: 7, negative: -6 }])).toBe(7);
    expect(barScale(undefined, null, [])).toBe(1e-9);
  });
});

describe("the P&L panel", () => {
  const render = (pnl = model().pnl, samples = [] as { time: number; value: number }[]) =>
    root.render(
      <SettingsProvider>
        <PnlPanel pnl={pnl} samples={samples} serverTimeMs={NOW} error={null} />
      </SettingsProvider>,
    );

  it("shows the realised total of today and the estimated open P&L", () => {
    const base = model().pnl;
    render({ ...base, view: pnlView({ settlements: [{ id: "a", asset: "BTCUSDT", settledAtMs: NOW - 1_000, netPnlMicros: "1234567" }] }) });
    expect(text()).toContain("Realised+$1.23");
    expect(text()).toContain("1 settlements · UTC day. Est. open history begins this session.");
    toggleDisclosures(root.host, true);
    expect(text()).toContain("Latest 200 cumulative realised and estimated open observations, USD");
  });

  it("without any observation names why", () => {
    render({ view: undefined, reason: undefined, openValue: undefined, openReason: OPEN_PNL_REQUIRED });
    expect(text()).toContain(HISTORY_LOADING);
    expect(text()).toContain("Est. openUnavailable");
    render({ view: pnlView(), reason: undefined, openValue: undefined, openReason: undefined });
    expect(root.host.querySelector(".chart-empty")).toBeNull();
  });

  it("lists the newest 200 observations of both series, newest first", () => {
    const realised = Array.from({ length: 150 }, (_, i) => ({ time: i * 2, micros: BigInt(i) }));
    const open = Array.from({ length: 150 }, (_, i) => ({ time: i * 2 + 1, value: i }));
    const rows = pnlRows(realised, open);
    expect(rows).toHaveLength(200);
    expect(rows[0]).toEqual({ time: 299, series: "Est. open", usd: "+$149.00" });
    expect(NO_OBSERVATIONS).toBe("No PnL observations yet.");
  });
});

describe("the activity tape", () => {
  it("lists the six newest entries: sheet versions across the row, fills with their terms", () => {
    const built = model();
    const tape: TapeEntry[] = [
      ...Array.from({ length: 6 }, (_, i): TapeEntry => ({ kind: "sheet", key: `s${i}`, time: NOW - i, version: 10 - i, reason: "why" })),
      ...built.tape,
    ];
    root.render(<ActivityTape tape={tape} zone="utc" />);
    expect(text()).toContain("Latest 6 · UTC");
    expect(root.host.querySelectorAll("tr")).toHaveLength(6);
    expect(root.host.querySelector("tr")?.textContent).toBe("Sheet v10");
    root.render(<ActivityTape tape={built.tape} zone="utc" />);
    expect([...root.host.querySelectorAll("tr.tape-fill td")].map((cell) => cell.textContent)).toEqual(["09:59", "Sell", "BTC", "5m", "$0.3", "10", "$0.05"]);
    root.render(<ActivityTape tape={[]} zone="local" />);
    expect(text()).toContain("No activity yet.");
  });

  it("a fill without the view's terms reads Unknown and Other", () => {
    const cached = model().fills[0];
    const entry = { kind: "fill" as const, key: "f", time: undefined, fill: { ...cached, filledAtMs: undefined, side: undefined, asset: undefined, horizon: undefined } };
    expect(fillRow(entry, "utc").slice(0, 4)).toEqual(["Unknown", "Unknown", "Unknown", "Other"]);
    expect(tapeTime(undefined, "utc")).toBe("Unknown");
  });
});

describe("the maker terminal", () => {
  it("loads, shows its read failure with Retry maker data, then the charts and panels", async () => {
    const { act } = await import("react");
    const { MakerTerminal } = await import("./MakerTerminal");
    let answer: (value: unknown) => void = () => {};
    let failRead: (error: unknown) => void = () => {};
    const bridge = {
      terminalView: vi.fn(
        () =>
          new Promise((resolve, reject) => {
            answer = resolve;
            failRead = reject;
          }),
      ),
      pnlView: vi.fn(() => Promise.resolve(pnlView())),
      recentCloses: vi.fn(() => Promise.resolve([])),
    };
    const source = { current: { snapshot: liveSnapshot(), workflow: workflow() } };
    root.render(
      <SettingsProvider>
        <MakerTerminal source={source} shown bridge={bridge} />
      </SettingsProvider>,
    );
    await act(async () => {});
    expect(text()).toContain("Portfolio");
    await act(async () => failRead(new Error("offline")));
    expect(text()).toContain("Maker data is unavailable. Retry when connected.");
    const retry = [...root.host.querySelectorAll("button")].find((button) => button.textContent === "Retry maker data");
    await act(async () => retry?.click());
    expect(bridge.terminalView).toHaveBeenCalledTimes(2);
    await act(async () => answer(terminalView({ serverTimeMs: Date.now() })));
    await act(async () => new Promise((resolve) => setTimeout(resolve, 800)));
    expect(text()).not.toContain("Maker data is unavailable");
    expect(text()).toContain("BTC probability surface");
    expect(text()).toContain("WebGL unavailable. Showing the 2D probability heatmap.");
    expect(text()).toContain("Sheet v3");
  });
});
