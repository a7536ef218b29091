// The whole terminal under a busy stream: 20 pushes a second for 2 s, each moving the terminal
// revision and the price. The terminal commits at most once per 250 ms tick, and every chart on
// show, the library's and the 3-D surface, takes at most 4 inputs a second.
import { act, memo, Profiler } from "react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import type { AppSnapshot } from "../model/snapshots";
import { SettingsProvider } from "../settings/SettingsProvider";
import { testRoot } from "../test/dom";
import type { SurfaceLoader } from "./charts/SurfaceChart";
import { MakerTerminal } from "./MakerTerminal";
import { liveSnapshot, NOW, pnlView, terminalFill, terminalView, workflow } from "./terminalFixtures";
import { TICK_MS, useTerminalSource, type TerminalBridge, type TerminalSource } from "./useTerminal";

// When each chart took an input: the data calls of the library's series, by chart and series.
const inputs = vi.hoisted(() => new Map<string, number[]>());

vi.mock("lightweight-charts", () => ({
  LineSeries: "Line",
  CandlestickSeries: "Candlestick",
  createSeriesMarkers: () => ({ setMarkers() {} }),
  createChart: (host: HTMLElement) => {
    let made = 0;
    return {
      applyOptions() {},
      addSeries: () => {
        const key = `${host.getAttribute("aria-label")} · series ${made++}`;
        // A whole list or its changed tail: one input per moment.
        const record = () => {
          const times = inputs.get(key) ?? [];
          if (times.at(-1) !== Date.now()) inputs.set(key, [...times, Date.now()]);
        };
        return {
          setData: record,
          update: record,
          applyOptions() {},
          createPriceLine: () => ({}),
          removePriceLine() {},
          priceToCoordinate: () => null,
        };
      },
      removeSeries() {},
      subscribeClick() {},
      subscribeCrosshairMove() {},
      timeScale: () => ({ fitContent() {}, setVisibleLogicalRange() {}, subscribeVisibleLogicalRangeChange() {} }),
      resize() {},
      remove() {},
    };
  },
}));

const root = testRoot();
const FLOW = workflow();

// The 3-D surface as a module that records its inputs.
const surface: SurfaceLoader = () =>
  Promise.resolve({
    mount(_canvas, _input, _events) {
      const record = () => inputs.set("surface", [...(inputs.get("surface") ?? []), Date.now()]);
      record();
      return { update: record, rotate() {}, zoom() {}, reset() {}, dispose() {} };
    },
  });

// The native side: each terminal read carries the latest price and the server's time.
let price = 65_000;
const bridge: TerminalBridge = {
  terminalView: () =>
    Promise.resolve(
      terminalView({
        serverTimeMs: Date.now(),
        prices: [
          { asset: "BTCUSDT", source: "binance-spot", observedAtMs: Date.now() - 100, price: price.toFixed(2) },
          { asset: "ETHUSDT", source: "binance-spot", observedAtMs: Date.now() - 100, price: "3000.00" },
        ],
        fills: [terminalFill({ filledAtMs: NOW - 10_000 })],
      }),
    ),
  pnlView: () => Promise.resolve(pnlView()),
  recentCloses: () => Promise.resolve(Array.from({ length: 30 }, (_, i) => ({ time: NOW - (30 - i) * 60_000, close: "64990.00" }))),
};

// The screen renders on every push; the terminal inside it commits only when its own state moves.
let commits: number[] = [];
const Measured = memo(function Measured({ source }: { source: TerminalSource }) {
  return (
    <Profiler id="terminal" onRender={() => commits.push(Date.now())}>
      <MakerTerminal source={source} shown bridge={bridge} loader={surface} />
    </Profiler>
  );
});

function Screen({ snapshot }: { snapshot: AppSnapshot }) {
  const source = useTerminalSource(snapshot, FLOW);
  return <Measured source={source} />;
}

const screen = (revision: number) => (
  <SettingsProvider>
    <Screen snapshot={liveSnapshot({ revision, makerTerminalRevision: revision })} />
  </SettingsProvider>
);

async function pass(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

/** The most entries of a list of times in any window of the given length. */
function busiest(times: readonly number[], window: number): number {
  return Math.max(0, ...times.map((start) => times.filter((time) => time >= start && time < start + window).length));
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
  inputs.clear();
  commits = [];
  price = 65_000;
});
afterEach(() => vi.useRealTimers());

it.each([
  ["Surface", [], /^surface$/],
  ["Curves", ["Offer curves"], /^BTC offer curves/],
  ["Candles", [], /^BTC candles & fills/],
])(
  "20 pushes a second for 2 s on %s: one terminal commit per tick at most, at most 4 inputs a second per chart",
  async (tab, clicks, chart) => {
    let revision = 2;
    root.render(screen(revision));
    await pass(1_000);
    for (const name of [tab, ...clicks]) {
      const button = [...root.host.querySelectorAll<HTMLButtonElement>("button")].find((candidate) => candidate.textContent === name);
      act(() => button?.click());
    }
    await pass(1_000);
    inputs.clear();
    commits = [];

    for (let push = 0; push < 40; push++) {
      revision += 1;
      price += 5;
      root.render(screen(revision));
      await pass(50);
    }

    // The tab's chart, the P&L chart and the exposure history all took new inputs, none too often.
    const charts = [...inputs.keys()];
    expect(charts).toEqual(expect.arrayContaining([expect.stringMatching(chart), expect.stringMatching(/^PnL chart/), expect.stringMatching(/^Exposure history/)]));
    const perSecond = Object.fromEntries(charts.map((name) => [name, busiest(inputs.get(name) ?? [], 1_000)]));
    expect(Object.values(perSecond).every((count) => count >= 1 && count <= 4), JSON.stringify(perSecond)).toBe(true);
    expect(perSecond[charts.find((name) => chart.test(name)) ?? ""]).toBe(4);
    expect(commits.length).toBeGreaterThanOrEqual(2_000 / TICK_MS);
    expect(busiest(commits, TICK_MS), JSON.stringify(commits.map((time) => time - NOW))).toBe(1);
  },
  // Slow only in fake time's bookkeeping: 4 s of timers through the whole terminal.
  20_000,
);
