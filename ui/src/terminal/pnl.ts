// Realised P&L from the authenticated settlements: the running sum in exact micro-USD for a range,
// reduced for the chart, and the money texts of the terminal's panels.
import { fixedFormat } from "../format/money";
import type { PnlSample } from "./observer";
import type { PnlView } from "./views";

export type PnlRange = "today" | "all";

export const PNL_RANGE_LABEL: Record<PnlRange, string> = { today: "Today (UTC)", all: "All-time" };

export const HISTORY_LOADING = "Authenticated settlement history is loading";
export const SERVER_TIME_UNAVAILABLE = "Server time is unavailable";
export const SETTLEMENT_AHEAD = "Settlement time is ahead of the server clock";
export const SETTLEMENT_UNPRICED = "Some settlement entry prices or fees are unavailable";
export const PNL_TOO_LARGE = "PnL exceeds the precise chart scale";
export const MAX_CHART_POINTS = 500;
const AHEAD_TOLERANCE_MS = 1_000;
const DAY_MS = 86_400_000;
const PRECISE = BigInt(Number.MAX_SAFE_INTEGER);

export interface PnlPoint {
  time: number;
  /** Micro-USD. */
  micros: bigint;
}

export type RealisedSeries =
  | { ok: true; points: PnlPoint[]; total: bigint; settlements: number; reduced: boolean }
  | { ok: false; reason: string };

export function utcMidnight(ms: number): number {
  return Math.floor(ms / DAY_MS) * DAY_MS;
}

/** The first and last points kept; those between in groups, each keeping its lowest and highest. */
export function reducePoints<T>(points: readonly T[], value: (point: T) => number | bigint): T[] {
  const n = points.length;
  if (n <= MAX_CHART_POINTS) return points.slice();
  const group = Math.ceil((n - 2) / 249);
  const out: T[] = [points[0]];
  for (let start = 1; start < n - 1; start += group) {
    const end = Math.min(start + group, n - 1);
    let low = start;
    let high = start;
    for (let i = start + 1; i < end; i++) {
      if (value(points[i]) < value(points[low])) low = i;
      if (value(points[i]) > value(points[high])) high = i;
    }
    out.push(points[Math.min(low, high)]);
    if (low !== high) out.push(points[Math.max(low, high)]);
  }
  out.push(points[n - 1]);
  return out;
}

export function realisedSeries(view: PnlView | undefined, serverTimeMs: number | undefined, range: PnlRange): RealisedSeries {
  if (!view || !view.historyComplete || view.asOfMs === null) {
    return { ok: false, reason: view?.unavailableReason || HISTORY_LOADING };
  }
  if (serverTimeMs === undefined) return { ok: false, reason: SERVER_TIME_UNAVAILABLE };
  const start = range === "today" ? utcMidnight(serverTimeMs) : undefined;
  const chosen = view.settlements
    .filter((entry) => start === undefined || entry.settledAtMs >= start)
    .sort((a, b) => a.settledAtMs - b.settledAtMs || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  if (chosen.some((entry) => entry.settledAtMs > serverTimeMs + AHEAD_TOLERANCE_MS)) {
    return { ok: false, reason: SETTLEMENT_AHEAD };
  }
  if (chosen.some((entry) => entry.netPnlMicros === null)) return { ok: false, reason: SETTLEMENT_UNPRICED };
  const points: PnlPoint[] = [];
  if (start !== undefined) points.push({ time: start, micros: 0n });
  let sum = 0n;
  for (const entry of chosen) {
    sum += BigInt(entry.netPnlMicros as string);
    if (sum > PRECISE || sum < -PRECISE) return { ok: false, reason: PNL_TOO_LARGE };
    points.push({ time: entry.settledAtMs, micros: sum });
  }
  const lastTime = Math.max(view.asOfMs, serverTimeMs);
  const last = points.at(-1);
  if (!last || lastTime > last.time) points.push({ time: lastTime, micros: sum });
  const reduced = points.length > MAX_CHART_POINTS;
  return { ok: true, points: reduced ? reducePoints(points, (p) => p.micros) : points, total: sum, settlements: chosen.length, reduced };
}

/** The estimated-open samples of the range. */
export function openSeries(samples: readonly PnlSample[], serverTimeMs: number | undefined, range: PnlRange): PnlSample[] {
  if (range === "all") return samples.slice();
  if (serverTimeMs === undefined) return [];
  const start = utcMidnight(serverTimeMs);
  return samples.filter((sample) => sample.time >= start);
}

// ---- Money texts ----------------------------------------------------------------------------

export const UNAVAILABLE = "Unavailable";
const MINUS = "−";
const grouping = new Intl.NumberFormat("en-US");

function group(digits: bigint): string {
  return digits.toString().replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

/** Exact micro-USD rounded half up to cents: "+$1,234.57", "−$0.01", "$0.00". */
export function formatMicros(micros: bigint | undefined): string {
  if (micros === undefined) return UNAVAILABLE;
  const negative = micros < 0n;
  const cents = ((negative ? -micros : micros) + 5_000n) / 10_000n;
  const sign = cents === 0n ? "" : negative ? MINUS : "+";
  return `${sign}$${group(cents / 100n)}.${(cents % 100n).toString().padStart(2, "0")}`;
}

/** A floating amount: sign, "$" and the absolute value with two decimals (four with `vega`). */
export function formatAmount(value: number | undefined, decimals = 2): string {
  if (value === undefined || !Number.isFinite(value)) return UNAVAILABLE;
  const shown = fixedFormat(decimals).format(Math.abs(value));
  const zero = Number(shown.replaceAll(",", "")) === 0;
  const sign = zero ? "" : value < 0 ? MINUS : "+";
  return `${sign}$${shown}`;
}

/** "up", "down" or "" by sign. */
export function signClass(value: number | bigint | undefined): string {
  if (value === undefined) return "";
  return value > 0 ? "up" : value < 0 ? "down" : "";
}

export function groupNumber(value: number): string {
  return grouping.format(value);
}
