import { act, useLayoutEffect } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { testRoot, toggleDisclosures } from "../../test/dom";
import { SettingsProvider } from "../../settings/SettingsProvider";
import type { CurveSeries } from "../model";
import { CandlesChart } from "./CandlesChart";
import { CHART_UNAVAILABLE } from "./chartPlan";
import { OfferCurvesChart } from "./CurveCharts";
import { ExposureChart } from "./ExposureChart";
import { feedSeries, samePlanValue, tagTop, type HeldSeries } from "./PlannedChart";
import { SurfaceChart, WEBGL_UNAVAILABLE, type SurfaceModule, type SurfaceView } from "./SurfaceChart";

// jsdom has no canvas: the library's entry is replaced by a recorder.
const library = vi.hoisted(() => ({
  created: [] as { options: Record<string, unknown>; series: { data: unknown[]; markers: unknown[] }[]; removed: boolean }[],
  failUpdates: false,
}));

vi.mock("lightweight-charts", () => {
  const series = () => {
    const record = { data: [] as unknown[], markers: [] as unknown[] };
    return {
      record,
      api: {
        setData(data: unknown[]) {
          if (library.failUpdates) throw new Error("draw failed");
          record.data = data;
        },
        // As the library does: the last point replaced at its time, or one added after it.
        update(point: { time: number }) {
          if (library.failUpdates) throw new Error("draw failed");
          const last = record.data.at(-1) as { time: number } | undefined;
          record.data = last?.time === point.time ? [...record.data.slice(0, -1), point] : [...record.data, point];
        },
        applyOptions() {},
        createPriceLine: () => ({}),
        removePriceLine() {},
        priceToCoordinate: (price: number) => (price > 1_000_000 ? null : 120),
      },
    };
  };
  return {
    LineSeries: "Line",
    CandlestickSeries: "Candlestick",
    createSeriesMarkers: (api: { record?: unknown }) => ({ setMarkers: (markers: unknown[]) => ((api as unknown as { owner: { markers: unknown[] } }).owner.markers = markers) }),
    createChart: (_host: HTMLElement, options: Record<string, unknown>) => {
      const chart = { options, series: [] as { data: unknown[]; markers: unknown[] }[], removed: false };
      library.created.push(chart);
      return {
        applyOptions() {},
        addSeries() {
          const made = series();
          chart.series.push(made.record);
          return Object.assign(made.api, { owner: made.record });
        },
        removeSeries() {},
        subscribeClick() {},
        subscribeCrosshairMove() {},
        timeScale: () => ({ fitContent() {}, setVisibleLogicalRange() {}, subscribeVisibleLogicalRangeChange() {} }),
        resize() {},
        remove() {
          chart.removed = true;
        },
      };
    },
  };
});

const root = testRoot();

beforeEach(() => {
  library.created.length = 0;
  library.failUpdates = false;
});
afterEach(() => vi.useRealTimers());

const curves: CurveSeries[] = [
  {
    horizon: "5m",
    kind: "live",
    label: "Live",
    points: [
      { strike: "64000.00", offsetPercent: -1.54, fairProbability: 0.8, offer: 0.82, reason: undefined },
      { strike: "66000.00", offsetPercent: 1.54, fairProbability: 0.2, offer: 0.22, reason: undefined },
    ],
  },
];

const text = () => root.host.textContent ?? "";

function candles(active = true, strike: string | null = null) {
  return (
    <SettingsProvider>
      <CandlesChart
        title="BTC candles & fills"
        active={active}
        onSelect={() => {}}
        input={{
          candles: { asset: "BTCUSDT", tick: "0.01", candles: [{ time: 1_700_000_040_000, open: "100", high: "101", low: "99", close: "100.5", source: "observed-ticks" }], closes: [], availability: undefined },
          fills: [],
          positions: [
            {
              key: 1,
              fill: { key: 1, id: "f", asset: "BTCUSDT", source: "s", role: "maker", side: "short", comparison: "above", strike: "100.25", expiryMs: 1, filledAtMs: 1, horizon: "5m", quantity: 1, signedQuantity: -1, price: "0.5", fee: "0", contract: "c", fresh: false },
              riskHorizon: "5m",
              contributing: [],
              basis: "rv1h",
              estimate: undefined,
              reason: undefined,
            },
          ],
          selection: { asset: "BTCUSDT", horizon: null, strike },
        }}
      />
    </SettingsProvider>
  );
}

