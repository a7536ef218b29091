import { describe, expect, it } from "vitest";
import type { CurveSeries, ModelFill, OpenPosition } from "../model";
import { baseOptions, byTime, chartLocale, indexAxisOptions, LINE, PALETTE, tickMark } from "./chartPlan";
import {
  barFor,
  candlesPlan,
  curveClick,
  drawableCandle,
  exposurePlan,
  offerCurvesPlan,
  pnlPlan,
  positionLabel,
  positionSeconds,
  priceFormatFor,
  termStructurePlan,
  TERM_POSITIONS,
} from "./series";
import { surfaceInput } from "./SurfaceChart";

const MINUTE = 1_700_000_040_000;

function fill(overrides: Partial<ModelFill> = {}): ModelFill {
  return {
    key: 1,
    id: "f1",
    asset: "BTCUSDT",
    source: "s",
    role: "requester",
    side: "long",
    comparison: "above",
    strike: "65000.00",
    expiryMs: MINUTE + 300_000,
    filledAtMs: MINUTE + 5_000,
    horizon: "5m",
    quantity: 4,
    signedQuantity: 4,
    price: "0.4",
    fee: "0.01",
    contract: "c",
    fresh: false,
    ...overrides,
  };
}

const candle = (time: number, close = "100") => ({ time, open: "100", high: "101", low: "99", close, source: "observed-ticks" as const });

describe("the term structure's axis", () => {
  it.each([
    [0, 60, "1m"],
    [12, 180, "3.0m"],
    [24, 300, "5m"],
    [84, 9_000, "2.50h"],
    [120, 86_400, "1d"],
  ])("position %d sits at %d s, labelled %s", (position, seconds, label) => {
    expect(positionSeconds(position)).toBe(seconds);
    expect(positionLabel(position)).toBe(label);
  });

  it("is a whole pseudo-time from 1, read back as the position's label in marks and crosshair", () => {
    const plan = termStructurePlan({ sheet: [0.5, 0.5, 0.5, 0.5, 0.5, 0.5], floor: undefined, rv: 0.4 }, 200);
    const sheet = plan.series.find((series) => series.id === "sheet")!;
    expect(sheet.data).toHaveLength(TERM_POSITIONS);
    expect(sheet.data[0]).toEqual({ time: 1, value: 50 });
    expect(sheet.data.every((point) => Number.isInteger(point.time))).toBe(true);
    const timeScale = plan.options.timeScale as { tickMarkFormatter(t: number): string };
    const localization = plan.options.localization as { locale: string; timeFormatter(t: number): string };
    expect(timeScale.tickMarkFormatter(25)).toBe("5m");
    expect(localization.timeFormatter(13)).toBe("3.0m");
    expect(plan.series.find((series) => series.id === "nodes")?.data).toHaveLength(6);
    expect(plan.series.find((series) => series.id === "rv")?.options).toMatchObject({ color: PALETTE.model, lineStyle: LINE.dotted });
    expect(plan.series.find((series) => series.id === "floor")).toBeUndefined();
    expect(plan.options).toMatchObject({ handleScroll: false, handleScale: false, rightPriceScale: { scaleMargins: { top: 0.12, bottom: 0.16 } } });
  });

  it("leaves out a sheet whose total variance falls", () => {
    const plan = termStructurePlan({ sheet: [0.5, 0.5, 0.5, 0.5, 0.1, 0.5], floor: undefined, rv: null }, 200);
    expect(plan.series).toEqual([]);
  });
});

describe("every chart's locale", () => {
  it("is the page's language, never a bare C locale", () => {
    for (const options of [baseOptions("utc"), baseOptions("local"), indexAxisOptions(String)]) {
      expect((options.localization as { locale: string }).locale).toBe(chartLocale());
    }
    const original = Object.getOwnPropertyDescriptor(Navigator.prototype, "language");
    Object.defineProperty(navigator, "language", { value: "C", configurable: true });
    try {
      expect(chartLocale()).toBe("en-US");
    } finally {
      delete (navigator as unknown as Record<string, unknown>).language;
      if (original) Object.defineProperty(Navigator.prototype, "language", original);
    }
  });
});

