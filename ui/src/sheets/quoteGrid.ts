// What the quote grid shows for each asset and horizon: the asset's quote context (built by the
// sheets screen from the snapshots and the risk status), the one presentation each cell gets in a
// fixed order of precedence, the row message that replaces the tiles, the saved volatility changes
// and the per-asset withdrawal state.
import type { MakerRiskMonitor } from "../model/limits";
import { connectionHealthy, type AppSnapshot, type WorkflowSnapshot } from "../model/snapshots";
import type { Horizon } from "../model/fairValue";
import { assetReason } from "../risk/riskModel";

export interface QuoteContext {
  /** Not allowed by the user's limits. */
  blocked: boolean;
  /** The exchange confirmed this app's withdrawal. */
  withdrawn: boolean;
  stopped: boolean;
  connected: boolean;
  feedLive: boolean;
  riskPaused: boolean;
  riskReason: string | null;
}

export type CellKind = "withdrawn" | "blocked" | "paused" | "noSheet" | "waiting" | "quote";
export type CellAction = "allow" | "review-risk";

export interface CellPresentation {
  kind: CellKind;
  label: string;
  detail: string | null;
  action: CellAction | null;
}

/** What a cell contributes to its presentation. */
export interface CellFacts {
  horizon: Horizon;
  offer: number | undefined;
  size: number | null;
}

export const WITHDRAWN_LABEL = "Withdrawn by you";
export const BLOCKED_LABEL = "Not allowed by your limits";
export const RISK_REVIEW_DEFAULT = "Review your risk limits";
export const RISK_PAUSE_DEFAULT = "Risk limit pause needs review";

/** An offer probability as cents with one decimal: 0.421 reads "42.1". */
export function offerCents(offer: number): string {
  return (Math.round(offer * 1000) / 10).toFixed(1);
}

/** The first condition that holds decides the cell. */
export function presentCell(cell: CellFacts, context: QuoteContext): CellPresentation {
  const shown = (kind: CellKind, label: string, detail: string | null = null, action: CellAction | null = null) => ({
    kind,
    label,
    detail,
    action,
  });
  if (context.withdrawn) return shown("withdrawn", WITHDRAWN_LABEL, "Re-enable on Sheets when ready");
  if (context.blocked) return shown("blocked", BLOCKED_LABEL, "Allow this asset in Markets", "allow");
  if (context.stopped) return shown("paused", "Paused: STOP");
  if (!context.connected) return shown("paused", "Paused: connection", "Waiting for the exchange connection");
  if (context.riskPaused) return shown("paused", "No live sheet", context.riskReason || RISK_REVIEW_DEFAULT, "review-risk");
  if (!context.feedLive) return shown("paused", "Paused: feed", "Waiting for live prices");
  if (cell.size === null) return shown("noSheet", "No sheet yet", "Review a strategy to start quoting");
  if (cell.offer === undefined) return shown("waiting", "Waiting for price inputs", "A live price and valid sheet inputs are needed");
  return shown("quote", `${offerCents(cell.offer)}¢`);
}

/**
 * The message shown across an asset's row instead of its tiles, with the horizon of the cell it was
 * judged on; none when the row shows tiles. A blocked asset is judged on its first cell with an
 * offer, else its first cell; every other asset on its first cell, a waiting row only when every
 * cell waits.
 */
export function rowMessage(
  cells: readonly CellFacts[],
  context: QuoteContext,
): { presentation: CellPresentation; horizon: Horizon } | null {
  if (cells.length === 0) return null;
  const judged = context.blocked ? (cells.find((cell) => cell.offer !== undefined) ?? cells[0]) : cells[0];
  const presentation = presentCell(judged, context);
  if (presentation.kind === "quote") return null;
  if (presentation.kind === "waiting") {
    return cells.every((cell) => presentCell(cell, context).kind === "waiting") ? { presentation, horizon: judged.horizon } : null;
  }
  return { presentation, horizon: judged.horizon };
}

const MINUS = "−";

