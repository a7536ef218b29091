// What the strategy review computes: the binding frozen when it opens, the go-live checks that
// repeat in the page what the native side enforces, the page's blocking reason, whether the plan
// changes anything, the headline, the 5-minute estimates on the fair-value kernel, the rationale
// and the review's number formats. Nothing here asks the native side anything.
import type { ChatTurn, PreviewAsset, TurnPreview } from "../bridge/commands";
import { shortName, type CatalogAsset } from "../format/assets";
import { curveEstimate, curveVariance, gridStrike, offerThousandths } from "../model/fairValue";
import {
  accountVisible,
  connectionHealthy,
  priceOf,
  type AgentSnapshot,
  type AppSnapshot,
  type CliKind,
  type MarketSnapshot,
  type WorkflowSnapshot,
} from "../model/snapshots";
import type { RiskStatus } from "../risk/riskModel";

/** The largest whole size: a saved maximum of this much is no extra limit. */
export const NO_EXTRA_LIMIT = Number.MAX_SAFE_INTEGER;

/** The review's seconds: estimates are for the 5-minute horizon. */
export const ESTIMATE_SECONDS = 300;

/** What the review is bound to; any difference later means the plan is no longer the one reviewed. */
export interface ReviewBinding {
  turnId: number | null;
  accountId: string | null;
  revision: number | null;
  conversationId: number;
  agentKind: CliKind | null;
  /** The preview as JSON text, its members in name order. */
  preview: string;
}

/** The binding and a copy of the reviewed turn, both taken when the review opens. */
export interface FrozenReview {
  binding: ReviewBinding;
  turn: ChatTurn | undefined;
}

function turnsOf(workflow: WorkflowSnapshot | null | undefined): ChatTurn[] {
  return Array.isArray(workflow?.turns) ? workflow.turns : [];
}

/** The turn with that id, or for none the newest turn that carries a preview. */
export function reviewedTurn(workflow: WorkflowSnapshot | null | undefined, turnId: number | null): ChatTurn | undefined {
  const turns = turnsOf(workflow);
  if (turnId !== null) return turns.find((turn) => turn.id === turnId);
  for (let i = turns.length - 1; i >= 0; i--) if (turns[i].preview) return turns[i];
  return undefined;
}

/**
 * A value as JSON text with every object's members in name order: the same preview reaches the page
 * through different replies (a poll, a command's answer) whose members come in different orders.
 */
export function canonicalJson(value: unknown): string {
  return JSON.stringify(value, (_key, inner: unknown) => {
    if (inner === null || typeof inner !== "object" || Array.isArray(inner)) return inner;
    const record = inner as Record<string, unknown>;
    return Object.fromEntries(Object.keys(record).sort().map((key) => [key, record[key]]));
  });
}

function bindingOf(snapshot: AppSnapshot | undefined, agent: AgentSnapshot | undefined, turn: ChatTurn | undefined, turnId: number | null): ReviewBinding {
  const workflow = agent?.workflow;
  return {
    turnId,
    accountId: snapshot?.accountId ?? null,
    revision: typeof workflow?.revision === "number" ? workflow.revision : null,
    conversationId: typeof workflow?.conversationId === "number" ? workflow.conversationId : 1,
    agentKind: agent?.selected ?? null,
    preview: canonicalJson(turn?.preview ?? null),
  };
}

/** Freezes the review of a turn (none: the newest with a preview) against the snapshots of now. */
export function freezeReview(snapshot: AppSnapshot | undefined, agent: AgentSnapshot | undefined, turnId: number | null): FrozenReview {
  const turn = reviewedTurn(agent?.workflow, turnId);
  // A copy, so that later snapshots cannot change what is shown.
  const copy = turn ? (JSON.parse(JSON.stringify(turn)) as ChatTurn) : undefined;
  return { binding: bindingOf(snapshot, agent, copy, copy?.id ?? null), turn: copy };
}

