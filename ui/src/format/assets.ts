// Asset names, the display table and the catalog the page shell hands to every screen.
import { formatOnTick } from "./money";

export interface DisplayAsset {
  symbol: string;
  shortName: string;
  fullName: string;
}

export const DISPLAY_TABLE: readonly DisplayAsset[] = [
  { symbol: "BTCUSDT", shortName: "BTC", fullName: "Bitcoin" },
  { symbol: "ETHUSDT", shortName: "ETH", fullName: "Ethereum" },
  { symbol: "SOLUSDT", shortName: "SOL", fullName: "Solana" },
  { symbol: "XRPUSDT", shortName: "XRP", fullName: "XRP" },
  { symbol: "ANTUSD", shortName: "ANT", fullName: "Anthropic" },
];

/** An asset of the exchange's catalog as the page reads it. */
export interface CatalogAsset {
  symbol: string;
  quoteCurrency?: string | null;
  tickSize?: string | null;
  defaultQuote?: boolean;
  defaultWatch?: boolean;
}

export const FALLBACK_CATALOG: readonly CatalogAsset[] = [
  { symbol: "BTCUSDT", quoteCurrency: "USDT", tickSize: "0.01", defaultQuote: true, defaultWatch: true },
];

const SYMBOL = /^[A-Z][A-Z0-9]{0,31}$/;

export function isValidSymbol(value: unknown): value is string {
  return typeof value === "string" && SYMBOL.test(value);
}

function displayEntry(symbol: string): DisplayAsset | undefined {
  return DISPLAY_TABLE.find((entry) => entry.symbol === symbol);
}

export function shortName(symbol: string): string {
  return displayEntry(symbol)?.shortName ?? symbol;
}

export function fullName(symbol: string): string {
  return displayEntry(symbol)?.fullName ?? symbol;
}

export function pairLabel(symbol: string, quoteCurrency?: string | null): string {
  return quoteCurrency ? `${shortName(symbol)}/${quoteCurrency}` : symbol;
}

/** Tick size text per symbol. */
export type TickTable = Readonly<Record<string, string>>;

/** The symbol that a text names: a tick-table key by symbol or short name, then a display-table one. */
export function resolveSymbol(text: string, ticks: TickTable): string {
  const keys = Object.keys(ticks);
  const known =
    keys.find((key) => key === text) ??
    keys.find((key) => shortName(key) === text) ??
    DISPLAY_TABLE.find((entry) => entry.symbol === text || entry.shortName === text)?.symbol;
  return known ?? text;
}

function isKnownSymbol(symbol: string, ticks: TickTable): boolean {
  return Object.hasOwn(ticks, symbol) || displayEntry(symbol) !== undefined;
}

/** Rewrites "BTCUSDT >= $65000.5" in free text as "BTC >= 65,000.50" on that asset's tick. */
export function formatConditionText(text: string, ticks: TickTable): string {
  return text.replace(
    /\b([A-Z][A-Z0-9]{0,31})(\s*)(≥|≤|>=|<=)(\s*)\$?([+\-−]?[\d,]*\d(?:\.\d+)?)/g,
    (whole, name: string, before: string, operator: string, after: string, number: string) => {
      const symbol = resolveSymbol(name, ticks);
      if (!isKnownSymbol(symbol, ticks)) return whole;
      return `${shortName(symbol)}${before}${operator}${after}${formatOnTick(number, ticks[symbol])}`;
    },
  );
}

export type CatalogMode = "display" | "tradable";

/** The market's catalog when known; else the fallback (display) or nothing (tradable). */
export function displayCatalog(
  market: { catalogAssets?: readonly CatalogAsset[] | null } | null | undefined,
  mode: CatalogMode,
): readonly CatalogAsset[] {
  const listed = market?.catalogAssets;
  if (Array.isArray(listed)) return listed;
  return mode === "display" ? FALLBACK_CATALOG : [];
}