/** A volatility change rounded to two decimals; none when either side is missing or it rounds to 0. */
export function volChange(vol: number | null, comparison: number | null): number | null {
  if (vol === null || comparison === null || !Number.isFinite(vol) || !Number.isFinite(comparison)) return null;
  const rounded = Math.round((vol - comparison) * 100) / 100;
  return rounded === 0 ? null : rounded;
}

/** "+0.01 vol" for an increase, "−0.02 vol" for a decrease. */
export function volChangeText(change: number): string {
  return `${change > 0 ? "+" : MINUS}${Math.abs(change).toFixed(2)} vol`;
}

/** The spoken form of a change. */
export function volChangeSpoken(change: number): string {
  return `${change > 0 ? "Increased" : "Decreased"} ${Math.abs(change).toFixed(2)} from previous displayed version`;
}

// ---- the screen's quote context --------------------------------------------------------------

function monitorEnabled(workflow: WorkflowSnapshot | null | undefined, monitor: MakerRiskMonitor | null | undefined) {
  return workflow?.makerRisk?.enabled ?? monitor?.enabled ?? false;
}

/**
 * The quote context of each tradable asset. `statusReason` is the risk status's reason. Limits
 * count only once the workflow is known: before the agent snapshot arrives no asset is blocked.
 */
export function quoteContexts(
  snapshot: AppSnapshot,
  workflow: WorkflowSnapshot | null | undefined,
  tradable: readonly string[],
  statusReason: string | null,
): Record<string, QuoteContext> {
  const market = snapshot.market;
  const limits = workflow?.limits;
  const allowed = new Set(limits?.allowedAssets ?? []);
  const allListed = limits?.allowedAssetMode === "allListed";
  const monitor = market.makerRisk;
  const enabled = monitorEnabled(workflow, monitor);
  const connected = connectionHealthy(market);
  const out: Record<string, QuoteContext> = {};
  for (const symbol of tradable) {
    const entry = monitor?.assets?.[symbol];
    const assetPaused = entry?.paused === true;
    const reached = monitor?.totalActivity?.reached === true || entry?.activity?.reached === true;
    const riskPaused = assetPaused || (enabled && (monitor?.available === false || reached));
    const riskReason = assetPaused
      ? assetReason(symbol, entry?.reason || RISK_PAUSE_DEFAULT)
      : (statusReason ?? monitor?.reason ?? null);
    out[symbol] = {
      blocked: !!workflow && !allListed && !allowed.has(symbol),
      withdrawn: market.sheetWithdrawals?.[symbol]?.state === "confirmed",
      stopped: snapshot.stopped,
      connected,
      feedLive: market.feedStatus?.find((feed) => feed.symbol === symbol)?.status === "live",
      riskPaused,
      riskReason,
    };
  }
  return out;
}

// ---- withdrawals -------------------------------------------------------------------------------

export type WithdrawalState = "confirmed" | "failed" | "pending";

export interface AssetWithdrawal {
  /** Withdrawn: confirmed by the exchange, or listed by the workflow as withdrawn by the user. */
  withdrawn: boolean;
  state: WithdrawalState | null;
  error: string | null;
}

export function assetWithdrawals(
  snapshot: AppSnapshot,
  workflow: WorkflowSnapshot | null | undefined,
  tradable: readonly string[],
): Record<string, AssetWithdrawal> {
  const byYou = new Set(workflow?.withdrawnByYou ?? []);
  const out: Record<string, AssetWithdrawal> = {};
  for (const symbol of tradable) {
    const entry = snapshot.market.sheetWithdrawals?.[symbol] as { state?: string | null; error?: string | null } | null | undefined;
    const state: WithdrawalState | null = !entry
      ? null
      : entry.state === "confirmed"
        ? "confirmed"
        : entry.state === "failed"
          ? "failed"
          : "pending";
    out[symbol] = {
      withdrawn: state === "confirmed" || byYou.has(symbol),
      state,
      error: typeof entry?.error === "string" && entry.error ? entry.error : null,
    };
  }
  return out;
}

/** The status line of a withdrawn asset. */
export function withdrawalStatus(withdrawal: AssetWithdrawal): string {
  return withdrawal.state === "confirmed"
    ? "Withdrawn by you, not quoting"
    : withdrawal.state === "failed"
      ? "Withdrawal failed"
      : "Withdrawing";
}