function sameBinding(a: ReviewBinding, b: ReviewBinding): boolean {
  return (
    a.turnId === b.turnId &&
    a.accountId === b.accountId &&
    a.revision === b.revision &&
    a.conversationId === b.conversationId &&
    a.agentKind === b.agentKind &&
    a.preview === b.preview
  );
}

// ---- Go-live checks ---------------------------------------------------------------------------

export const SIGN_IN_FIRST = "Sign in before going live.";
export const LOADING_LIMITS = "Loading your saved limits.";
export const LIMITS_UNREADABLE = "Your saved limits could not be read. Check Settings before going live.";
export const SAVE_LIMITS_FIRST = "Save your asset and size limits in Settings → Markets first.";
export const NO_PREVIEW = "Preview a strategy with your agent before going live.";
export const ALREADY_LIVE = "This plan is already live. Ask your agent for a new preview to change your quotes.";
export const GOING_LIVE = "This plan is going live.";
export const NOT_CURRENT = "This preview is no longer current. Ask your agent for a new preview.";
export const BINDING_CHANGED = "The account, agent, conversation or limits changed. Review a fresh preview.";
export const CONNECT_AGENT = "Connect an agent before going live.";
export const AGENT_BUSY = "Wait for the agent to finish before going live.";
export const AGENT_PAUSED = "Your agent is paused. Check Agent settings before going live.";
export const NO_ASSETS = "This preview has no assets to quote.";
export const RISK_PAUSED = "Quoting is paused. Check your risk limits.";
export const APPLY_UNAVAILABLE = "Going live is unavailable for this connection.";
export const APPLY_FAILED = "Could not apply this plan. Preview again after checking your limits.";

const grouped = new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 });

function isSafeWhole(value: unknown, least = 1): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= least;
}

/** The saved maximum size of a symbol, when it is a whole number of at least 1. */
export function savedMaximum(workflow: WorkflowSnapshot | null | undefined, symbol: string): number | undefined {
  const maximum = workflow?.limits?.maxSizes?.[symbol];
  return isSafeWhole(maximum) ? maximum : undefined;
}

function volsOf(row: PreviewAsset): number[] {
  return Array.isArray(row.vol) ? row.vol.map((v) => (typeof v === "number" ? v : Number.NaN)) : [];
}

/** The first failing check of one preview row, named by its short name. */
function assetCheck(row: PreviewAsset, workflow: WorkflowSnapshot, tradable: readonly string[], seen: Set<string>): string | null {
  const name = shortName(row.symbol);
  if (!tradable.includes(row.symbol)) return `${name} is no longer listed. Preview a new strategy.`;
  if (!(workflow.limits?.allowedAssets ?? []).includes(row.symbol)) {
    return `${name} is not allowed by your limits. Check Settings → Markets.`;
  }
  if (seen.has(row.symbol)) return `${name} appears twice in this preview. Preview a new strategy.`;
  seen.add(row.symbol);
  const maximum = savedMaximum(workflow, row.symbol);
  if (maximum === undefined) return `${name} has no saved size limit. Check Settings → Markets.`;
  if (!isSafeWhole(row.size) || row.size > maximum) {
    return `${name} exceeds your max size of ${grouped.format(maximum)} contracts.`;
  }
  const edge = row.edge;
  const validEdge = typeof edge === "number" && Number.isFinite(edge) && edge >= 0 && edge <= 0.999;
  if (!validEdge || curveVariance(volsOf(row), ESTIMATE_SECONDS) === undefined) {
    return `${name} has invalid quote inputs. Preview a new strategy.`;
  }
  return null;
}

export interface CheckInputs {
  snapshot: AppSnapshot | undefined;
  agent: AgentSnapshot | undefined;
  frozen: FrozenReview;
  /** The tradable symbols now. */
  tradable: readonly string[];
}

