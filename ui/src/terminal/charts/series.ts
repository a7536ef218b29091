// The plans of the terminal's 2-D charts, built from the terminal model: the volatility term
// structure, the offer curves, candles with fills and strike lines, the exposure history and the
// P&L chart.
import { tickDecimals } from "../../format/money";
import { curveVariance, HORIZON_SECONDS, HORIZONS, YEAR_SECONDS, type Horizon } from "../../model/fairValue";
import type { TimeZoneSetting } from "../../settings/storage";
import type { CandleInput, CurveSeries, ModelFill, OpenPosition, Selection } from "../model";
import type { ExposureSample, PnlSample } from "../observer";
import type { PnlPoint } from "../pnl";
import {
  baseOptions,
  byTime,
  clamp,
  indexAxisOptions,
  LINE,
  LINE_TYPE,
  PALETTE,
  type CandlePoint,
  type ChartPlan,
  type LinePoint,
  type MarkerPlan,
  type PriceLinePlan,
  type SeriesPlan,
  tooltipTime,
} from "./chartPlan";

// ---- Volatility term structure ----------------------------------------------------------------

export const TERM_POSITIONS = 121;
const PER_INTERVAL = 24;

/** The seconds of a sample position: 24 per horizon interval, the last at one day. */
export function positionSeconds(i: number): number {
  const k = Math.floor(i / PER_INTERVAL);
  if (k >= HORIZONS.length - 1) return HORIZON_SECONDS[HORIZONS.length - 1];
  return HORIZON_SECONDS[k] + ((HORIZON_SECONDS[k + 1] - HORIZON_SECONDS[k]) * (i % PER_INTERVAL)) / PER_INTERVAL;
}

/** The axis label of a position: the node's name, else minutes ("7.0m") or hours ("1.25h"). */
export function positionLabel(i: number): string {
  if (i % PER_INTERVAL === 0) return HORIZONS[Math.min(i / PER_INTERVAL, HORIZONS.length - 1)];
  const seconds = positionSeconds(i);
  return seconds < 3_600 ? `${(seconds / 60).toFixed(1)}m` : `${(seconds / 3_600).toFixed(2)}h`;
}

/** Annualised volatility at `tau` seconds of a six-point curve, or undefined. */
export function curveVolatility(vols: readonly (number | null)[] | undefined, tau: number): number | undefined {
  if (!vols || vols.some((v) => v === null)) return undefined;
  const variance = curveVariance(vols as number[], tau);
  return variance === undefined ? undefined : Math.sqrt(variance / (tau / YEAR_SECONDS));
}

/** A pseudo-time for a whole position: positions count from 1. */
const pseudo = (index: number) => index + 1;

export function termPoints(vols: readonly (number | null)[] | undefined): LinePoint[] {
  const out: LinePoint[] = [];
  for (let i = 0; i < TERM_POSITIONS; i++) {
    const sigma = curveVolatility(vols, positionSeconds(i));
    out.push(sigma === undefined ? { time: pseudo(i) } : { time: pseudo(i), value: sigma * 100 });
  }
  return out;
}

export interface TermInput {
  sheet: (number | null)[] | undefined;
  floor: (number | null)[] | undefined;
  rv: number | null;
}

const percentFormat = (decimals: number) => ({ type: "custom", formatter: (value: number) => `${value.toFixed(decimals)}%`, minMove: 0.01 });

export function termStructurePlan(input: TermInput, height: number): ChartPlan {
  const sheet = termPoints(input.sheet);
  const series: SeriesPlan[] = [];
  const common = { priceFormat: percentFormat(2), lastValueVisible: false, priceLineVisible: false };
  if (sheet.some((point) => point.value !== undefined)) {
    series.push({ id: "sheet", type: "line", options: { ...common, color: PALETTE.live, lineWidth: 2, lineStyle: LINE.solid }, data: sheet });
    series.push({
      id: "nodes",
      type: "line",
      options: { ...common, color: PALETTE.live, lineVisible: false, pointMarkersVisible: true, pointMarkersRadius: 4 },
      data: HORIZONS.map((_, k) => sheet[k * PER_INTERVAL]).filter((point) => point.value !== undefined),
    });
  }
  if (input.rv !== null && Number.isFinite(input.rv) && input.rv > 0) {
    const value = input.rv * 100;
    series.push({
      id: "rv",
      type: "line",
      options: { ...common, color: PALETTE.model, lineWidth: 2, lineStyle: LINE.dotted },
      data: Array.from({ length: TERM_POSITIONS }, (_, i) => ({ time: pseudo(i), value })),
    });
  }
  const floor = termPoints(input.floor);
  if (floor.some((point) => point.value !== undefined)) {
    series.push({ id: "floor", type: "line", options: { ...common, color: PALETTE.previous, lineWidth: 2, lineStyle: LINE.dashed }, data: floor });
  }
  const options = indexAxisOptions((time) => positionLabel(time - 1));
  return {
    options: {
      ...options,
      handleScroll: false,
      handleScale: false,
      rightPriceScale: {
        ...(options.rightPriceScale as object),
        scaleMargins: { top: 0.12, bottom: clamp(32 / Math.max(1, height), 0.14, 0.45) },
      },
    },
    series,
  };
}

