// What the terminal reads from the application and agent snapshots: the sheets, the tradable
// assets, the fills and positions the market lists, the sheet history and the workflow's maker
// risk settings, each read defensively (the market record is shared with other screens).
import { displayCatalog, fullName, shortName } from "../format/assets";
import type { Horizon } from "../model/fairValue";
import { HORIZONS } from "../model/fairValue";
import type { AppSnapshot, MarketSnapshot, WorkflowSnapshot } from "../model/snapshots";

type Rec = Record<string, unknown>;
const isRecord = (value: unknown): value is Rec => typeof value === "object" && value !== null && !Array.isArray(value);
const finite = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);
const numberOrNull = (value: unknown): number | null => (finite(value) ? value : null);
const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);

/** One row of a sheet: six volatilities in horizon order, an edge, a size. */
export interface SheetRow {
  symbol: string;
  vol: (number | null)[];
  edge: number | null;
  size: number | null;
  realizedVol: number | null;
}

export interface TerminalAsset {
  symbol: string;
  shortName: string;
  fullName: string;
  tick: string | null;
  quoteCurrency: string | null;
}

export interface MarketFill {
  id: number;
  contract: string | null;
  size: number | null;
  price: string | null;
  fee: string | null;
}

export interface MarketPosition {
  fill: MarketFill;
  locked: string | null;
}

export interface SheetVersion {
  version: number;
  sentAt: number | null;
  reason: string;
}

export function readSheetRow(value: unknown): SheetRow | undefined {
  if (!isRecord(value) || typeof value.symbol !== "string") return undefined;
  const vol = list(value.vol).map(numberOrNull);
  return {
    symbol: value.symbol,
    vol: vol.length === HORIZONS.length ? vol : [],
    edge: numberOrNull(value.edge),
    size: numberOrNull(value.size),
    realizedVol: numberOrNull(value.realizedVol),
  };
}

export function marketSheets(market: MarketSnapshot | undefined): SheetRow[] {
  return list(market?.sheets)
    .map(readSheetRow)
    .filter((row): row is SheetRow => !!row);
}

export function tradableAssets(market: MarketSnapshot | undefined): TerminalAsset[] {
  return displayCatalog(market, "tradable").map((asset) => ({
    symbol: asset.symbol,
    shortName: shortName(asset.symbol),
    fullName: fullName(asset.symbol),
    tick: asset.tickSize ?? market?.priceTicks?.[asset.symbol] ?? null,
    quoteCurrency: asset.quoteCurrency ?? null,
  }));
}

function readFill(value: unknown): MarketFill | undefined {
  if (!isRecord(value) || !Number.isSafeInteger(value.id)) return undefined;
  return {
    id: value.id as number,
    contract: typeof value.contract === "string" ? value.contract : null,
    size: numberOrNull(value.size),
    price: typeof value.price === "string" ? value.price : null,
    fee: typeof value.fee === "string" ? value.fee : null,
  };
}

export function marketFills(market: MarketSnapshot | undefined): MarketFill[] {
  return list(market?.fills)
    .map(readFill)
    .filter((fill): fill is MarketFill => !!fill);
}

export function marketPositions(market: MarketSnapshot | undefined): MarketPosition[] {
  const out: MarketPosition[] = [];
  for (const entry of list(market?.positions)) {
    if (!isRecord(entry)) continue;
    const fill = readFill(entry.fill);
    if (fill) out.push({ fill, locked: typeof entry.locked === "string" ? entry.locked : null });
  }
  return out;
}

/** The outcome of each settled fill, by its display id. */
export function fillOutcomes(market: MarketSnapshot | undefined): ReadonlyMap<number, string> {
  const out = new Map<number, string>();
  const outcomes = market?.fillOutcomes;
  if (isRecord(outcomes)) {
    for (const [key, outcome] of Object.entries(outcomes)) {
      if (typeof outcome === "string" && /^\d+$/.test(key)) out.set(Number(key), outcome);
    }
  }
  return out;
}

