// The native side's snapshots as the page reads them. Only the keys the page uses are typed;
// records of areas the page does not show yet stay opaque JSON.
import type { CatalogAsset } from "../format/assets";
import type { ChatMessage, ChatTurn, ConversationInfo, Mandate } from "./chat";
import type { ExchangeRiskCapability, MakerRiskMonitor, MakerRiskPolicy } from "./limits";

/** Any JSON value. */
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export type ConnectionState = "connecting" | "connected" | "reconnecting" | "stopped";

export interface AccountFigures {
  balance?: string | null;
  lockedCollateral?: string | null;
  todayProfit?: string | null;
  allTimeProfit?: string | null;
}

export interface PriceEntry {
  symbol: string;
  price: string | number | null;
}

export interface FeedStatusEntry {
  symbol: string;
  status: "live" | "paused" | string;
}

export interface TickerReference {
  price: string | number | null;
  newestMinute: number;
}

export interface FillRow {
  id: number;
  [key: string]: unknown;
}

/** The exchange snapshot, under `market` of the application snapshot. */
export interface MarketSnapshot {
  connection?: ConnectionState | string | null;
  connectionHealthy?: boolean | null;
  notice?: string | null;
  stopRetryable?: boolean | null;
  manualReconnect?: boolean | null;
  credentialError?: "unauthorized" | "key_revoked" | null;
  account?: AccountFigures | null;
  catalogAssets?: CatalogAsset[] | null;
  prices?: PriceEntry[] | null;
  feedStatus?: FeedStatusEntry[] | null;
  priceUpdatedAt?: Record<string, number> | null;
  priceTicks?: Record<string, string> | null;
  tickerReferences?: Record<string, TickerReference> | null;
  liveSheet?: { version?: number | null; sentAt?: number | null } | null;
  sheets?: unknown;
  sheetStatus?: unknown;
  /** The state of each asset whose sheet this app was asked to withdraw. */
  sheetWithdrawals?: Record<string, { state?: string | null } | null> | null;
  /** The app's own maker-risk monitor. */
  makerRisk?: MakerRiskMonitor | null;
  exchangeMakerRiskCapability?: ExchangeRiskCapability | null;
  connectionGeneration?: number | null;
  deviceKeyId?: string | null;
  fills?: FillRow[] | null;
  custom?: {
    capability?: { available?: boolean; take_allowed?: boolean; make_allowed?: boolean } | null;
    records?: unknown;
    requests?: unknown;
    /** Custom fills and positions are being checked against the exchange. */
    reconciliationPending?: boolean | null;
  } | null;
  [key: string]: unknown;
}

export interface AccountProfile {
  id: string;
  createdAt: number;
  displayName: string | null;
  leaderboardOptIn: boolean;
  referralCode: string | null;
  referralUrl: string | null;
}

/** The application snapshot: the result of the core commands and the "exchange-snapshot" payload. */
export interface AppSnapshot {
  revision: number;
  makerTerminalRevision: number;
  mock: boolean;
  devFakeExchange: boolean;
  signedIn: boolean;
  stopped: boolean;
  credentialCleanupPending: boolean;
  signInPending: boolean;
  serverRevocationPending: boolean;
  cleanupKeyId: string | null;
  deviceName: string;
  accountId: string | null;
  accountProfile: AccountProfile | null;
  startupError: string | null;
  market: MarketSnapshot;
}

export interface HardLimits {
  allowedAssets?: string[] | null;
  allowedAssetMode?: "allListed" | "selected" | null;
  /** The whole maximum size per symbol. */
  maxSizes?: Record<string, number> | null;
  [key: string]: unknown;
}

/** The agent workflow snapshot, under `workflow` of the agent snapshot. */
export interface WorkflowSnapshot {
  needsInitialLimits?: boolean;
  limits?: HardLimits | null;
  assetReviewCount?: number;
  revision?: number;
  error?: string | null;
  makerRisk?: MakerRiskPolicy | null;
  /** The standing mandate, once a plan was applied. */
  mandate?: { version?: number; text?: string } | null;
  // The chats: the active one, the open ones, the active chat's turns and saved messages.
  conversationId?: number;
  conversations?: ConversationInfo[] | null;
  turns?: ChatTurn[] | null;
  runningConversationId?: number | null;
  mandateVersions?: Mandate[] | null;
  messages?: ChatMessage[] | null;
  /** Assets whose sheets the user withdrew; a plan quoting them re-enables them. */
  withdrawnByYou?: string[] | null;
  withdrawalRevision?: number;
  [key: string]: unknown;
}

/** The kinds of agent program. */
export type CliKind = "codex" | "claude";

export type AuthStatus = "missing" | "signedIn" | "signedOut" | "rejected" | "unknown" | "testing";
export type AuthMethod = "apiKey" | "subscription" | "unknown";
export type TestError =
  | "authentication"
  | "process"
  | "timeout"
  | "configuration"
  | "usageLimit"
  | "unexpectedOutput"
  | "cancelled";

