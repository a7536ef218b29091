// The records of the maker's limits as the page reads them: the app's own risk monitor in the
// exchange snapshot, the maker risk settings of the agent workflow, the exchange's size and fill
// limits, the exchange's loss and activity limits, and the saved asset settings. The exchange's
// own records keep its snake_case names.
import type { MakeSettings, MakeSnapshot } from "../make/types";
import type { AgentSnapshot, HardLimits, Json } from "./snapshots";

// ---- The app's maker-risk monitor (`market.makerRisk`) ----

export interface MonitorDailyLoss {
  usedUsd?: string | null;
  limitUsd?: string | null;
  remainingUsd?: string | null;
  resetsAtMs?: number | null;
}

export interface MonitorFillCount {
  windowS: number;
  used?: number | null;
  limit?: number | null;
  remaining?: number | null;
  resetsAtMs?: number | null;
}

export interface MonitorActivity {
  available?: boolean;
  reached?: boolean;
  reason?: string | null;
  dailyLoss?: MonitorDailyLoss | null;
  fillCounts?: MonitorFillCount[] | null;
}

export interface MonitorAsset {
  paused?: boolean;
  reason?: string | null;
  activity?: MonitorActivity | null;
  [key: string]: unknown;
}

export interface MakerRiskMonitor {
  enabled?: boolean;
  available?: boolean;
  reason?: string | null;
  totalActivity?: MonitorActivity | null;
  assets?: Record<string, MonitorAsset> | null;
  [key: string]: unknown;
}

/** The `maker_risk` block of the catalog's capabilities. */
export interface ExchangeRiskCapability {
  available?: boolean;
  read_allowed?: boolean;
  write_allowed?: boolean;
}

// ---- The workflow's maker risk policy (`workflow.makerRisk`) ----

export interface ActivityScopeLimits {
  dailyLossLimitUsd?: string | null;
  /** Four entries, for 60, 300, 3,600 and 86,400 seconds; null is no limit. */
  fillCountLimits?: (number | null)[] | null;
}

/** One asset's limits in the maker risk policy; the six-entry lists are in horizon order. */
export interface MakerRiskAssetLimits {
  deltaUsd: number;
  vega01Usd: number;
  maxSizes: number[];
  filledPerHour: number[];
  /** The saved human floor, or none. */
  floorVol?: number[] | null;
}

export interface MakerRiskPolicy {
  schemaVersion?: number;
  enabled?: boolean;
  totalVega01Usd?: number | null;
  assets?: Record<string, MakerRiskAssetLimits>;
  /** The basis of recommended limits. */
  presetBasis?: { equityUsd: string; asOfMs: number } | null;
  activityLimits?: { total?: ActivityScopeLimits | null; assets?: Record<string, ActivityScopeLimits> | null } | null;
  [key: string]: unknown;
}

// ---- The exchange's size and fill limits ("get_exchange_maker_risk") ----

export interface ExchangeRiskBucketLimits {
  above: number;
  below: number;
  gross_fill_limit: number | null;
}

/** The exchange limit policy "lane-a-maker-risk-v1". */
export interface ExchangeRiskPolicy {
  schema_version: "lane-a-maker-risk-v1";
  scope: "lane_a_maker";
  default_asset_action: "deny";
  rolling_window_s: number;
  account_gross_fill_limit: number | null;
  /** Asset → horizon in seconds ("60" … "86400") → limits. */
  assets: Record<string, Record<string, ExchangeRiskBucketLimits>>;
}

export interface Quota {
  limit?: number | null;
  filled_quantity?: number | null;
  remaining_quantity?: number | null;
}

export interface UsageBucket {
  asset: string;
  horizon_s: number;
  above?: number;
  below?: number;
  quota?: Quota | null;
}

export interface ExchangeRiskUtilization {
  as_of?: number;
  policy_version?: number;
  enforcement?: "unset" | "enforced" | "blocked" | string;
  reason?: { code?: string; detail?: string; rule?: string } | null;
  rolling_window_s?: number | null;
  coverage?: { status?: "not_applicable" | "complete" | "unknown" | string } | null;
  account?: Quota | null;
  buckets?: UsageBucket[] | null;
}

export interface ExchangeRiskSettings {
  policy_version: number;
  policy: ExchangeRiskPolicy | null;
  updated_at?: number | null;
  utilization?: ExchangeRiskUtilization | null;
}

export type ExchangeRiskReadState = "ready" | "notAvailableYet" | "readFailed";
export type ExchangeRiskWrite = "saved" | "conflict" | "refused" | "unknown" | "observedUnknown" | "notAvailableYet";

/** The answer of "get_exchange_maker_risk" and "save_exchange_maker_risk". */
export interface ExchangeRiskView {
  accountId: string;
  readState: ExchangeRiskReadState | string;
  writeAllowed: boolean;
  stale: boolean;
  settings: ExchangeRiskSettings | null;
  lastWrite: ExchangeRiskWrite | string | null;
  unresolved: boolean;
}

// ---- The exchange's loss and activity limits ("maker_loss_action") ----

export interface LossScope {
  kind: "account" | "asset" | "bucket" | string;
  asset?: string | null;
  lane?: "lane_a" | "lane_b" | string | null;
  entry_horizon?: number | "custom_gt_1d" | null;
  side?: "above" | "below" | "maker_buy" | "maker_sell" | null;
}

export interface LossPolicyControl {
  control: string;
  metric: string;
  scope: LossScope;
  limit: number | null;
  breach_action: "latch" | "refuse";
  window_s?: number;
  model_version?: string;
  resume_mode?: "device";
}