/** The confirmed sheet history when the market has one, else the sheet history. */
export function sheetVersions(market: MarketSnapshot | undefined): SheetVersion[] {
  const confirmed = market?.confirmedSheetHistory;
  const rows = Array.isArray(confirmed) && confirmed.length > 0 ? confirmed : list(market?.history);
  const out: SheetVersion[] = [];
  for (const row of rows) {
    if (!isRecord(row) || !Number.isSafeInteger(row.version)) continue;
    out.push({
      version: row.version as number,
      sentAt: Number.isSafeInteger(row.sentAt) && (row.sentAt as number) > 0 ? (row.sentAt as number) : null,
      reason: typeof row.reason === "string" ? row.reason : "",
    });
  }
  return out;
}

export function realizedVolOf(market: MarketSnapshot | undefined, symbol: string): number | null {
  for (const entry of list(market?.realizedVol)) {
    if (isRecord(entry) && entry.symbol === symbol) return numberOrNull(entry.value);
  }
  return null;
}

export function feedLive(market: MarketSnapshot | undefined, symbol: string): boolean {
  return market?.feedStatus?.find((entry) => entry.symbol === symbol)?.status === "live";
}

/** Assets whose withdrawal the exchange confirmed. */
export function confirmedWithdrawals(market: MarketSnapshot | undefined): Set<string> {
  const out = new Set<string>();
  for (const [symbol, entry] of Object.entries(market?.sheetWithdrawals ?? {})) {
    if (entry?.state === "confirmed") out.add(symbol);
  }
  return out;
}

// ---- The workflow ----------------------------------------------------------------------------

export interface AssetRiskLimits {
  deltaUsd: number | null;
  vega01Usd: number | null;
}

/** The workflow's maker risk settings as the risk curves and the portfolio use them. */
export interface RiskCurveSettings {
  /** The workflow revision as text. */
  revision: string;
  monitorAvailable: boolean;
  /** Per asset, the saved human floor: six volatilities. */
  floors: Readonly<Record<string, (number | null)[]>>;
  /** Per asset limits while the monitor is enabled. */
  limits: Readonly<Record<string, AssetRiskLimits>> | undefined;
  totalVega01Usd: number | null | undefined;
  ready: boolean;
}

export function riskCurveSettings(workflow: WorkflowSnapshot | null | undefined): RiskCurveSettings {
  const policy = workflow?.makerRisk;
  const enabled = policy?.enabled === true;
  const floors: Record<string, (number | null)[]> = {};
  const limits: Record<string, AssetRiskLimits> = {};
  const assets = isRecord(policy?.assets) ? (policy.assets as Rec) : {};
  for (const [symbol, entry] of Object.entries(assets)) {
    if (!isRecord(entry)) continue;
    const floor = list(entry.floorVol).map(numberOrNull);
    if (floor.length === HORIZONS.length) floors[symbol] = floor;
    limits[symbol] = { deltaUsd: numberOrNull(entry.deltaUsd), vega01Usd: numberOrNull(entry.vega01Usd) };
  }
  return {
    revision: String(workflow?.revision ?? ""),
    monitorAvailable: workflow?.riskMonitorAvailable === true,
    floors,
    limits: enabled ? limits : undefined,
    totalVega01Usd: enabled ? numberOrNull(policy?.totalVega01Usd) : undefined,
    ready: !!policy && !workflow?.error,
  };
}

/** The assets of the newest ready (or restored) preview that is not stale, if any. */
export function previewSheet(workflow: WorkflowSnapshot | null | undefined): SheetRow[] | undefined {
  let newest: { id: number; rows: SheetRow[] } | undefined;
  for (const turn of list(workflow?.turns)) {
    if (!isRecord(turn) || !isRecord(turn.preview) || turn.previewStale === true) continue;
    if (turn.state !== "ready" && turn.state !== "restored") continue;
    const id = typeof turn.id === "number" ? turn.id : -1;
    if (newest && newest.id >= id) continue;
    const rows = list(turn.preview.assets)
      .map(readSheetRow)
      .filter((row): row is SheetRow => !!row);
    newest = { id, rows };
  }
  return newest?.rows;
}

export function horizonIndex(horizon: Horizon): number {
  return HORIZONS.indexOf(horizon);
}

/** The snapshot keys that decide the terminal, for a quick sameness check. */
export function accountOf(snapshot: AppSnapshot | undefined): string | null {
  return snapshot?.signedIn && !snapshot.credentialCleanupPending ? snapshot.accountId : null;
}
