// Money and price texts: one form for each, so a value reads the same on every screen.
import { ExactDecimal } from "./decimal";

export const NOT_AVAILABLE = "Not available";
export const NO_PRICE_YET = "No price yet";
const MINUS = "−";

function groupThousands(digits: string): string {
  return digits.replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

/** "$1,234.50": dollars and cents, rounded half up on the third fraction digit. */
export function formatUsdCents(value: string | number | null | undefined): string {
  if (value === null || value === undefined) return NOT_AVAILABLE;
  const text = String(value).trim().replaceAll(",", "");
  const match = /^([+\-−]?)(\d+)(?:\.(\d+))?$/.exec(text);
  if (!match) return NOT_AVAILABLE;
  const [, sign, whole, fraction = ""] = match;
  const padded = fraction.padEnd(3, "0");
  let cents = BigInt(whole) * 100n + BigInt(padded.slice(0, 2));
  if (Number(padded[2]) >= 5) cents += 1n;
  const dollars = groupThousands((cents / 100n).toString());
  const body = `$${dollars}.${(cents % 100n).toString().padStart(2, "0")}`;
  if (cents === 0n || sign === "") return body;
  return (sign === "+" ? "+" : MINUS) + body;
}

/** The text as given, with "$" placed after a leading sign; digits neither cut nor regrouped. */
export function formatUsdText(value: string | number | null | undefined): string {
  if (value === null || value === undefined) return NOT_AVAILABLE;
  const text = String(value).trim().replaceAll("-", MINUS);
  const numeric = text.replaceAll(",", "").replaceAll(MINUS, "-");
  if (!/^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/.test(numeric) || !Number.isFinite(Number(numeric))) {
    return NOT_AVAILABLE;
  }
  const first = text[0];
  return first === "+" || first === MINUS ? `${first}$${text.slice(1)}` : `$${text}`;
}

/** Fraction digits of a positive tick ("0.010" gives 2, "1" gives 0); undefined otherwise. */
export function tickDecimals(tick: string | number | null | undefined): number | undefined {
  if (tick === null || tick === undefined) return undefined;
  const text = String(tick);
  const parsed = ExactDecimal.tryParse(text);
  if (!parsed || parsed.cmp(ExactDecimal.zero) <= 0) return undefined;
  const point = text.indexOf(".");
  return point < 0 ? 0 : text.slice(point + 1).replace(/0+$/, "").length;
}

/** A decimal text shown on an asset's tick: "65,000.50" for 65000.5 on 0.01. */
export function formatOnTick(value: string | number, tick?: string | number | null): string {
  const original = String(value);
  const text = original.replaceAll(",", "").replaceAll(MINUS, "-");
  const match = /^([+-]?)(\d+)(?:\.(\d+))?$/.exec(text);
  if (!match) return original.replaceAll("-", MINUS);
  const [, sign, whole, fractionGiven = ""] = match;
  let fraction = fractionGiven;
  const decimals = tickDecimals(tick);
  if (decimals !== undefined) {
    while (fraction.length > decimals && fraction.endsWith("0")) fraction = fraction.slice(0, -1);
    fraction = fraction.padEnd(decimals, "0");
  }
  const signText = sign === "-" ? MINUS : sign;
  return signText + groupThousands(whole) + (fraction ? "." + fraction : "");
}

// Building a number format is costly next to using one, and the strip and the terminal format
// their numbers on every push: one format per number of decimals is kept.
const fixedFormats = new Map<number, Intl.NumberFormat>();
/** The en-US number format with exactly `digits` decimals, made once per count. */
export function fixedFormat(digits: number): Intl.NumberFormat {
  let format = fixedFormats.get(digits);
  if (!format) {
    format = new Intl.NumberFormat("en-US", { minimumFractionDigits: digits, maximumFractionDigits: digits });
    fixedFormats.set(digits, format);
  }
  return format;
}

/** A market price in the en-US style with at least two decimals, or "No price yet". */
export function formatPrice(value: string | number | null | undefined, tick?: string | number | null): string {
  if (value === null || value === undefined) return NO_PRICE_YET;
  const text = String(value).trim();
  if (text === "" || text === "—") return NO_PRICE_YET;
  const number = Number(text.replaceAll(",", ""));
  if (!Number.isFinite(number)) return NO_PRICE_YET;
  const own = /\.(\d+)/.exec(text)?.[1]?.replace(/0+$/, "").length ?? 0;
  const digits = Math.min(100, Math.max(2, tickDecimals(tick) ?? own));
  return fixedFormat(digits).format(number).replaceAll("-", MINUS);
}