// ---- Offer curves ---------------------------------------------------------------------------

export function offerHorizon(curves: readonly CurveSeries[], selected: Horizon | null): Horizon {
  return selected ?? curves[0]?.horizon ?? "1m";
}

/** The distinct finite offsets of a horizon's series, ascending. */
export function curveOffsets(curves: readonly CurveSeries[], horizon: Horizon): number[] {
  const offsets = new Set<number>();
  for (const series of curves) {
    if (series.horizon !== horizon) continue;
    for (const point of series.points) if (Number.isFinite(point.offsetPercent)) offsets.add(point.offsetPercent);
  }
  return [...offsets].sort((a, b) => a - b);
}

export function offsetLabel(offset: number): string {
  const text = Math.abs(offset).toFixed(2);
  return `${offset > 0 ? "+" : offset < 0 ? "−" : ""}${text}%`;
}

const CURVE_STYLE: Record<CurveSeries["kind"], { color: string; lineStyle: number }> = {
  live: { color: PALETTE.live, lineStyle: LINE.solid },
  previous: { color: PALETTE.previous, lineStyle: LINE.dashed },
  rv: { color: PALETTE.model, lineStyle: LINE.dotted },
};

const inUnit = (value: number | undefined): value is number => value !== undefined && Number.isFinite(value) && value >= 0 && value <= 1;

export function offerCurvesPlan(curves: readonly CurveSeries[], horizon: Horizon): ChartPlan {
  const offsets = curveOffsets(curves, horizon);
  const series: SeriesPlan[] = curves
    .filter((curve) => curve.horizon === horizon)
    .map((curve) => {
      const byOffset = new Map(curve.points.map((point) => [point.offsetPercent, point]));
      return {
        id: curve.kind,
        type: "line" as const,
        options: {
          ...CURVE_STYLE[curve.kind],
          lineWidth: 2,
          title: curve.label,
          priceFormat: { type: "custom", formatter: (value: number) => `${(value * 100).toFixed(1)}%`, minMove: 0.001 },
          autoscaleInfoProvider: () => ({ priceRange: { minValue: 0, maxValue: 1 } }),
          lastValueVisible: false,
          priceLineVisible: false,
        },
        data: offsets.map((offset, index): LinePoint => {
          const point = byOffset.get(offset);
          const value = curve.kind === "rv" ? point?.fairProbability : point?.offer;
          return inUnit(value) ? { time: pseudo(index), value } : { time: pseudo(index) };
        }),
      };
    });
  return { options: indexAxisOptions((time) => (offsets[time - 1] === undefined ? "" : offsetLabel(offsets[time - 1]))), series };
}

/** The point a click at a position selects: of the hovered series, else the live one, else the first. */
export function curveClick(
  curves: readonly CurveSeries[],
  horizon: Horizon,
  time: number | undefined,
  hovered: string | undefined,
): { horizon: Horizon; strike: string } | undefined {
  if (time === undefined) return undefined;
  const offset = curveOffsets(curves, horizon)[time - 1];
  if (offset === undefined) return undefined;
  const mine = curves.filter((curve) => curve.horizon === horizon);
  const chosen = mine.find((curve) => curve.kind === hovered) ?? mine.find((curve) => curve.kind === "live") ?? mine[0];
  const point = chosen?.points.find((entry) => entry.offsetPercent === offset);
  return point ? { horizon, strike: point.strike } : undefined;
}

// ---- Candles and fills ----------------------------------------------------------------------

const positive = (value: number) => Number.isFinite(value) && value > 0;

export function drawableCandle(candle: { open: string; high: string; low: string; close: string }): boolean {
  const [open, high, low, close] = [candle.open, candle.high, candle.low, candle.close].map(Number);
  return [open, high, low, close].every(positive) && low <= Math.min(open, close) && high >= Math.max(open, close);
}