/** One detected agent program. */
export interface DetectedCli {
  kind: CliKind;
  found: boolean;
  signedIn: boolean;
  authStatus: AuthStatus | string;
  authMethod: AuthMethod | string;
  testError?: TestError | string | null;
  testReason?: string | null;
  version: string;
  message?: string;
}

/** Whether a detected program's version is certified, and why not. */
export interface CliCertification {
  kind: CliKind;
  ready: boolean;
  reason?: string | null;
}

export type SetupStage = "signingIn" | "starting" | "asking" | "retrying" | "connected" | "failed";

/** One agent run kept for the console, oldest first in the snapshot. */
export interface ConsoleRun {
  id: number;
  trigger: string;
  startedAt: number;
  /** Absent or null while the run is open. */
  durationMs?: number | null;
  outcome?: string | null;
  text: string;
  truncated?: boolean;
}

/** The agent snapshot: the result of "get_agent" and of the agent commands that change it. */
export interface AgentSnapshot {
  configuredAgent?: CliKind | null;
  reconnectAgent?: CliKind | null;
  selected?: CliKind | null;
  needsAttention?: string | null;
  testing?: boolean;
  running?: boolean;
  paused?: boolean;
  backingOff?: boolean;
  nextRunMinutes?: number | null;
  lastResult?: string | null;
  debugOutput?: string;
  setup?: { kind?: CliKind; stage?: SetupStage | string } | null;
  clis?: DetectedCli[];
  cliCertification?: CliCertification[];
  runs?: ConsoleRun[];
  workflow?: WorkflowSnapshot | null;
  [key: string]: unknown;
}

/** The answer of "check_for_updates". */
export interface UpdateCheck {
  status: "available" | "unavailable" | "installing" | "current" | string;
  version?: string | null;
}

/** Whether a value from the native side has the application snapshot's shape. */
export function isAppSnapshot(value: unknown): value is AppSnapshot {
  if (typeof value !== "object" || value === null) return false;
  const { revision, signedIn, market } = value as Record<string, unknown>;
  return (
    typeof revision === "number" &&
    typeof signedIn === "boolean" &&
    typeof market === "object" &&
    market !== null &&
    !Array.isArray(market)
  );
}

/**
 * A snapshot replaces the held one unless the held one has a strictly greater revision. A value
 * without the snapshot's shape replaces nothing.
 */
export function mergeSnapshot(held: AppSnapshot | undefined, incoming: unknown): AppSnapshot | undefined {
  if (!isAppSnapshot(incoming)) return held;
  if (held && held.revision > incoming.revision) return held;
  return incoming;
}

/** Healthy is `connectionHealthy` when given, else whether the connection is "connected". */
export function connectionHealthy(market: MarketSnapshot | undefined): boolean {
  if (!market) return false;
  if (typeof market.connectionHealthy === "boolean") return market.connectionHealthy;
  return market.connection === "connected";
}

/** Signed in with no credential cleanup pending: the account's data may be shown. */
export function accountVisible(snapshot: AppSnapshot | undefined): boolean {
  return !!snapshot && snapshot.signedIn && !snapshot.credentialCleanupPending;
}

export const STALE_AFTER_MS = 35_000;

/**
 * A price is stale when the connection is not healthy, its feed is paused, or its feed is not live
 * and its receipt time is known and more than 35 s old.
 */
export function isPriceStale(market: MarketSnapshot | undefined, symbol: string, now: number): boolean {
  if (!connectionHealthy(market)) return true;
  const feed = market?.feedStatus?.find((entry) => entry.symbol === symbol)?.status;
  if (feed === "paused") return true;
  const received = market?.priceUpdatedAt?.[symbol];
  return feed !== "live" && typeof received === "number" && now - received > STALE_AFTER_MS;
}

export function isFeedPaused(market: MarketSnapshot | undefined, symbol: string): boolean {
  return market?.feedStatus?.find((entry) => entry.symbol === symbol)?.status === "paused";
}

export function priceOf(market: MarketSnapshot | undefined, symbol: string): string | number | null | undefined {
  return market?.prices?.find((entry) => entry.symbol === symbol)?.price;
}

/** Whether the exchange's catalog has arrived. */
export function catalogKnownIn(market: MarketSnapshot | undefined): boolean {
  return Array.isArray(market?.catalogAssets);
}

/** Whether the market shows this account's sheet: a live sheet, sheet rows or withdrawals. */
export function sheetActivityShown(market: MarketSnapshot | undefined): boolean {
  if (!market) return false;
  const rows = (value: unknown) => Array.isArray(value) && value.length > 0;
  const withdrawals = market.sheetWithdrawals;
  return (
    typeof market.liveSheet?.version === "number" ||
    rows(market.sheets) ||
    (!!withdrawals && Object.keys(withdrawals).length > 0)
  );
}