describe("a chart's lifecycle", () => {
  it("is created while active with its locale and the data, and destroyed when inactive", () => {
    root.render(candles());
    expect(library.created).toHaveLength(1);
    const chart = library.created[0];
    expect((chart.options.localization as { locale: string }).locale).toMatch(/^[a-z]{2}/);
    expect(chart.series[0].data).toEqual([{ time: 1_700_000_040, open: 100, high: 101, low: 99, close: 100.5 }]);
    root.render(candles(false));
    expect(chart.removed).toBe(true);
  });

  it("a chart that throws while drawing shows the failure and keeps every value in its table", () => {
    library.failUpdates = true;
    root.render(candles());
    expect(text()).toContain(CHART_UNAVAILABLE);
    expect(library.created[0].removed).toBe(true);
    toggleDisclosures(root.host, true);
    const table = root.host.querySelector("details.chart-data");
    expect(table?.querySelector("summary")?.textContent).toBe("View chart data");
    expect(table?.textContent).toContain("100.50");
    expect(table?.textContent).toContain("observed-ticks");
  });

  it("builds its data rows only while \"View chart data\" is open", () => {
    root.render(candles());
    const rows = () => root.host.querySelectorAll("details.chart-data tr").length;
    expect(root.host.querySelector("details.chart-data summary")?.textContent).toBe("View chart data");
    expect(rows()).toBe(0);
    toggleDisclosures(root.host, true);
    expect(rows()).toBeGreaterThan(1);
    expect(root.host.querySelector("details.chart-data")?.textContent).toContain("100.50");
    toggleDisclosures(root.host, false);
    expect(rows()).toBe(0);
  });

  it("a tag follows the selected strike line", () => {
    root.render(candles(true, "100.25"));
    expect(root.host.querySelector(".chart-tag")?.textContent).toBe("Strike · 100.25");
    root.render(candles(true, null));
    expect(root.host.querySelector(".chart-tag")).toBeNull();
  });

  it.each([
    [120, 300, 120],
    [1, 300, 4],
    [290, 300, 276],
    [-3, 300, undefined],
    [null, 300, undefined],
  ])("a tag for y %s in %d px sits at %s", (y, height, top) => {
    expect(tagTop(y, height)).toBe(top);
  });

  it("the information button shows the summary and the library's attribution", () => {
    root.render(candles());
    expect(text()).toContain("TradingView Lightweight Charts™");
    const info = [...root.host.querySelectorAll<HTMLButtonElement>("button")].find((button) => button.getAttribute("aria-label") === "BTC candles & fills information");
    expect(info?.title).toBe("Chart information");
  });
});

describe("offer curve horizons", () => {
  it("a horizon without series has its button disabled", () => {
    root.render(
      <OfferCurvesChart title="BTC offer curves" curves={curves} selection={{ asset: "BTCUSDT", horizon: "5m", strike: null }} reason={undefined} tick="0.01" active onSelect={() => {}} />,
    );
    const buttons = [...root.host.querySelectorAll<HTMLButtonElement>('[aria-label="Curve horizon"] button')];
    expect(buttons.map((button) => [button.textContent, button.disabled])).toEqual([
      ["1m", true],
      ["5m", false],
      ["15m", true],
      ["1h", true],
      ["4h", true],
      ["1d", true],
    ]);
  });
});

