// The chats' records as the agent snapshot carries them, and the decisions the chat screens make
// from them: presets, readiness, primary action, status lines, ages, the withdrawal card and the
// sheet-update notice. Kept apart from React so that each one can be tested as a table.
import { shortName, type CatalogAsset } from "../format/assets";
import type { AgentSnapshot, AppSnapshot, WorkflowSnapshot } from "./snapshots";

// ---- Records ----------------------------------------------------------------------------------

export type TurnState =
  | "previewing"
  | "replying"
  | "ready"
  | "applying"
  | "applied"
  | "answered"
  | "restored"
  | "failed"
  | "cancelled";

/** One row of a preview: what the sheet would quote for an asset. */
export interface PreviewAsset {
  symbol: string;
  size: number;
  edge: number | null;
  /** Volatilities for the horizons of HORIZONS, in order. */
  vol: (number | null)[];
}

export interface TurnPreview {
  assets: PreviewAsset[];
  /** What the agent proposed before the saved limits adjusted it; absent when nothing changed. */
  proposedAssets?: PreviewAsset[] | null;
  reason: string;
}

/** A withdrawal of sheets an agent proposed at the end of a chat reply. */
export interface WithdrawalProposal {
  scope: "all_this_app" | "assets" | string;
  assets: string[];
  reason: string;
  token: string;
  stale: boolean;
  requested: boolean;
}

export interface ChatTurn {
  id: number;
  conversationId?: number;
  /** "conversation" for a reply, otherwise a plan. */
  kind: "conversation" | "preview" | string;
  state: TurnState | string;
  user: string;
  plan: string;
  planTruncated?: boolean;
  mandateText?: string | null;
  withdrawalProposal?: WithdrawalProposal | null;
  preview?: TurnPreview | null;
  previewStale?: boolean;
  appliedVersion?: number | null;
  outcome?: string | null;
}

export interface ConversationInfo {
  id: number;
  title: string;
  running: boolean;
  hasUnappliedPreview: boolean;
  createdAt?: number | null;
  updatedAt?: number | null;
}

export interface Mandate {
  version: number;
  text: string;
}

export interface ChatMessage {
  turnId: number;
  role: "user" | "assistant" | string;
  text: string;
  truncated?: boolean;
}

export const HORIZONS = ["1m", "5m", "15m", "1h", "4h", "1d"] as const;

// ---- Limits -----------------------------------------------------------------------------------

export const MESSAGE_LIMIT = 1000;
export const TITLE_LIMIT = 48;
export const CHAT_LIMIT = 8;
export const MANDATE_LIMIT = 2000;
export const MANDATE_VERSION_LIMIT = 50;
export const MESSAGE_HISTORY_LIMIT = 200;

/** A text's length in code points, as every limit of the chats counts it. */
export function codePoints(text: string): number {
  let count = 0;
  for (const _ of text) count++;
  return count;
}

/** A text cut to its first `limit` code points, so no surrogate pair is split. */
export function cutToCodePoints(text: string, limit: number): string {
  if (text.length <= limit) return text;
  const points = [...text];
  return points.length <= limit ? text : points.slice(0, limit).join("");
}

export const countFormat = new Intl.NumberFormat("en-US");

// ---- Workflow views ---------------------------------------------------------------------------

export function conversationsOf(workflow: WorkflowSnapshot | null | undefined): ConversationInfo[] {
  const listed = workflow?.conversations;
  if (Array.isArray(listed)) return listed;
  return [{ id: 1, title: "New chat", running: false, hasUnappliedPreview: false }];
}

export function activeConversationId(workflow: WorkflowSnapshot | null | undefined): number {
  return typeof workflow?.conversationId === "number" ? workflow.conversationId : 1;
}

export function turnsOf(workflow: WorkflowSnapshot | null | undefined): ChatTurn[] {
  return Array.isArray(workflow?.turns) ? workflow.turns : [];
}

/** The workflow is there and could be read. */
export function workflowReadable(workflow: WorkflowSnapshot | null | undefined): workflow is WorkflowSnapshot {
  return !!workflow && !workflow.error;
}

/** The tradable symbols the saved limits allow. */
export function allowedTradable(workflow: WorkflowSnapshot | null | undefined, tradable: readonly string[]): string[] {
  const allowed = workflow?.limits?.allowedAssets ?? [];
  return tradable.filter((symbol) => allowed.includes(symbol));
}