/** The first go-live check that fails, as its sentence, or null when the plan may go live. */
export function goLiveCheck({ snapshot, agent, frozen, tradable }: CheckInputs): string | null {
  if (!accountVisible(snapshot) || !snapshot?.accountId) return SIGN_IN_FIRST;
  const workflow = agent?.workflow;
  if (!workflow) return LOADING_LIMITS;
  if (workflow.error) return LIMITS_UNREADABLE;
  if (workflow.needsInitialLimits !== false) return SAVE_LIMITS_FIRST;
  const turnId = frozen.binding.turnId;
  const turn = turnId === null ? undefined : reviewedTurn(workflow, turnId);
  const now = bindingOf(snapshot, agent, turn, turnId);
  if (!turn) {
    // The reviewed turn leaves the snapshot when another chat becomes active: that is a change of
    // conversation, not a missing preview.
    const moved = turnId !== null && !sameBinding({ ...now, preview: frozen.binding.preview }, frozen.binding);
    return moved ? BINDING_CHANGED : NO_PREVIEW;
  }
  if (!turn.preview) return NO_PREVIEW;
  if (turn.state === "applied") return ALREADY_LIVE;
  if (turn.state === "applying") return GOING_LIVE;
  if (turn.state !== "ready") return NOT_CURRENT;
  if (turn.previewStale || !sameBinding(now, frozen.binding)) return BINDING_CHANGED;
  if (!agent.selected) return CONNECT_AGENT;
  if (agent.running || agent.testing) return AGENT_BUSY;
  if (agent.paused) return AGENT_PAUSED;
  if (agent.needsAttention) return agent.needsAttention;
  const assets = turn.preview.assets ?? [];
  if (assets.length === 0) return NO_ASSETS;
  const seen = new Set<string>();
  for (const row of assets) {
    const failure = assetCheck(row, workflow, tradable, seen);
    if (failure) return failure;
  }
  return null;
}

export interface BlockingInputs {
  applyError: string | null;
  /** The shell's reason: STOP, quote choices loading, a core action running. */
  blockedReason: string | null;
  riskStatus: RiskStatus;
  check: string | null;
  canApply: boolean;
}

/** Why "Go live" is not offered, in order of precedence, or null. */
export function blockingReason({ applyError, blockedReason, riskStatus, check, canApply }: BlockingInputs): string | null {
  if (applyError) return applyError;
  if (blockedReason) return blockedReason;
  if (!riskStatus.canGoLive) return riskStatus.reason || RISK_PAUSED;
  if (check) return check;
  if (!canApply) return APPLY_UNAVAILABLE;
  return null;
}

// ---- Against the live sheet -------------------------------------------------------------------

/** A sheet row of the market, as the review compares it. */
export interface LiveRow {
  symbol: string;
  vol: number[];
  edge: number;
  size: number;
}

/** The market's live sheet of each asset, without assets whose withdrawal is confirmed. */
export function liveRows(market: MarketSnapshot | undefined): Map<string, LiveRow> {
  const rows = new Map<string, LiveRow>();
  const withdrawn = market?.sheetWithdrawals ?? {};
  if (!Array.isArray(market?.sheets)) return rows;
  for (const entry of market.sheets as unknown[]) {
    if (typeof entry !== "object" || entry === null) continue;
    const { symbol, vol, edge, size } = entry as Record<string, unknown>;
    if (typeof symbol !== "string" || withdrawn[symbol]?.state === "confirmed") continue;
    if (!Array.isArray(vol) || typeof edge !== "number" || typeof size !== "number") continue;
    rows.set(symbol, { symbol, vol: vol.map(Number), edge, size });
  }
  return rows;
}

export interface RowChanges {
  vol: boolean[];
  edge: boolean;
  size: boolean;
  any: boolean;
}

/** Which of a row's values differ from the live sheet (all of them without one). */
export function rowChanges(row: PreviewAsset, live: LiveRow | undefined): RowChanges {
  const vols = volsOf(row);
  const vol = vols.map((v, i) => !live || live.vol[i] !== v);
  const edge = !live || live.edge !== row.edge;
  const size = !live || live.size !== row.size;
  return { vol, edge, size, any: edge || size || vol.some(Boolean) };
}