// BTC's probability surface on the 5m horizon, drawn by `loader`'s module (the heat map without).
const surfaceChart = (loader?: () => Promise<SurfaceModule>, shown: CurveSeries[] = curves) => (
  <SurfaceChart
    title="BTC probability surface"
    curves={shown}
    selection={{ asset: "BTCUSDT", horizon: "5m", strike: null }}
    spot="65000.00"
    quoteCurrency="USDT"
    tick="0.01"
    size={5}
    reason={undefined}
    active
    loader={loader}
    onSelect={() => {}}
  />
);

describe("the surface", () => {
  const render = (loader?: () => Promise<SurfaceModule>) => root.render(surfaceChart(loader));

  const cameraDisabled = () => [...root.host.querySelectorAll<HTMLButtonElement>('[aria-label="Surface camera"] button')].map((button) => button.disabled);

  it.each([
    ["no 3-D module", undefined],
    ["a module that cannot load", () => Promise.reject(new Error("no WebGL"))],
    [
      "a module that cannot mount",
      () =>
        Promise.resolve<SurfaceModule>({
          mount() {
            throw new Error("no context");
          },
        }),
    ],
  ])("with %s draws the 2-D heat map and disables the camera", async (_case, loader) => {
    render(loader);
    await act(async () => {});
    expect(text()).toContain(WEBGL_UNAVAILABLE);
    expect(root.host.querySelector("canvas")).toBeNull();
    expect([...root.host.querySelectorAll(".surface-heatmap button")].map((button) => button.textContent)).toEqual(["5m −1.54% 80.0%", "5m 1.54% 20.0%"]);
    expect(cameraDisabled().every(Boolean)).toBe(true);
  });

  it("with the 3-D view running enables the camera, and a reported failure falls back", async () => {
    const calls: string[] = [];
    let failed: () => void = () => {};
    const view: SurfaceView = {
      update: () => calls.push("update"),
      rotate: (turn) => calls.push(`rotate ${turn}`),
      zoom: (factor) => calls.push(`zoom ${factor}`),
      reset: () => calls.push("reset"),
      dispose: () => calls.push("dispose"),
    };
    const module: SurfaceModule = {
      mount(_canvas, input, events) {
        failed = events.failed;
        calls.push(`mount ${input.points.length}`);
        return view;
      },
    };
    render(() => Promise.resolve(module));
    await act(async () => {});
    expect(cameraDisabled().some(Boolean)).toBe(false);
    act(() => root.host.querySelector<HTMLButtonElement>('button[aria-label="Rotate left"]')?.click());
    act(() => root.host.querySelector<HTMLButtonElement>('button[aria-label="Zoom out"]')?.click());
    expect(calls).toEqual(["mount 2", "rotate -0.25", "zoom 1.25"]);
    act(() => failed());
    expect(text()).toContain(WEBGL_UNAVAILABLE);
  });
});

describe("new data on a chart", () => {
  // Runs as the page commits, after the chart before it: what the drawing holds then is what the
  // frame of that commit shows.
  function AtCommit({ note }: { note(): void }) {
    useLayoutEffect(() => {
      note();
    });
    return null;
  }

  it("reaches the chart library in the commit that brings it", () => {
    let fed: unknown[] | undefined;
    root.render(
      <>
        {candles()}
        <AtCommit note={() => (fed = library.created[0]?.series[0]?.data)} />
      </>,
    );
    expect(fed).toEqual([{ time: 1_700_000_040, open: 100, high: 101, low: 99, close: 100.5 }]);
  });

  it("reaches the 3-D surface in the commit that brings it", async () => {
    const fed: number[] = [];
    const view: SurfaceView = { update: (input) => fed.push(input.points[0].probability), rotate() {}, zoom() {}, reset() {}, dispose() {} };
    const loader = () => Promise.resolve<SurfaceModule>({ mount: () => view });
    const surface = (fair: number, note = () => {}) => (
      <>
        {surfaceChart(loader, [{ ...curves[0], points: [{ ...curves[0].points[0], fairProbability: fair }, curves[0].points[1]] }])}
        <AtCommit note={note} />
      </>
    );
    root.render(surface(0.8));
    await act(async () => {});
    vi.useFakeTimers({ now: Date.now() + 1000 });
    let seen: number[] = [];
    root.render(surface(0.7, () => (seen = [...fed])));
    expect(seen.at(-1)).toBe(0.7);
  });
});