// ---- Presets and prompts ----------------------------------------------------------------------

export interface Preset {
  label: string;
  text: string;
}

const CONSERVATIVE_TEXT =
  "Make conservative markets on BTC and ETH. This strategy quotes only BTC and ETH; keep my allowed-assets limit unchanged and say so in the preview. Prefer short horizons, a wide fee-covering edge and small sizes within my limits. Preview all six required vol points and explain the trade-offs.";

const FOLLOW_VOL: Preset = {
  label: "Follow realized vol",
  text: "Follow realized volatility on my allowed assets. Tighten when conditions are calm and widen when realized volatility jumps. Cover maker fees, keep sizes within my limits and preview the adjustments.",
};

const BTC_FOCUS: Preset = {
  label: "BTC focus",
  text: "Focus on BTC across all six horizons. This strategy quotes only BTC; keep my allowed-assets limit unchanged and say so in the preview. Use current realized volatility as a starting point, preserve nondecreasing total variance, cover maker fees and stay within my size limit. Preview a small sheet.",
};

const INVENTORY_AWARE: Preset = {
  label: "Inventory aware",
  text: "Use my fills and open positions to reduce repeated exposure: cut size or widen the edge on the asset where fills accumulate. The format has one shared edge and size per asset, so explain that limitation instead of inventing directional fields. Preview within my limits.",
};

const MARKET_OPENS: Preset = {
  label: "Market opens",
  text: "Widen fee-covering edges before and after major market-session opens on my allowed assets, then return gradually toward current realized volatility. Use the available UTC time and market data; do not fetch the web or assume an unavailable calendar. Preview small sizes within my limits.",
};

const CONJUNCTION = new Intl.ListFormat("en", { style: "long", type: "conjunction" });

/** Names joined as an English list: "BTC", "BTC and ETH", "BTC, ETH, and SOL". */
export function englishList(names: readonly string[]): string {
  return CONJUNCTION.format(names);
}

/** The strategy presets offered for the tradable assets, in order. */
export function strategyPresets(tradable: readonly string[]): Preset[] {
  const pair = ["BTCUSDT", "ETHUSDT"].filter((symbol) => tradable.includes(symbol)).map(shortName);
  const presets: Preset[] = [];
  if (pair.length > 0) {
    presets.push({
      label: `Conservative ${pair.join(" + ")}`,
      text: CONSERVATIVE_TEXT.replaceAll("BTC and ETH", englishList(pair)),
    });
  }
  presets.push(FOLLOW_VOL);
  if (tradable.includes("BTCUSDT")) presets.push(BTC_FOCUS);
  presets.push(INVENTORY_AWARE, MARKET_OPENS);
  return presets;
}

/** A preset appended to the text on a new line, cut to the message limit. */
export function appendPreset(text: string, preset: string): string {
  return cutToCodePoints(text ? `${text}\n${preset}` : preset, MESSAGE_LIMIT);
}

/** The screen that does a home prompt's job without an agent. */
export type PromptScreen = "structure" | "making";

export interface HomePrompt extends Preset {
  /** Where the prompt leads while no agent is connected; absent: it needs the agent. */
  withoutAgent?: PromptScreen;
}

/** The home view's prompt ideas for the tradable assets, in order. */
export function homePrompts(tradable: readonly string[]): HomePrompt[] {
  const prompts: HomePrompt[] = [];
  if (tradable.includes("BTCUSDT")) {
    prompts.push({
      label: "Take a view",
      text: "Will Bitcoin be above 65,000 on Friday? Help me explore the possibilities and risks before I choose a structure.",
      withoutAgent: "structure",
    });
  }
  prompts.push(
    {
      label: "Build a custom structure",
      text: "Help me choose a range, expiry and risk budget for a listed asset before building a custom structure.",
      withoutAgent: "structure",
    },
    {
      label: "Start market making",
      text: "How do I start market making? Walk me through subscriptions, a pricing policy and risk limits before I decide whether to go live.",
      withoutAgent: "making",
    },
    {
      label: "Ask anything",
      text: "What can I do here? Explain my options and help me decide where to start.",
    },
  );
  return prompts;
}

// ---- Readiness and actions --------------------------------------------------------------------

