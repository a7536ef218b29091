// The records behind "Open trades": the sheet lane's fills, positions and sheet history, and the
// custom market's fills, positions and settlements, as the application snapshot carries them.
// Everything here is pure, so each rule can be checked on its own.
import { shortName } from "../format/assets";
import { ExactDecimal } from "../format/decimal";
import { TIME_UNAVAILABLE, formatClockTime } from "../settings/clock";
import type { TimeZoneSetting } from "../settings/storage";

export const UNAVAILABLE = "Unavailable";

// ---- Sheet-lane records (`market`) ----

export interface StandardFill {
  id: number;
  contract: string;
  size: number | string;
  price: string;
  fee: string;
  role?: string;
}

export interface StandardPosition {
  fill: StandardFill;
  locked: string;
}

export type FillOutcome = "win" | "loss" | "no_result";

export interface SheetHistoryEntry {
  version: number;
  sentAt?: number | null;
  createdAt?: number | null;
  keyName?: string | null;
  apiKeyId?: string | null;
  changed: string;
  reason: string;
}

/** What the activity page needs of the maker terminal view: which positions it knows and their terms. */
export interface ExpiryView {
  positionsComplete: boolean;
  fills: readonly {
    displayId: number;
    leg: { asset: string; comparison: "above" | "below" | string; strike: string; expiryMs: number };
  }[];
  positions: readonly { displayId: number }[];
}

export interface SettlingStandard {
  position: StandardPosition;
  asset: string;
  comparison: string;
  strike: string;
  expiryMs: number;
}

export interface StandardSplit {
  open: StandardPosition[];
  settling: SettlingStandard[];
}

/**
 * Splits the market's positions into open and settling ones. A position counts while its fill has
 * no outcome and the expiry view either does not know the fill, is not complete, or lists it; it is
 * settling once the server time is known and its terms' expiry is not after it.
 */
export function splitStandardPositions(
  positions: readonly StandardPosition[],
  view: ExpiryView | undefined,
  serverTimeMs: number | undefined,
  outcomes: Readonly<Record<string, string>>,
): StandardSplit {
  const open: StandardPosition[] = [];
  const settling: SettlingStandard[] = [];
  for (const position of positions) {
    const id = position.fill.id;
    if (Object.hasOwn(outcomes, String(id))) continue;
    const terms = view?.fills.find((fill) => fill.displayId === id);
    const listed = view?.positions.some((entry) => entry.displayId === id) ?? false;
    const counts = view === undefined || terms === undefined || !view.positionsComplete || listed;
    if (!counts) continue;
    if (serverTimeMs !== undefined && terms && terms.leg.expiryMs <= serverTimeMs) {
      settling.push({
        position,
        asset: terms.leg.asset,
        comparison: terms.leg.comparison,
        strike: terms.leg.strike,
        expiryMs: terms.leg.expiryMs,
      });
    } else {
      open.push(position);
    }
  }
  return { open, settling };
}

function unsignedDecimal(value: unknown): ExactDecimal | undefined {
  return typeof value === "string" ? ExactDecimal.tryParse(value.trim()) : undefined;
}

/**
 * The most a settling standard position can still lose, exact: (1 − p) · q + fee for a maker fill,
 * p · q + fee otherwise, six decimals rounded up; "Unavailable" for anything else.
 */
export function standardWorstCaseLoss(fill: StandardFill): string {
  const price = unsignedDecimal(fill.price);
  const fee = unsignedDecimal(fill.fee);
  const sizeText = typeof fill.size === "number" ? String(fill.size) : fill.size;
  if (!price || !fee || typeof sizeText !== "string" || !/^[1-9]\d*$/.test(sizeText)) return UNAVAILABLE;
  if (price.cmp(ExactDecimal.one) > 0) return UNAVAILABLE;
  const quantity = new ExactDecimal(BigInt(sizeText));
  const exposed = fill.role === "maker" ? ExactDecimal.one.sub(price) : price;
  return exposed.mul(quantity).add(fee).text(6, true);
}

/** A micro-USD integer as a decimal with exactly six fraction digits; undefined when not an integer. */
export function microsToDecimal(micros: unknown): string | undefined {
  let value: bigint;
  if (typeof micros === "number" && Number.isSafeInteger(micros)) value = BigInt(micros);
  else if (typeof micros === "string" && /^-?\d+$/.test(micros)) value = BigInt(micros);
  else return undefined;
  const negative = value < 0n;
  const digits = (negative ? -value : value).toString().padStart(7, "0");
  return `${negative ? "-" : ""}${digits.slice(0, -6)}.${digits.slice(-6)}`;
}

// ---- Custom records (`market.custom.records`) ----

export interface CustomBlock {
  kind: string;
  asset?: string;
  direction?: string;
  operator?: string;
  ranges?: { asset: string; lower?: string; upper?: string }[];
  [field: string]: unknown;
}

export interface CustomContract {
  structure: {
    payoff: { sum: CustomBlock[] };
    assets: { asset: string; source: string; settlement: string }[];
    expiry: number;
    size: string;
  };
  computed: { max_payout_usd: string; bound_kind: string };
}

export interface CustomFill {
  fill_id: string;
  filled_at: number;
  role: string;
  side: "buy" | "sell" | string;
  premium_usd: string;
  fee: number;
  losses?: { buyer_max_loss_usd: string; seller_max_loss_usd: string };
  contract: CustomContract;
}