/** The index of the bar with time ≤ t < time + 60, by binary search over sorted times. */
export function barFor(times: readonly number[], t: number): number | undefined {
  let low = 0;
  let high = times.length - 1;
  let found = -1;
  while (low <= high) {
    const mid = (low + high) >> 1;
    if (times[mid] <= t) {
      found = mid;
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return found >= 0 && t < times[found] + 60 ? found : undefined;
}

export function priceFormatFor(tick: string | null): { type: "price"; precision: number; minMove: number } {
  const decimals = tickDecimals(tick);
  if (decimals === undefined || decimals > 10 || !tick) return { type: "price", precision: 8, minMove: 1e-8 };
  return { type: "price", precision: decimals, minMove: Number(tick) };
}

export function fillMarker(fill: ModelFill, time: number): MarkerPlan {
  const buy = fill.side === "long";
  return {
    time,
    position: buy ? "belowBar" : "aboveBar",
    shape: buy ? "arrowUp" : "arrowDown",
    color: buy ? PALETTE.up : PALETTE.down,
    text: `${buy ? "Buy" : "Sell"} ${fill.quantity}`,
    size: Math.min(2, 1 + Math.sqrt(fill.quantity) / 20),
    id: `fill-${fill.key}`,
  };
}

/** Whether a strike line belongs to the selected cell: the same strike, or without one the same horizon. */
export function strikeSelected(position: OpenPosition, selection: Selection): boolean {
  if (selection.strike !== null) return position.fill.strike === selection.strike;
  return selection.horizon !== null && (position.fill.horizon ?? position.riskHorizon) === selection.horizon;
}

export interface CandlePlanResult {
  plan: ChartPlan;
  /** Fills of the asset that found no bar (listed in the table only). */
  unplaced: ModelFill[];
  placed: ModelFill[];
}

export function candlesPlan(
  input: CandleInput,
  fills: readonly ModelFill[],
  positions: readonly OpenPosition[],
  selection: Selection,
  zone: TimeZoneSetting,
): CandlePlanResult {
  const candles = byTime<CandlePoint>(
    input.candles
      .filter(drawableCandle)
      .map((candle) => ({ ms: candle.time, time: 0, open: Number(candle.open), high: Number(candle.high), low: Number(candle.low), close: Number(candle.close) })),
  );
  const closes = byTime<LinePoint>(input.closes.map((point) => ({ ms: point.time, time: 0, value: Number(point.close) })));
  const candleTimes = candles.map((candle) => candle.time);
  const closeTimes = closes.map((point) => point.time);
  const candleMarkers: MarkerPlan[] = [];
  const closeMarkers: MarkerPlan[] = [];
  const placed: ModelFill[] = [];
  const unplaced: ModelFill[] = [];
  for (const fill of fills) {
    if (fill.asset !== input.asset || !(fill.quantity > 0) || fill.filledAtMs === undefined) continue;
    const t = Math.floor(fill.filledAtMs / 1000);
    const onCandle = barFor(candleTimes, t);
    if (onCandle !== undefined) {
      candleMarkers.push(fillMarker(fill, candleTimes[onCandle]));
      placed.push(fill);
      continue;
    }
    const onClose = barFor(closeTimes, t);
    if (onClose !== undefined) {
      closeMarkers.push(fillMarker(fill, closeTimes[onClose]));
      placed.push(fill);
    } else {
      unplaced.push(fill);
    }
  }
  const byMarkerTime = (a: MarkerPlan, b: MarkerPlan) => a.time - b.time;
  const priceFormat = priceFormatFor(input.tick);
  const lines: PriceLinePlan[] = positions
    .filter((position) => position.fill.asset === input.asset && position.fill.strike !== undefined && Number.isFinite(Number(position.fill.strike)))
    .map((position) => {
      const selected = strikeSelected(position, selection);
      return {
        price: Number(position.fill.strike),
        color: selected ? PALETTE.selected : PALETTE.inactiveStrike,
        lineWidth: selected ? 2 : 1,
        lineStyle: LINE.dashed,
        title: `${position.fill.horizon ?? position.riskHorizon ?? "Other"} strike`,
        axisLabelVisible: true,
      };
    });
  const series: SeriesPlan[] = [];
  if (closes.length > 0) {
    series.push({
      id: "closes",
      type: "line",
      options: { color: PALETTE.live, lineWidth: 1, priceFormat, lastValueVisible: false, priceLineVisible: false },
      data: closes,
      markers: closeMarkers.sort(byMarkerTime),
      priceLines: candles.length > 0 ? [] : lines,
    });
  }
  if (candles.length > 0) {
    series.push({
      id: "candles",
      type: "candlestick",
      options: {
        upColor: PALETTE.up,
        downColor: PALETTE.down,
        wickUpColor: PALETTE.up,
        wickDownColor: PALETTE.down,
        borderVisible: false,
        priceFormat,
      },
      data: candles,
      markers: candleMarkers.sort(byMarkerTime),
      priceLines: lines,
    });
  }
  const bars = new Set([...candleTimes, ...closeTimes]).size;
  return {
    plan: { options: baseOptions(zone, false), series, firstFit: { from: -1, to: bars } },
    placed,
    unplaced,
  };
}

export function historyChip(input: CandleInput, zone: TimeZoneSetting): { text: string; tooltip: string } | undefined {
  const first = input.candles[0];
  const begins = first ? `Actual observed bars begin at ${tooltipTime(first.time, zone)}; earlier history has close prices only` : "";
  if (input.candles.length > 0 && input.closes.length > 0) {
    return { text: "Close history + observed candles", tooltip: begins };
  }
  if (input.candles.length > 0) {
    return { text: "Observed session ticks", tooltip: begins };
  }
  if (input.closes.length > 0) return { text: "Close-only history", tooltip: "History provides close prices only; no OHLC is inferred" };
  return undefined;
}

// ---- Exposure history -----------------------------------------------------------------------

export const COMPACT_HEIGHT = 140;
export const SCALE_HEIGHT = 80;

export function exposurePlan(samples: readonly ExposureSample[], height: number, zone: TimeZoneSetting): ChartPlan {
  const compact = height < COMPACT_HEIGHT;
  const base = baseOptions(zone);
  const zero: PriceLinePlan = { price: 0, color: PALETTE.zero, lineWidth: 1, lineStyle: LINE.dotted, title: "", axisLabelVisible: false };
  const margins = { top: clamp(12 / Math.max(1, height), 0.1, 0.2), bottom: clamp(30 / Math.max(1, height), 0.15, 0.7) };
  return {
    options: {
      ...base,
      rightPriceScale: { ...(base.rightPriceScale as object), visible: height >= SCALE_HEIGHT, scaleMargins: margins },
      leftPriceScale: { ...(base.leftPriceScale as object), visible: !compact, scaleMargins: margins },
      timeScale: { ...(base.timeScale as object), visible: !compact },
    },
    series: [
      {
        id: "delta",
        type: "line",
        options: { color: PALETTE.previous, lineWidth: 2, priceScaleId: "right", lastValueVisible: false, priceLineVisible: false },
        data: byTime<LinePoint>(samples.map((sample) => ({ ms: sample.time, time: 0, value: sample.dollarDelta }))),
        priceLines: [zero],
      },
      {
        id: "vega",
        type: "line",
        options: { color: PALETTE.model, lineWidth: 2, lineStyle: LINE.dashed, priceScaleId: "left", lastValueVisible: false, priceLineVisible: false },
        data: byTime<LinePoint>(samples.map((sample) => ({ ms: sample.time, time: 0, value: sample.vega01 }))),
        priceLines: [zero],
      },
    ],
  };
}

// ---- P&L --------------------------------------------------------------------------------------

export function pnlPlan(realised: readonly PnlPoint[], open: readonly PnlSample[], height: number, zone: TimeZoneSetting): ChartPlan {
  const base = baseOptions(zone);
  const zero: PriceLinePlan = { price: 0, color: PALETTE.zero, lineWidth: 1, lineStyle: LINE.dotted, title: "", axisLabelVisible: false };
  const series: SeriesPlan[] = [];
  if (realised.length > 0) {
    series.push({
      id: "realised",
      type: "line",
      options: { color: PALETTE.live, lineWidth: 2, lineType: LINE_TYPE.withSteps, lastValueVisible: false, priceLineVisible: false },
      data: byTime<LinePoint>(realised.map((point) => ({ ms: point.time, time: 0, value: Number(point.micros) / 1_000_000 }))),
      priceLines: [zero],
    });
  }
  if (open.length > 0) {
    series.push({
      id: "open",
      type: "line",
      options: { color: PALETTE.model, lineWidth: 2, lineStyle: LINE.dashed, lastValueVisible: false, priceLineVisible: false },
      data: byTime<LinePoint>(open.map((sample) => ({ ms: sample.time, time: 0, value: sample.value }))),
      priceLines: realised.length > 0 ? [] : [zero],
    });
  }
  return {
    options: {
      ...base,
      rightPriceScale: { ...(base.rightPriceScale as object), visible: height >= SCALE_HEIGHT },
      timeScale: { ...(base.timeScale as object), visible: height >= COMPACT_HEIGHT },
    },
    series,
  };
}