export interface ChatInputs {
  agent: AgentSnapshot | undefined;
  /** The tradable symbols in catalog order. */
  tradable: readonly string[];
  /** The shell's blocked reason (STOP, quote choices loading, a core action running). */
  shellBlocked: string | null;
  pending: boolean;
  confirmingClose: boolean;
  /** The text being written in the active chat. */
  text: string;
}

/** The chat is blocked: nothing may start a turn or apply one. */
export function chatBlocked({ agent, shellBlocked, pending, confirmingClose }: ChatInputs): boolean {
  return (
    !!shellBlocked ||
    pending ||
    confirmingClose ||
    !agent?.selected ||
    !!agent.running ||
    !!agent.testing ||
    !!agent.paused ||
    !!agent.needsAttention ||
    !workflowReadable(agent.workflow)
  );
}

export function connected(agent: AgentSnapshot | undefined): boolean {
  return !!agent?.selected && !agent.needsAttention;
}

export function assetsReady(agent: AgentSnapshot | undefined, tradable: readonly string[]): boolean {
  const workflow = agent?.workflow;
  return workflowReadable(workflow) && workflow.needsInitialLimits !== true && allowedTradable(workflow, tradable).length > 0;
}

const blank = (text: string) => text.trim() === "";

export function canSend(inputs: ChatInputs): boolean {
  return !chatBlocked(inputs) && !blank(inputs.text);
}

export function canPreview(inputs: ChatInputs): boolean {
  return !chatBlocked(inputs) && allowedTradable(inputs.agent?.workflow, inputs.tradable).length > 0 && !blank(inputs.text);
}

/** A turn's preview can be applied from the chat: it has assets and every one is tradable now. */
export function previewAppliable(turn: ChatTurn | undefined, tradable: readonly string[]): boolean {
  const assets = turn?.preview?.assets ?? [];
  return assets.length > 0 && assets.every((asset) => tradable.includes(asset.symbol));
}

export function canApply(inputs: ChatInputs, turn: ChatTurn | undefined): boolean {
  return !chatBlocked(inputs) && previewAppliable(turn, inputs.tradable);
}

/** The last turn when it is a ready, current plan and the text box is empty. */
export function readyPlan(inputs: ChatInputs): ChatTurn | undefined {
  const turns = turnsOf(inputs.agent?.workflow);
  const last = turns[turns.length - 1];
  if (!last || last.kind === "conversation" || last.state !== "ready" || last.previewStale) return undefined;
  return blank(inputs.text) ? last : undefined;
}

/** Why Preview plan cannot run in the sheet chat, or null. */
export function previewReason(inputs: ChatInputs): string | null {
  const { agent, shellBlocked, pending, confirmingClose, text, tradable } = inputs;
  if (!connected(agent)) return "Connect an agent first";
  if (shellBlocked) return shellBlocked;
  if (pending) return "Operation pending";
  if (confirmingClose) return "Close chat confirmation pending";
  if (agent?.running) return "Agent run in progress";
  if (agent?.testing) return "Agent check in progress";
  if (agent?.paused) return "Agent paused";
  const workflow = agent?.workflow;
  if (!workflow) return "Loading asset limits";
  if (workflow.error) return workflow.error;
  if (allowedTradable(workflow, tradable).length === 0) return "Choose at least one allowed asset";
  if (!readyPlan(inputs) && blank(text) && turnsOf(workflow).length === 0) return "Choose a strategy";
  return null;
}

export type PrimaryKind = "connect" | "pickAssets" | "review" | "goLive" | "preview";

export interface PrimaryAction {
  kind: PrimaryKind;
  label: string;
  disabled: boolean;
  /** The ready plan's turn for "review" and "goLive". */
  turn?: ChatTurn;
}

/** The sheet chat's primary action. */
export function primaryAction(
  inputs: ChatInputs,
  { canConnect, reviewAvailable }: { canConnect: boolean; reviewAvailable: boolean },
): PrimaryAction {
  if (!connected(inputs.agent)) return { kind: "connect", label: "Connect agent", disabled: !canConnect };
  if (!assetsReady(inputs.agent, inputs.tradable)) return { kind: "pickAssets", label: "Pick assets", disabled: false };
  const turn = readyPlan(inputs);
  if (turn) {
    const blocked = chatBlocked(inputs);
    return reviewAvailable
      ? { kind: "review", label: "Review plan", disabled: blocked, turn }
      : { kind: "goLive", label: "Go live", disabled: blocked || !previewAppliable(turn, inputs.tradable), turn };
  }
  const turns = turnsOf(inputs.agent?.workflow);
  const previewing = inputs.pending || turns[turns.length - 1]?.state === "previewing";
  return { kind: "preview", label: previewing ? "Previewing…" : "Preview plan", disabled: !canPreview(inputs) };
}

