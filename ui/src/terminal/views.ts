// The three native reads of the maker terminal and their strict readers: the terminal view, the
// P&L view and the recent one-minute closes. A result of any other shape is refused whole, so a
// half-understood record never reaches the model.

export interface TerminalPrice {
  asset: string;
  source: string;
  observedAtMs: number;
  /** Unsigned decimal text. */
  price: string;
}

export type Comparison = "above" | "below";

export interface TerminalLeg {
  source: string;
  asset: string;
  comparison: Comparison;
  strike: string;
  expiryMs: number;
}

export interface TerminalFill {
  id: string;
  displayId: number;
  contractId: string;
  role: "maker" | "requester";
  filledAtMs: number;
  quantity: number;
  price: string;
  feeUsd: string;
  leg: TerminalLeg;
}

export interface TerminalPosition {
  displayId: number;
  fillId: string | null;
  lockedUsd: string;
}

/** The answer of "maker_terminal_view". */
export interface TerminalView {
  pnlRevision?: number;
  serverTimeMs: number | null;
  serverClockAgeMs: number | null;
  connectionGeneration: number;
  positionsComplete: boolean;
  prices: TerminalPrice[];
  fills: TerminalFill[];
  positions: TerminalPosition[];
}

export interface PnlSettlement {
  id: string;
  asset: string;
  settledAtMs: number;
  /** A whole number of micro-USD as text, or null when its entry price or fee is unknown. */
  netPnlMicros: string | null;
}

/** The answer of "maker_pnl_view". */
export interface PnlView {
  revision: number;
  connectionGeneration: number;
  historyComplete: boolean;
  asOfMs: number | null;
  unavailableReason: string | null;
  settlements: PnlSettlement[];
}

/** One point of "get_recent_closes". */
export interface ClosePoint {
  time: number;
  close: string;
}

export const MAX_SETTLEMENTS = 20_000;
export const MAX_CLOSES = 500;

const DECIMAL = /^\d+(?:\.\d+)?$/;
const MICROS = /^-?\d+$/;

type Rec = Record<string, unknown>;

function isRecord(value: unknown): value is Rec {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const natural = (value: unknown): value is number => Number.isSafeInteger(value) && (value as number) >= 0;
const safe = (value: unknown): value is number => Number.isSafeInteger(value);
const positive = (value: unknown): value is number => Number.isSafeInteger(value) && (value as number) > 0;
const text = (value: unknown): value is string => typeof value === "string";
const decimal = (value: unknown): value is string => typeof value === "string" && DECIMAL.test(value);
const naturalOrNull = (value: unknown) => value === null || natural(value);

function everyOf<T>(value: unknown, check: (item: unknown) => item is T): value is T[] {
  return Array.isArray(value) && value.every(check);
}

function isPrice(value: unknown): value is TerminalPrice {
  return isRecord(value) && text(value.asset) && text(value.source) && safe(value.observedAtMs) && decimal(value.price);
}

function isLeg(value: unknown): value is TerminalLeg {
  return (
    isRecord(value) &&
    text(value.source) &&
    text(value.asset) &&
    (value.comparison === "above" || value.comparison === "below") &&
    decimal(value.strike) &&
    safe(value.expiryMs)
  );
}

function isFill(value: unknown): value is TerminalFill {
  return (
    isRecord(value) &&
    text(value.id) &&
    natural(value.displayId) &&
    text(value.contractId) &&
    (value.role === "maker" || value.role === "requester") &&
    safe(value.filledAtMs) &&
    natural(value.quantity) &&
    decimal(value.price) &&
    decimal(value.feeUsd) &&
    isLeg(value.leg)
  );
}

function isPosition(value: unknown): value is TerminalPosition {
  return (
    isRecord(value) &&
    natural(value.displayId) &&
    (value.fillId === null || text(value.fillId)) &&
    decimal(value.lockedUsd)
  );
}

/** The terminal view, or undefined for anything of another shape. */
export function readTerminalView(value: unknown): TerminalView | undefined {
  if (!isRecord(value)) return undefined;
  const ok =
    (value.pnlRevision === undefined || natural(value.pnlRevision)) &&
    naturalOrNull(value.serverTimeMs) &&
    naturalOrNull(value.serverClockAgeMs) &&
    natural(value.connectionGeneration) &&
    typeof value.positionsComplete === "boolean" &&
    everyOf(value.prices, isPrice) &&
    everyOf(value.fills, isFill) &&
    everyOf(value.positions, isPosition);
  return ok ? (value as unknown as TerminalView) : undefined;
}

const boundedText = (value: unknown): value is string => text(value) && value.length >= 1 && value.length <= 128;

function isSettlement(value: unknown): value is PnlSettlement {
  return (
    isRecord(value) &&
    boundedText(value.id) &&
    boundedText(value.asset) &&
    positive(value.settledAtMs) &&
    (value.netPnlMicros === null || (text(value.netPnlMicros) && value.netPnlMicros.length <= 40 && MICROS.test(value.netPnlMicros)))
  );
}

/** The P&L view, or undefined for anything of another shape. */
export function readPnlView(value: unknown): PnlView | undefined {
  if (!isRecord(value)) return undefined;
  const { settlements } = value;
  const ok =
    natural(value.revision) &&
    natural(value.connectionGeneration) &&
    typeof value.historyComplete === "boolean" &&
    (value.asOfMs === null || positive(value.asOfMs)) &&
    (value.unavailableReason === null || text(value.unavailableReason)) &&
    everyOf(settlements, isSettlement) &&
    settlements.length <= MAX_SETTLEMENTS &&
    new Set(settlements.map((entry) => entry.id)).size === settlements.length;
  return ok ? (value as unknown as PnlView) : undefined;
}

function isClose(value: unknown): value is ClosePoint {
  return isRecord(value) && positive(value.time) && decimal(value.close);
}

/** The recent closes, or undefined for anything else (such a result is ignored). */
export function readCloses(value: unknown): ClosePoint[] | undefined {
  return everyOf(value, isClose) && value.length <= MAX_CLOSES ? value : undefined;
}