describe("time axis marks", () => {
  // 2026-12-17 09:05:07 UTC.
  const at = Date.UTC(2026, 11, 17, 9, 5, 7) / 1000;
  it.each([
    [0, "2026"],
    [1, "Dec"],
    [2, "Dec 17"],
    [3, "09:05"],
    [4, "09:05:07"],
  ])("kind %i in UTC reads %s", (kind, text) => {
    expect(tickMark(at, kind, "utc")).toBe(text);
    const utcMarks = (baseOptions("utc").timeScale as { tickMarkFormatter(t: number, k: number): string }).tickMarkFormatter;
    expect(utcMarks(at, kind)).toBe(text);
  });

  it("in local time follow the page's zone", () => {
    const local = new Date(at * 1000);
    const two = (n: number) => String(n).padStart(2, "0");
    expect(tickMark(at, 3, "local")).toBe(`${two(local.getHours())}:${two(local.getMinutes())}`);
  });
});

describe("offer curves", () => {
  const curves: CurveSeries[] = [
    {
      horizon: "5m",
      kind: "live",
      label: "Live",
      points: [
        { strike: "99", offsetPercent: -1, fairProbability: 0.7, offer: 0.72, reason: undefined },
        { strike: "101", offsetPercent: 1, fairProbability: 0.3, offer: undefined, reason: undefined },
      ],
    },
    { horizon: "5m", kind: "rv", label: "RV 1h", points: [{ strike: "101", offsetPercent: 1, fairProbability: 0.31, offer: 0.33, reason: undefined }] },
  ];

  it("plot offers by offset index, leave gaps where there is none, and read the RV curve as fair", () => {
    const plan = offerCurvesPlan(curves, "5m");
    expect(plan.series.map((series) => [series.id, series.data])).toEqual([
      ["live", [{ time: 1, value: 0.72 }, { time: 2 }]],
      ["rv", [{ time: 1 }, { time: 2, value: 0.31 }]],
    ]);
    const marks = (plan.options.timeScale as { tickMarkFormatter(t: number): string }).tickMarkFormatter;
    expect([marks(1), marks(2)]).toEqual(["−1.00%", "+1.00%"]);
  });

  it("a click selects the hovered series' point, else the live one", () => {
    expect(curveClick(curves, "5m", 2, "rv")).toEqual({ horizon: "5m", strike: "101" });
    expect(curveClick(curves, "5m", 1, undefined)).toEqual({ horizon: "5m", strike: "99" });
    expect(curveClick(curves, "5m", 3, undefined)).toBeUndefined();
  });
});

describe("candles and fills", () => {
  it.each([
    [{ open: "1", high: "2", low: "0.5", close: "1.5" }, true],
    [{ open: "1", high: "1.2", low: "0.5", close: "1.5" }, false],
    [{ open: "0", high: "2", low: "0", close: "1" }, false],
  ])("draws %j: %s", (prices, drawn) => {
    expect(drawableCandle(prices)).toBe(drawn);
  });

  it.each([
    [[60, 120], 119, 0],
    [[60, 120], 120, 1],
    [[60, 120], 180, undefined],
    [[60, 120], 59, undefined],
  ])("bars %j place time %d on %s", (times, t, index) => {
    expect(barFor(times, t)).toBe(index);
  });

  const input = { asset: "BTCUSDT", tick: "0.01", candles: [candle(MINUTE)], closes: [{ time: MINUTE - 60_000, close: "99.5" }], availability: undefined };

  it("a fill 61 s after the last candle, with no later close, gets no marker but stays listed", () => {
    const late = fill({ key: 2, filledAtMs: MINUTE + 61_000 });
    const built = candlesPlan(input, [fill(), late, fill({ key: 3, filledAtMs: MINUTE - 30_000, side: "short" })], [], { asset: "BTCUSDT", horizon: null, strike: null }, "utc");
    const candles = built.plan.series.find((series) => series.id === "candles")!;
    const closes = built.plan.series.find((series) => series.id === "closes")!;
    expect(candles.markers).toEqual([
      { time: MINUTE / 1000, position: "belowBar", shape: "arrowUp", color: PALETTE.up, text: "Buy 4", size: 1.1, id: "fill-1" },
    ]);
    expect(closes.markers?.map((marker) => [marker.id, marker.text, marker.position])).toEqual([["fill-3", "Sell 4", "aboveBar"]]);
    expect(built.unplaced.map((entry) => entry.key)).toEqual([2]);
    expect(built.plan.firstFit).toEqual({ from: -1, to: 2 });
    expect(built.plan.options.layout).toMatchObject({ attributionLogo: false });
  });

  it("draws a strike line per open position, teal for the selected cell", () => {
    const position = (key: number, strike: string, horizon: "5m" | "1h"): OpenPosition => ({
      key,
      fill: fill({ key, strike, horizon }),
      riskHorizon: horizon,
      contributing: [],
      basis: "rv1h",
      estimate: undefined,
      reason: undefined,
    });
    const positions = [position(1, "65000.00", "5m"), position(2, "66000.00", "1h")];
    const lines = (selection: { strike: string | null; horizon: "5m" | "1h" | null }) =>
      candlesPlan(input, [], positions, { asset: "BTCUSDT", ...selection }, "utc").plan.series.find((series) => series.id === "candles")!.priceLines!.map((line) => [line.title, line.color, line.lineWidth]);
    expect(lines({ strike: null, horizon: "1h" })).toEqual([
      ["5m strike", PALETTE.inactiveStrike, 1],
      ["1h strike", PALETTE.selected, 2],
    ]);
    expect(lines({ strike: "65000.00", horizon: "1h" })[0]).toEqual(["5m strike", PALETTE.selected, 2]);
  });

  it.each([
    ["0.01", { precision: 2, minMove: 0.01 }],
    ["0.5", { precision: 1, minMove: 0.5 }],
    ["0.00000000001", { precision: 8, minMove: 1e-8 }],
    [null, { precision: 8, minMove: 1e-8 }],
  ])("a tick of %s formats prices with %j", (tick, format) => {
    expect(priceFormatFor(tick)).toMatchObject(format);
  });
});