/** A maker loss policy "maker-loss-v1". */
export interface LossPolicy {
  schema_version: "maker-loss-v1";
  scope: "maker_activity_both_lanes";
  controls: LossPolicyControl[];
}

export interface LossControlUsage {
  control: string;
  metric: string;
  scope?: LossScope | null;
  unit?: "micro_usd" | string | null;
  used?: number | null;
  limit?: number | null;
  remaining?: number | null;
  status?: "enforced" | string | null;
  breached?: boolean;
  reason?: string | null;
  resets_at?: number | null;
  window_s?: number | null;
}

export interface LossLatch {
  scope?: LossScope | null;
  reason?: string | null;
  can_resume?: boolean;
  incident_id?: string;
}

export interface LossUtilization {
  enforcement?: "enforced" | "blocked" | "fault" | "unavailable" | string;
  reason?: Json;
  latches?: LossLatch[] | null;
  controls?: LossControlUsage[] | null;
  drawdown_epochs?: { scope: LossScope; epoch: number }[] | null;
  as_of?: number | null;
}

export interface LossCapability {
  available?: boolean;
  read_allowed?: boolean;
  write_allowed?: boolean;
  resume_allowed?: boolean;
  reset_allowed?: boolean;
  supported_controls?: string[] | null;
  supported_scope_shapes?: string[] | null;
  breaker_model_versions?: string[] | null;
  /** The entry horizons the exchange accepts, in seconds. */
  horizon_ceiling_s?: number[] | null;
  custom_long_horizon?: string | null;
  rolling_window_choices_s?: number[] | null;
  spot_window_choices_s?: number[] | null;
}

export interface LossSettingsRecord {
  policy: LossPolicy | null;
  policy_version?: number;
  utilization?: LossUtilization | null;
}

export interface LossReview {
  token: string;
  operation: "settings" | "resume" | "reset" | string;
  request: Json;
}

/** The answer of "maker_loss_action". */
export interface MakerLossView {
  current: boolean;
  capability: LossCapability | null;
  settings: LossSettingsRecord | null;
  review: LossReview | null;
  message: string | null;
}

/** One step of the loss limits' review-and-confirm flow, tagged by `type`. */
export type MakerLossAction =
  | { type: "refresh" }
  | { type: "review_policy"; policy: LossPolicy | null; expected_policy_version: number }
  | { type: "review_resume"; incident_ids: string[] }
  | { type: "review_reset"; resets: { scope: LossScope; expected_epoch: number }[] }
  | { type: "confirm"; token: string }
  | { type: "cancel" };

// ---- The saved asset settings ("asset_settings_view") ----

export interface AssetSettingsEntry {
  quoteSheets: boolean;
  customQuotes: boolean;
  maxSize: string;
  preMigrationSheetCap?: string | null;
  preMigrationCustomCap?: string | null;
}

export interface SavedAssetSettings {
  schemaVersion: number;
  revision: number;
  quoteSheetsMode: "allListed" | "selected";
  assets: Record<string, AssetSettingsEntry>;
  newAssetMaxSize: string;
  newCustomAssetMaxSize: string;
  needsCapReview: string[];
  observedAssets: string[];
  delistedAssets: string[];
  migrationAcknowledged: boolean;
}

/** The answer of "asset_settings_view". */
export interface AssetSettingsView {
  accountId: string;
  preferences: SavedAssetSettings;
  /** The Make lane's snapshot (null only in fixtures of screens that do not read it). */
  make: MakeSnapshot | null;
  agent: AgentSnapshot | null;
  catalog: string[];
  withdrawnByYou: string[];
}

/** One cap increase the user confirms before saving. */
export interface AssetWidening {
  asset: string;
  lane: "Quote sheets" | "Custom quotes" | string;
  was: string;
  willBe: string;
}

/** The answer of "review_asset_settings": an exact review bound to a single-use token. */
export interface AssetSettingsReview {
  token: string;
  accountId: string;
  draft: SavedAssetSettings;
  /** The sheet limits saving would give; `maxSizes` holds whole caps. */
  sheetLimits: HardLimits;
  /** The Make settings to stage with the review, or null when the current ones hold. */
  makeSettings: MakeSettings | null;
  configurationRevision: number;
  widenings: AssetWidening[];
  pullsSheetQuotes: string[];
  sheetChanged: boolean;
  customChanged: boolean;
}

/** The one argument of "apply_asset_settings". */
export interface ApplyAssetSettingsRequest {
  token: string;
  makeDraftVersion: number | null;
  confirmWidening: boolean;
}

// ---- The app's maker risk policy as its settings screen edits it ----

/** One asset's limits; fields stay null while a number field is empty. */
export interface AssetRiskLimits {
  deltaUsd: number | null;
  vega01Usd: number | null;
  /** Six entries, one per horizon "1m" … "1d". */
  maxSizes: (number | null)[];
  filledPerHour: (number | null)[];
  floorVol?: (number | null)[] | null;
}

export interface QuoteAssetConstraint {
  minEdge?: number | null;
  sizeTaperStartPct?: number | null;
}

/** The whole policy ("save_maker_risk", "recommend_maker_risk", `workflow.makerRisk`). */
export interface RiskPolicy {
  schemaVersion?: number;
  enabled: boolean;
  totalVega01Usd?: number | null;
  presetBasis?: { equityUsd: string; asOfMs: number } | null;
  assets: Record<string, AssetRiskLimits>;
  quoteProfile?: { enabled: boolean; assets: Record<string, QuoteAssetConstraint> } | null;
  activityLimits?: { total?: ActivityScopeLimits | null; assets?: Record<string, ActivityScopeLimits> | null } | null;
}