export interface NothingInputs {
  approved: boolean;
  turn: ChatTurn | undefined;
  workflow: WorkflowSnapshot | null | undefined;
  market: MarketSnapshot | undefined;
  check: string | null;
  tradable: readonly string[];
}

/** The plan would leave every quote as it is: nothing to approve. */
export function nothingToChange({ approved, turn, workflow, market, check, tradable }: NothingInputs): boolean {
  if (approved || check !== null || !turn?.preview) return false;
  if ((turn.mandateText ?? null) !== (workflow?.mandate?.text ?? null)) return false;
  const withdrawn = workflow?.withdrawnByYou ?? [];
  const assets = turn.preview.assets ?? [];
  if (assets.some((row) => withdrawn.includes(row.symbol))) return false;
  const live = liveRows(market);
  return assets
    .filter((row) => tradable.includes(row.symbol))
    .every((row) => live.has(row.symbol) && !rowChanges(row, live.get(row.symbol)).any);
}

const englishList = new Intl.ListFormat("en", { style: "long", type: "conjunction" });

/** Names joined as an English list: "BTC", "BTC and ETH", "BTC, ETH, and SOL". */
export function listOf(names: readonly string[]): string {
  return englishList.format(names);
}

/** The review's headline for the reviewed preview. */
export function headline(preview: TurnPreview | null | undefined, market: MarketSnapshot | undefined): string {
  const assets = preview?.assets ?? [];
  if (assets.length === 0) return "No plan to review yet";
  const names = assets.map((row) => shortName(row.symbol));
  const live = liveRows(market);
  if (assets.some((row) => !live.has(row.symbol))) return `Start quoting ${listOf(names)}`;
  const changes = assets.map((row) => rowChanges(row, live.get(row.symbol)));
  const quantities = [
    changes.some((c) => c.vol.some(Boolean)) ? "volatility" : null,
    changes.some((c) => c.edge) ? "edge" : null,
    changes.some((c) => c.size) ? "max size" : null,
  ].filter((q): q is string => q !== null);
  if (quantities.length === 0) return `Keep current quotes for ${listOf(names)}`;
  const changed = assets.filter((_, i) => changes[i].any).map((row) => shortName(row.symbol));
  return `Update ${listOf(quantities)} on ${listOf(changed)}`;
}

/** Whether the saved limits adjusted any row the agent proposed. */
export function adjustedByLimits(preview: TurnPreview | null | undefined): boolean {
  const proposed = preview?.proposedAssets;
  if (!Array.isArray(proposed) || proposed.length === 0) return false;
  return proposed.some((row) => {
    const effective = preview?.assets.find((each) => each.symbol === row.symbol);
    return JSON.stringify(effective ?? null) !== JSON.stringify(row);
  });
}

// ---- Estimates --------------------------------------------------------------------------------

export type Estimate =
  | { kind: "reason"; reason: string }
  | { kind: "quote"; strike: string; up: number | undefined; down: number | undefined };

/** The 5-minute offers, in thousandths, for a contract paying above (Up) or below (Down) the next tick up. */
export function estimateFor(row: PreviewAsset, market: MarketSnapshot | undefined, tradable: readonly CatalogAsset[]): Estimate {
  const asset = tradable.find((each) => each.symbol === row.symbol);
  if (!asset) return { kind: "reason", reason: "Asset is not currently listed" };
  const feed = market?.feedStatus?.find((entry) => entry.symbol === row.symbol)?.status;
  if (!connectionHealthy(market) || feed !== "live") return { kind: "reason", reason: "Waiting for a live feed" };
  const price = priceOf(market, row.symbol);
  const tick = asset.tickSize ?? market?.priceTicks?.[row.symbol];
  if (price === null || price === undefined || price === "" || !tick) {
    return { kind: "reason", reason: "Waiting for a market price and tick size" };
  }
  const strike = gridStrike(String(price), String(tick), 0);
  if (strike === undefined) return { kind: "reason", reason: "Waiting for valid market inputs" };
  const result = curveEstimate({
    spot: Number(price),
    strike: Number(strike),
    tau: ESTIMATE_SECONDS,
    comparison: "above",
    vols: volsOf(row),
  });
  if (!result.ok) return { kind: "reason", reason: result.reason };
  const p = result.estimate.fairProbability;
  return { kind: "quote", strike, up: offerThousandths(p, row.edge), down: offerThousandths(1 - p, row.edge) };
}

