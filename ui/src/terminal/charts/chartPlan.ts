// What every terminal chart hands to the chart library, as plain data: the chart's options and its
// series with their points, markers and price lines. The drawing component applies a plan to the
// library; the builders of each chart only produce plans, so their data can be checked without a
// canvas.
import type { TimeZoneSetting } from "../../settings/storage";

export const PALETTE = {
  live: "#faf8f0",
  previous: "#b8a4dc",
  model: "#e8b04b",
  up: "#3ecf8e",
  down: "#f0525f",
  selected: "#5ec8c7",
  grid: "#23252a",
  inactiveStrike: "#77737f",
  zero: "#44454a",
} as const;

export const CHART_UNAVAILABLE = "Chart rendering unavailable. View the chart data below.";

/** Line styles of the library: solid, dotted, dashed. */
export const LINE = { solid: 0, dotted: 1, dashed: 2 } as const;
/** Line types of the library: simple, stepped. */
export const LINE_TYPE = { simple: 0, withSteps: 1 } as const;

export interface LinePoint {
  time: number;
  value?: number;
}

export interface CandlePoint {
  time: number;
  open: number;
  high: number;
  low: number;
  close: number;
}

export interface MarkerPlan {
  time: number;
  position: "aboveBar" | "belowBar";
  shape: "arrowUp" | "arrowDown";
  color: string;
  text: string;
  size: number;
  id: string;
}

export interface PriceLinePlan {
  price: number;
  color: string;
  lineWidth: 1 | 2;
  lineStyle: number;
  title: string;
  axisLabelVisible: boolean;
}

export interface SeriesPlan {
  id: string;
  type: "line" | "candlestick";
  options: Record<string, unknown>;
  data: (LinePoint | CandlePoint)[];
  markers?: MarkerPlan[];
  priceLines?: PriceLinePlan[];
}

export interface ChartPlan {
  options: Record<string, unknown>;
  series: SeriesPlan[];
  /** The logical range shown by the first fit, else the whole content. */
  firstFit?: { from: number; to: number };
}

/** The locale every chart is given: the page's, else en-US (a bare C locale makes the library throw). */
export function chartLocale(): string {
  const candidate = typeof navigator !== "undefined" ? navigator.language : "";
  if (checkedLocale?.language === candidate) return checkedLocale.locale;
  let locale = "en-US";
  if (candidate && candidate !== "C" && !candidate.startsWith("C.") && candidate !== "POSIX") {
    try {
      if (Intl.DateTimeFormat.supportedLocalesOf([candidate]).length > 0) locale = candidate;
    } catch {
      // Not a language tag: en-US.
    }
  }
  checkedLocale = { language: candidate, locale };
  return locale;
}
// The page's language and the locale it gave, checked again only when the language changes.
let checkedLocale: { language: string; locale: string } | undefined;

const two = (value: number) => String(value).padStart(2, "0");
const MAX_MS = 8.64e15;

/** A tooltip time: "2026-12-17 10:30:05 UTC", or the local date and 24-hour time with the zone. */
export function tooltipTime(ms: number, zone: TimeZoneSetting): string {
  if (!Number.isFinite(ms) || Math.abs(ms) > MAX_MS) return "Time unavailable";
  const date = new Date(ms);
  if (zone === "utc") return `${date.toISOString().slice(0, 19).replace("T", " ")} UTC`;
  return localTooltipFormat().format(date);
}