/** The help line under the sheet chat's compose form. */
export function sheetHelpLine(inputs: ChatInputs, reviewAvailable: boolean): string {
  const reason = previewReason(inputs);
  let line = reason ? `${reason} · ` : "";
  const turns = turnsOf(inputs.agent?.workflow);
  if (blank(inputs.text) && turns.length === 0) line += "Pick a preset or describe a strategy to enable Preview plan. ";
  if (readyPlan(inputs)) {
    line += reviewAvailable
      ? "Review plan shows the exact changes before you go live."
      : "Go live applies the plan you reviewed. STOP withdraws its offers.";
  } else {
    line += "Preview plan creates a plan to review.";
  }
  return `${line} Chat with agent asks a question without going live.`;
}

// ---- Turn texts -------------------------------------------------------------------------------

/** The status line under a turn. */
export function turnStatusLine(turn: ChatTurn): string {
  const version = turn.appliedVersion;
  const saved = typeof version === "number" ? `Mandate v${version} saved · ` : "";
  switch (turn.state) {
    case "ready":
      return turn.previewStale ? "Preview again: the mandate, agent or limits changed" : "Ready to review";
    case "applying":
      return `Mandate v${version ?? ""} saved · applying…`;
    case "applied":
      return `Mandate v${version ?? ""} applied`;
    case "answered":
      return "Reply complete";
    case "replying":
      return "Replying";
    case "restored":
      return "Saved history · preview again to apply";
    case "failed":
      return `${saved}Run ${turn.outcome || "failed"}. Check the console.`;
    case "cancelled":
      return `${saved}Run cancelled`;
    default:
      return "Previewing";
  }
}

/** What the agent said in a turn: the plan, else the preview's reason, else a word for the state. */
export function agentText(turn: ChatTurn): { markdown: string } | { note: string } {
  if (turn.plan) return { markdown: turn.plan };
  if (turn.preview?.reason) return { markdown: turn.preview.reason };
  if (turn.state === "previewing") return { note: "Preparing a preview…" };
  if (turn.state === "replying") return { note: "Replying…" };
  return { note: "No reply returned. Check the console and try again." };
}

/** A chat's age as shown in the chat list. */
export function relativeAge(chat: Pick<ConversationInfo, "createdAt" | "updatedAt">, now: number): string {
  const time = chat.updatedAt ?? chat.createdAt;
  if (typeof time !== "number" || !Number.isFinite(time)) return "";
  const minutes = Math.floor(Math.max(0, now - time) / 60_000);
  if (minutes < 1) return "Just now";
  if (minutes < 60) return `${minutes}m ago`;
  if (minutes < 1440) return `${Math.floor(minutes / 60)}h ago`;
  return `${Math.floor(minutes / 1440)}d ago`;
}

export const CONFIRM_CLOSE_PREFIX = "Confirm closing this chat";

// ---- Getting started --------------------------------------------------------------------------

export type StepState = "done" | "blocked" | "current" | "waiting";

export interface GettingStartedStep {
  number: 1 | 2 | 3;
  name: string;
  state: StepState;
  reason: string | null;
}

export interface GettingStartedInputs {
  connected: boolean;
  assetsReady: boolean;
  sheetStarted: boolean;
  canConnect: boolean;
  assetReason: string | null;
  previewReason: string | null;
}

export const STEP_NAMES = ["Connect agent", "Pick assets", "Preview and apply"] as const;

export function currentStep({ connected, assetsReady }: GettingStartedInputs): 1 | 2 | 3 {
  if (!connected) return 1;
  return assetsReady ? 3 : 2;
}