export interface CustomPosition {
  fill: CustomFill;
  locked_usd: string;
}

export interface CustomSettlement {
  fill_id: string;
  outcome: "settled" | "no_result" | string;
  settled_at: number;
  payout: number;
  fee_refund: number;
  contract: CustomContract;
  assets: { asset: string; source: string; settlement: string; path: string; candle?: { close: string } | null }[];
}

export interface CustomRecords {
  fills: Record<string, CustomFill>;
  positions: Record<string, CustomPosition>;
  settlements: Record<string, CustomSettlement>;
}

/** The custom records when they have the shape the page reads; empty maps for a missing part. */
export function readCustomRecords(value: unknown): CustomRecords {
  const record = (part: unknown) =>
    typeof part === "object" && part !== null && !Array.isArray(part) ? (part as Record<string, never>) : {};
  const source = record(value) as Record<string, unknown>;
  return { fills: record(source.fills), positions: record(source.positions), settlements: record(source.settlements) };
}

/** The most a settling custom contract can still lose: the side's maximum loss plus the fee. */
export function customWorstCaseLoss(fill: CustomFill): string {
  const loss = unsignedDecimal(
    fill.side === "buy" ? fill.losses?.buyer_max_loss_usd : fill.losses?.seller_max_loss_usd,
  );
  const fee = microsToDecimal(fill.fee);
  const feeValue = fee === undefined ? undefined : unsignedDecimal(fee);
  if (!loss || !feeValue) return UNAVAILABLE;
  return loss.add(feeValue).text(6, true);
}

export interface CustomPositionSplit {
  open: CustomPosition[];
  settling: CustomPosition[];
}

/**
 * Custom positions without a settlement: open while their expiry is after the server time (all of
 * them while no server time is known), settling once it has passed.
 */
export function splitCustomPositions(records: CustomRecords, serverTimeMs: number | undefined): CustomPositionSplit {
  const open: CustomPosition[] = [];
  const settling: CustomPosition[] = [];
  for (const position of Object.values(records.positions)) {
    if (Object.hasOwn(records.settlements, position.fill.fill_id)) continue;
    const expiry = position.fill.contract.structure.expiry;
    if (serverTimeMs === undefined || expiry > serverTimeMs) open.push(position);
    else settling.push(position);
  }
  return { open, settling };
}

/** Newest first by a time, then by id for a stable order. */
export function newestFirst<T>(items: readonly T[], time: (item: T) => number, id: (item: T) => string): T[] {
  return [...items].sort((a, b) => time(b) - time(a) || (id(a) < id(b) ? 1 : id(a) > id(b) ? -1 : 0));
}

// ---- Labels ----

const HYPERLIQUID_VENUE = "XYZ";

const SOURCE_LABELS: Readonly<Record<string, string>> = {
  "binance-spot": "Binance Spot",
  "binance-usdm-perp": "Binance Futures",
  "hyperliquid-xyz-perp": `${HYPERLIQUID_VENUE} (Hyperliquid)`,
};

const RULE_LABELS: Readonly<Record<string, string>> = {
  spot_1m_candle_close_ending_at_T: "1m spot close",
  usdm_perp_1m_candle_close_ending_at_T: "1m futures close",
  hyperliquid_xyz_perp_1m_candle_close_ending_at_T: `1m ${HYPERLIQUID_VENUE} (Hyperliquid) close`,
};

export function sourceLabel(source: string): string {
  return SOURCE_LABELS[source] ?? source;
}

export function ruleLabel(rule: string): string {
  return RULE_LABELS[rule] ?? rule;
}

/** A block's labelled decimal fields, in display order. */
export const BLOCK_FIELDS: readonly { key: string; label: string; money?: boolean; plain?: boolean }[] = [
  { key: "strike", label: "Strike" },
  { key: "lower", label: "Lower" },
  { key: "upper", label: "Upper" },
  { key: "peak", label: "Peak" },
  { key: "lower_inner", label: "Lower inner" },
  { key: "upper_inner", label: "Upper inner" },
  { key: "floor", label: "Floor" },
  { key: "cap", label: "Cap" },
  { key: "payout_usd", label: "Payout per unit", money: true },
  { key: "usd_per_price_unit", label: "USD per price unit", plain: true },
];

/** "BTC / ETH" for the contract's assets. */
export function contractAssets(contract: CustomContract): string {
  return contract.structure.assets.map((entry) => shortName(entry.asset)).join(" / ");
}

// ---- Times ----

const two = (value: number) => String(value).padStart(2, "0");

/** A record's time: "2026-12-17 14:03:09 UTC", or the locale's date and the local time. */
export function formatRecordTime(ms: unknown, zone: TimeZoneSetting): string {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms <= 0) return TIME_UNAVAILABLE;
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return TIME_UNAVAILABLE;
  if (zone === "utc") {
    const day = `${date.getUTCFullYear()}-${two(date.getUTCMonth() + 1)}-${two(date.getUTCDate())}`;
    return `${day} ${formatClockTime(ms, "utc")}`;
  }
  return `${date.toLocaleDateString()} ${formatClockTime(ms, "local")}`;
}

/** The full ISO time for a tooltip, or nothing for an invalid time. */
export function isoTime(ms: unknown): string | undefined {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms <= 0) return undefined;
  const date = new Date(ms);
  return Number.isNaN(date.getTime()) ? undefined : date.toISOString();
}