describe("series times", () => {
  it("are whole seconds, the last of equal times kept, in order", () => {
    expect(byTime([{ ms: 2_500, time: 0, value: 1 }, { ms: 1_000, time: 0, value: 2 }, { ms: 2_999, time: 0, value: 3 }])).toEqual([
      { time: 1, value: 2 },
      { time: 2, value: 3 },
    ]);
  });
});

describe("exposure and P&L charts", () => {
  it.each([
    [100, { left: false, right: true, time: false }],
    [70, { left: false, right: false, time: false }],
    [200, { left: true, right: true, time: true }],
  ])("at %d px show the scales %j", (height, shown) => {
    const options = exposurePlan([{ time: 1_000, dollarDelta: 1, vega01: 2 }], height, "utc").options as Record<string, { visible: boolean }>;
    expect({ left: options.leftPriceScale.visible, right: options.rightPriceScale.visible, time: options.timeScale.visible }).toEqual(shown);
  });

  it("draws realised P&L as a stepped white line in dollars and the open estimate dashed", () => {
    const plan = pnlPlan([{ time: 1_000, micros: 1_500_000n }], [{ time: 2_000, value: -0.5 }], 100, "utc");
    expect(plan.series.map((series) => [series.id, series.data, series.options.lineType ?? series.options.lineStyle])).toEqual([
      ["realised", [{ time: 1, value: 1.5 }], 1],
      ["open", [{ time: 2, value: -0.5 }], LINE.dashed],
    ]);
    expect((plan.options.timeScale as { visible: boolean }).visible).toBe(false);
  });
});

describe("the probability surface", () => {
  const series = (horizon: "1m" | "5m"): CurveSeries => ({
    horizon,
    kind: "live",
    label: "Live",
    points: [-2, -0.3, 0.4, 2].map((offset) => ({ strike: `${100 + offset}`, offsetPercent: offset, fairProbability: 0.5 - offset / 10, offer: 0.6, reason: undefined })),
  });

  it("with no strike selected highlights the selected horizon's point nearest to spot", () => {
    const input = surfaceInput([series("1m"), series("5m")], { asset: "BTCUSDT", horizon: "5m", strike: null }, 100);
    expect(input.points.filter((point) => point.selected).map((point) => point.id)).toEqual(["5m:99.7"]);
    expect(input.horizons).toEqual([60, 300]);
    expect(input.offsetRange).toEqual([-0.02, 0.02]);
  });

  it("keeps the offset range at least ±1% and leaves out probabilities outside [0, 1]", () => {
    const narrow: CurveSeries = { ...series("1m"), points: [{ strike: "100.1", offsetPercent: 0.1, fairProbability: 1.2, offer: undefined, reason: undefined }, { strike: "100.2", offsetPercent: 0.2, fairProbability: 0.4, offer: undefined, reason: undefined }] };
    const input = surfaceInput([narrow], { asset: "BTCUSDT", horizon: null, strike: null }, 100);
    expect(input.points.map((point) => point.strike)).toEqual(["100.2"]);
    expect(input.offsetRange).toEqual([-0.01, 0.01]);
  });
});