describe("a chart scrolled out of view", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("takes no new input until it shows again, and then the latest", () => {
    const watchers: IntersectionObserverCallback[] = [];
    vi.stubGlobal(
      "IntersectionObserver",
      class {
        constructor(callback: IntersectionObserverCallback) {
          watchers.push(callback);
        }
        observe() {}
        disconnect() {}
      },
    );
    const show = (shown: boolean) =>
      act(() => watchers.forEach((callback) => callback([{ isIntersecting: shown } as IntersectionObserverEntry], {} as IntersectionObserver)));
    const sample = (second: number) => ({ time: 1_700_000_000_000 + second * 1000, dollarDelta: second, vega01: 0 });
    const chart = (samples: ReturnType<typeof sample>[]) => (
      <SettingsProvider>
        <ExposureChart samples={samples} active />
      </SettingsProvider>
    );
    const drawn = () => library.created.at(-1)?.series[0]?.data.length;
    vi.useFakeTimers({ now: Date.now() });
    root.render(chart([sample(1)]));
    expect(drawn()).toBe(1);

    show(false);
    vi.advanceTimersByTime(1000);
    root.render(chart([sample(1), sample(2)]));
    act(() => vi.advanceTimersByTime(1000));
    root.render(chart([sample(1), sample(2), sample(3)]));
    act(() => vi.advanceTimersByTime(1000));
    expect(drawn()).toBe(1);

    show(true);
    expect(drawn()).toBe(3);
  });
});

describe("feeding a series", () => {
  const at = (time: number, value: number) => ({ time, value });
  const base = [at(1, 1), at(2, 2), at(3, 3)];
  it.each([
    ["the same points again", base, []],
    ["the last point moved", [at(1, 1), at(2, 2), at(3, 4)], ["update 3"]],
    ["a point added", [...base, at(4, 4)], ["update 4"]],
    ["the last point moved and two added", [at(1, 1), at(2, 2), at(3, 5), at(4, 4), at(5, 5)], ["update 3", "update 4", "update 5"]],
    ["an earlier point changed", [at(1, 1), at(2, 7), at(3, 3)], ["setData 3"]],
    ["the last point's time changed", [at(1, 1), at(2, 2), at(4, 3)], ["setData 3"]],
    ["a point dropped from the start", [at(2, 2), at(3, 3), at(4, 4)], ["setData 3"]],
    ["fewer points", [at(1, 1), at(2, 2)], ["setData 2"]],
  ])("%s", (_name, next, calls) => {
    const made: string[] = [];
    const held = {
      api: {
        setData: (data: unknown[]) => made.push(`setData ${data.length}`),
        update: (point: { time: number }) => made.push(`update ${point.time}`),
      } as unknown as HeldSeries["api"],
      shown: { id: "s", type: "line" as const, options: {}, data: base },
    };
    feedSeries(held, next);
    expect(made).toEqual(calls);
  });

  it("hands a first list whole", () => {
    const made: unknown[][] = [];
    feedSeries({ api: { setData: (data: unknown[]) => made.push(data) } as unknown as HeldSeries["api"] }, base);
    expect(made).toEqual([base]);
  });

  it("takes plain values by value and formatters by identity", () => {
    const format = (time: number) => String(time);
    expect(samePlanValue({ a: [1, { b: "x" }], f: format }, { a: [1, { b: "x" }], f: format })).toBe(true);
    expect(samePlanValue({ f: format }, { f: (time: number) => String(time) })).toBe(false);
    expect(samePlanValue({ a: 1 }, { a: 1, b: undefined })).toBe(false);
    expect(samePlanValue([1, 2], { 0: 1, 1: 2 })).toBe(false);
  });
});