// ---- Rationale --------------------------------------------------------------------------------

const LIST_LINE = /^(?:[-+*]|\d+[.)])[ \t]/m;

/**
 * The agent's reason (else its plan), trimmed. Text that already holds a list or a table is kept
 * as it is; otherwise its first three paragraphs become one bullet line each.
 */
export function rationale(turn: ChatTurn | undefined): string {
  const text = (turn?.preview?.reason?.trim() || turn?.plan?.trim()) ?? "";
  if (!text || LIST_LINE.test(text) || text.includes("|")) return text;
  return text
    .split(/\n[ \t]*\n/)
    .map((paragraph) => paragraph.trim())
    .filter((paragraph) => paragraph !== "")
    .slice(0, 3)
    .map((paragraph) => `- ${paragraph.replace(/\s*\n\s*/g, " ")}`)
    .join("\n");
}

// ---- Formats ----------------------------------------------------------------------------------

const percent = new Intl.NumberFormat("en-US", { maximumFractionDigits: 2 });

/** An annualised volatility as a percentage: 0.525 reads "52.5%". */
export function formatVol(value: number | null | undefined): string {
  return typeof value === "number" && Number.isFinite(value) ? `${percent.format(value * 100)}%` : "Unavailable";
}

/** An edge or a price in dollars, as cents with one decimal: 0.02 reads "2.0¢". */
export function formatCents(value: number | null | undefined): string {
  return typeof value === "number" && Number.isFinite(value) ? `${(value * 100).toFixed(1)}¢` : "Unavailable";
}

/** An offer in thousandths of a dollar, as cents: 523 reads "52.3¢". */
export function formatOffer(thousandths: number | undefined): string {
  return thousandths === undefined ? "No quote" : `${(thousandths / 10).toFixed(1)}¢`;
}

/** A maximum size: "Not saved", "No extra limit" or "1,000 contracts". */
export function formatMaxSize(value: number | null | undefined): string {
  if (!isSafeWhole(value)) return "Not saved";
  if (value === NO_EXTRA_LIMIT) return "No extra limit";
  return `${grouped.format(value)} contracts`;
}

/** The assets of a preview that the user withdrew, by short name. */
export function reenabledAssets(preview: TurnPreview | null | undefined, workflow: WorkflowSnapshot | null | undefined): string[] {
  const withdrawn = workflow?.withdrawnByYou ?? [];
  return (preview?.assets ?? []).filter((row) => withdrawn.includes(row.symbol)).map((row) => shortName(row.symbol));
}

/** Tradable assets the limits do not allow and the preview does not quote: each may be allowed. */
export function allowableAssets(workflow: WorkflowSnapshot | null | undefined, preview: TurnPreview | null | undefined, tradable: readonly string[]): string[] {
  if (!workflow || workflow.error) return [];
  const allowed = workflow.limits?.allowedAssets ?? [];
  const all = workflow.needsInitialLimits === false && workflow.limits?.allowedAssetMode === "allListed";
  const previewed = new Set((preview?.assets ?? []).map((row) => row.symbol));
  return tradable.filter((symbol) => !all && !allowed.includes(symbol) && !previewed.has(symbol));
}

/** The active chat holds a preview that may go live: not stale, in state "ready". */
export function hasReadyPreview(workflow: WorkflowSnapshot | null | undefined): boolean {
  return turnsOf(workflow).some((turn) => turn.kind !== "conversation" && turn.state === "ready" && !!turn.preview && !turn.previewStale);
}