export function gettingStartedSteps(inputs: GettingStartedInputs): GettingStartedStep[] {
  const current = currentStep(inputs);
  const done = [inputs.connected, inputs.assetsReady, inputs.sheetStarted];
  const reasons = [inputs.canConnect ? null : "Connection setup unavailable", inputs.assetReason, inputs.previewReason];
  return STEP_NAMES.map((name, index) => {
    const number = (index + 1) as 1 | 2 | 3;
    const reason = reasons[index];
    const state: StepState = done[index] ? "done" : reason ? "blocked" : number === current ? "current" : "waiting";
    return { number, name, state, reason: state === "blocked" ? reason : null };
  });
}

/** The sentence that invites the user to connect one of the detected programs. */
export function connectionSentence(agent: AgentSnapshot | undefined): string {
  const names = (agent?.clis ?? [])
    .filter((cli) => cli.found)
    .map((cli) => (cli.kind === "claude" ? "Claude Code" : "Codex"));
  const unique = [...new Set(names)];
  return unique.length > 0
    ? `Connect ${unique.join(" or ")} to prepare your first sheet.`
    : "Connect Claude Code or Codex to create your first sheet.";
}

// ---- The withdrawal card ----------------------------------------------------------------------

export type WithdrawalCardView =
  | { kind: "noListed" }
  | {
      kind: "card";
      question: string;
      /** "requested", "fresh" (ask for a fresh proposal) or the button's label. */
      footer: { kind: "requested" } | { kind: "fresh" } | { kind: "button"; label: string };
    };

/** What the withdrawal card shows for a proposal, the tradable assets and the tokens confirmed here. */
export function withdrawalCard(
  proposal: WithdrawalProposal,
  tradable: readonly string[],
  confirmedHere: boolean,
): WithdrawalCardView {
  const all = proposal.scope === "all_this_app";
  const listed = proposal.assets.filter((symbol) => tradable.includes(symbol));
  if (!all && listed.length === 0) return { kind: "noListed" };
  const unusable = !all && listed.length < proposal.assets.length;
  const question = all
    ? "Withdraw all sheets this app posted?"
    : `Withdraw ${listed.map(shortName).join(", ")} sheets?`;
  if (proposal.requested || confirmedHere) return { kind: "card", question, footer: { kind: "requested" } };
  if (proposal.stale || unusable) return { kind: "card", question, footer: { kind: "fresh" } };
  const label = all ? "Withdraw all" : listed.length === 1 ? `Withdraw ${shortName(listed[0])}` : "Withdraw selected sheets";
  return { kind: "card", question, footer: { kind: "button", label } };
}

// ---- The sheet-update notice ------------------------------------------------------------------

export interface SheetUpdateFailure {
  /** [account id, update id, symbol, status] as one key. */
  identity: string;
  text: string;
}

interface SheetStatusEntry {
  updateId?: unknown;
  symbol?: unknown;
  status?: unknown;
}

const REJECTION_REASONS: Readonly<Record<string, string>> = {
  rate_limited: "too many updates were sent. Wait before trying again.",
  validation: "the sheet values did not pass validation. Review the plan and try again.",
  price_unavailable: "a current market price is unavailable. Try again when prices return.",
  "Intent unclear. Rephrase your request.": "the request was unclear. Rephrase it and try again.",
  "Intent service unavailable. Try again later.": "the request service is unavailable. Try again later.",
};

/** The first sheet update the exchange did not accept, while signed in; none otherwise. */
export function sheetUpdateFailure(snapshot: AppSnapshot | undefined): SheetUpdateFailure | null {
  if (!snapshot?.signedIn) return null;
  const entries = snapshot.market.sheetStatus;
  if (!Array.isArray(entries)) return null;
  for (const entry of entries as SheetStatusEntry[]) {
    if (typeof entry !== "object" || entry === null) continue;
    const status = typeof entry.status === "string" ? entry.status : "";
    const word = status.trim().toLowerCase();
    if (word === "accepted" || word === "unchanged") continue;
    const symbol = typeof entry.symbol === "string" && entry.symbol ? entry.symbol : null;
    const subject = symbol ? `${shortName(symbol)} sheet update` : "Sheet update";
    const reason = REJECTION_REASONS[status.trim()] ?? "review the plan and try again.";
    return {
      identity: JSON.stringify([snapshot.accountId, entry.updateId ?? null, symbol, status]),
      text: `${subject} was rejected: ${reason}`,
    };
  }
  return null;
}

/** The tradable symbols of a catalog list. */
export function symbolsOf(assets: readonly CatalogAsset[]): string[] {
  return assets.map((asset) => asset.symbol);
}