// Made once per page language: a data table formats a time for every row.
let tooltipFormat: { locale: string; format: Intl.DateTimeFormat } | undefined;
function localTooltipFormat(): Intl.DateTimeFormat {
  const locale = chartLocale();
  if (tooltipFormat?.locale !== locale) {
    tooltipFormat = {
      locale,
      format: new Intl.DateTimeFormat(locale, {
        year: "numeric",
        month: "2-digit",
        day: "2-digit",
        hour: "2-digit",
        minute: "2-digit",
        second: "2-digit",
        hourCycle: "h23",
        timeZoneName: "short",
      }),
    };
  }
  return tooltipFormat.format;
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/**
 * Axis marks by the library's tick kind (year, month, day, time, time with seconds) in the chosen
 * zone. Ours for both zones: the library's own builds a date formatter for every mark it labels.
 */
export function tickMark(seconds: number, kind: number, zone: TimeZoneSetting): string {
  const date = new Date(seconds * 1000);
  const utc = zone === "utc";
  switch (kind) {
    case 0:
      return String(utc ? date.getUTCFullYear() : date.getFullYear());
    case 1:
      return MONTHS[utc ? date.getUTCMonth() : date.getMonth()];
    case 2:
      return `${MONTHS[utc ? date.getUTCMonth() : date.getMonth()]} ${utc ? date.getUTCDate() : date.getDate()}`;
    case 4:
      return utc
        ? `${two(date.getUTCHours())}:${two(date.getUTCMinutes())}:${two(date.getUTCSeconds())}`
        : `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
    default:
      return utc ? `${two(date.getUTCHours())}:${two(date.getUTCMinutes())}` : `${two(date.getHours())}:${two(date.getMinutes())}`;
  }
}

/** Series times: whole seconds, the last of equal times kept, in order. */
export function byTime<T extends { time: number }>(points: readonly (T & { ms: number })[]): T[] {
  const kept = new Map<number, T>();
  for (const point of points) {
    const { ms, ...rest } = point;
    const time = Math.floor(ms / 1000);
    kept.set(time, { ...(rest as unknown as T), time });
  }
  return [...kept.values()].sort((a, b) => a.time - b.time);
}

const baseOptionsMade = new Map<string, Record<string, unknown>>();

/**
 * The theme shared by every chart, for a time axis in the chosen zone: one object (and so the same
 * formatters) for each zone and logo choice, so that a chart fed a new plan sees its options
 * unchanged. Callers copy it rather than change it.
 */
export function baseOptions(zone: TimeZoneSetting, attributionLogo = true): Record<string, unknown> {
  const key = `${zone} ${attributionLogo} ${chartLocale()}`;
  let made = baseOptionsMade.get(key);
  if (!made) {
    made = makeBaseOptions(zone, attributionLogo);
    baseOptionsMade.set(key, made);
  }
  return made;
}

function makeBaseOptions(zone: TimeZoneSetting, attributionLogo: boolean): Record<string, unknown> {
  const localization: Record<string, unknown> = {
    locale: chartLocale(),
    timeFormatter: (time: number) => tooltipTime(time * 1000, zone),
  };
  return {
    autoSize: false,
    layout: {
      background: { type: "solid", color: "#0f1011" },
      textColor: "#b2b0a8",
      fontSize: 12,
      fontFamily: "Inter, -apple-system, system-ui, sans-serif",
      attributionLogo,
    },
    grid: { vertLines: { color: "#1b1d20" }, horzLines: { color: "#1b1d20" } },
    crosshair: {
      vertLine: { color: "#83827b", style: LINE.dashed },
      horzLine: { color: "#83827b", style: LINE.dashed },
    },
    rightPriceScale: { borderColor: PALETTE.grid },
    leftPriceScale: { borderColor: PALETTE.grid },
    timeScale: {
      borderColor: PALETTE.grid,
      timeVisible: true,
      secondsVisible: false,
      lockVisibleTimeRangeOnResize: true,
      tickMarkFormatter: (time: number, kind: number) => tickMark(time, kind, zone),
    },
    localization,
  };
}

/**
 * Options for an axis that is not time: positions are whole pseudo-times from 1, labelled by the
 * formatter in marks and in the crosshair.
 */
export function indexAxisOptions(label: (position: number) => string, attributionLogo = true): Record<string, unknown> {
  const options = baseOptions("utc", attributionLogo);
  return {
    ...options,
    timeScale: {
      ...(options.timeScale as object),
      tickMarkFormatter: (time: number) => label(time),
      fixLeftEdge: true,
      fixRightEdge: true,
    },
    localization: { ...(options.localization as object), timeFormatter: (time: number) => label(time) },
  };
}

export const percent = (value: number, decimals = 1) => `${(value * 100).toFixed(decimals)}%`;

export function clamp(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value));
}
