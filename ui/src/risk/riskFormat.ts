// The number forms of the risk and limits card: money in dollars and cents (used amounts rounded
// up, limits and remaining amounts down, so the card never shows more room than there is),
// counts, windows, size caps and reset times.
import type { LimitRow } from "./riskModel";

export const WAITING_FOR_DATA = "Waiting for data";
export const NO_EXTRA_CAP = 9_007_199_254_740_991;

function group(digits: string): string {
  return digits.replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

/**
 * Exact decimal USD text of at most six fraction digits as "$1,234.56", rounded up or down to
 * the cent; "Unavailable" for any other text.
 */
export function cardUsd(text: string, up: boolean): string {
  const match = /^(-?)(\d+)(?:\.(\d{1,6}))?$/.exec(text.trim());
  if (!match) return "Unavailable";
  const [, sign, whole, fraction = ""] = match;
  const micros = BigInt(whole) * 1_000_000n + BigInt(fraction.padEnd(6, "0"));
  let cents = micros / 10_000n;
  if (up && micros % 10_000n !== 0n) cents += 1n;
  const body = `$${group((cents / 100n).toString())}.${(cents % 100n).toString().padStart(2, "0")}`;
  return sign && cents !== 0n ? `−${body}` : body;
}

/** A whole count in en-US grouping; other text is shown as it is. */
export function cardCount(text: string): string {
  return /^\d+$/.test(text) ? group(text.replace(/^0+(?=\d)/, "")) : text;
}

/** An amount of a row: money or a count, or "Waiting for data" when missing. */
export function rowAmount(row: LimitRow, value: string | undefined, up: boolean): string {
  if (value === undefined) return WAITING_FOR_DATA;
  return row.unit === "USD" ? cardUsd(value, up) : cardCount(value);
}

/** "1m" … "1d" for the six horizons, else the seconds and "s". */
export function windowName(seconds: number): string {
  const names: Record<number, string> = { 60: "1m", 300: "5m", 900: "15m", 3_600: "1h", 14_400: "4h", 86_400: "1d" };
  return names[seconds] ?? `${seconds}s`;
}

export function sizeCapText(size: number | null | undefined): string {
  if (size === null || size === undefined) return "Waiting for limits";
  if (size === NO_EXTRA_CAP) return "No extra cap";
  return `${cardCount(String(size))} contracts`;
}

const resetFormat = new Intl.DateTimeFormat(undefined, {
  month: "short",
  day: "numeric",
  hour: "2-digit",
  minute: "2-digit",
  timeZoneName: "short",
});

export function resetTime(ms: number): string {
  const date = new Date(ms);
  return Number.isNaN(date.getTime()) ? "Time unavailable" : resetFormat.format(date);
}
