// The Make lane's records as the page reads them: the snapshot every Make action answers with (and
// the "make-snapshot" payload), its settings, subscriptions and the error a refused action gives.
import type { Json } from "../model/snapshots";

export type HandlingMode = "approveRequests" | "approveQuotes" | "automatic";
export type AssetMode = "allListed" | "selected";

export interface MakeLimits {
  maxLiveQuotes: number;
  allowedAssets: string[];
  perRfqBps: number;
  aggregateBps: number;
  /** Exact decimal text. */
  maxSize: string;
  minExpiryMs: number;
  maxExpiryMs: number;
}

export interface MakeSettings {
  mode: HandlingMode | null;
  limits: MakeLimits;
  concurrency: number;
  calculationMemoryMb: number;
}

export interface SettingsDraft {
  /** Named `draftVersion` by the actions that apply or discard it. */
  revision: number;
  settings: MakeSettings;
}

export interface SubscriptionRevision {
  id: string;
  version: number;
}

export interface GoLiveReview {
  token: string;
  configurationRevision: number;
  subscriptionVersions: SubscriptionRevision[];
  policyVersion: number;
  settings: MakeSettings;
}

export const BLOCK_KINDS = [
  "digital",
  "call_spread",
  "put_spread",
  "butterfly",
  "condor",
  "iron_condor",
  "capped_linear",
  "condition",
] as const;
export type BlockKind = (typeof BLOCK_KINDS)[number];

export interface SubscriptionFilters {
  assets: string[];
  allowCombinations: boolean;
  blockKinds: (BlockKind | string)[];
  minExpiryMs: number;
  maxExpiryMs: number;
  /** Decimal USD text. */
  maxPayoutUsd: string;
  rfqsPerSecond: number;
}

/** A staged or reviewed revision of a subscription. */
export interface SubscriptionDraft {
  assetMode?: AssetMode;
  /** Reviewed revisions only: the listed assets when it was staged. */
  catalogAtStage?: string[];
  description: string;
  filters: SubscriptionFilters;
  modeOverride: HandlingMode | null;
}

/** What "stageSubscription" sends as its draft. */
export interface StagedSubscriptionDraft {
  assetMode: AssetMode;
  description: string;
  modeOverride: HandlingMode | null;
  filters: SubscriptionFilters;
}

export type RemoteState = "unpublished" | "pending" | "confirmed" | "uncertain" | "disabled";

export interface SubscriptionView {
  creationAssetMode?: AssetMode;
  draftRevision: number | null;
  id: string;
  serverId?: string | null;
  /** The draft revision last applied; 0 before the first apply. */
  version: number;
  reviewed: SubscriptionDraft | null;
  draft: SubscriptionDraft | null;
  desiredEnabled: boolean;
  archived: boolean;
  remoteState: RemoteState | string;
}

export interface MakeFeatures {
  subscriptionReview: boolean;
  subscriptionDescribe: boolean;
  subscriptionTransport: boolean;
  policy: boolean;
  pricing: boolean;
  publication: boolean;
  recovery: boolean;
}

export interface ReadinessCheck {
  id: string;
  label: string;
  ready: boolean;
  blocking: boolean;
  detail: string;
}

export interface MakeAsset {
  context: { asset: string; source: string; settlement: string };
  tickSize: string | null;
}

export interface PolicyRevision {
  version: number;
  json: string;
}

/** The complete Make lane state, `contractVersion` 1. */
export interface MakeSnapshot {
  quoteCapacity: {
    pendingLimit: number | null;
    serverLimit: number | null;
    serverLive: number | null;
    syncStatus: string;
    used: number;
    limit: number;
    serverCap: number | null;
    waiting: number;
  };
  serverAsOf: number | null;
  serverNow: number | null;
  exposure: {
    available: boolean;
    reason: string;
    totalBalanceUsd: string | null;
    aggregateExposureUsd: string | null;
    perRfqLimitUsd: string | null;
    aggregateLimitUsd: string | null;
    [key: string]: Json;
  };
  settingsDraft: SettingsDraft | null;
  goLiveReview: GoLiveReview | null;
  contractVersion: number;
  accountId: string;
  flavor: "real" | "mock" | "devFake" | string;
  revision: number;
  configurationRevision: number;
  features: MakeFeatures;
  readiness: { canGoLive: boolean; checks: ReadinessCheck[]; blockers: string[] };
  assets: MakeAsset[];
  subscriptions: SubscriptionView[];
  inbox: InboxItem[];
  policy: {
    available: boolean;
    active: PolicyRevision | null;
    draft: PolicyRevision | null;
    validationErrors: string[];
    diff: string[];
    recalibrationBoundsJson: string | null;
  };
  /** The saved settings. */
  settings: MakeSettings;
  operations: Json[];
  pool: { configuredCapacity: number; effectiveCapacity: number; active: number };
  calculation: {
    memoryMb: number;
    sandboxReady: boolean;
    checkStatus: string;
    checkReason: string | null;
    [key: string]: Json;
  };
  cliAvailability: { kind: "claude" | "codex"; enabled: boolean; reason: string | null }[];
  reconciliation: { status: string; explicitResumeRequired: boolean };
  paused: boolean;
  corruptStore: boolean;
  notice: string | null;
}

export type MakeErrorCode =
  | "signedOut"
  | "accountChanged"
  | "staleRevision"
  | "corruptStore"
  | "storageUnavailable"
  | "invalidInput"
  | "notFound"
  | "capacity"
  | "conflictingOffer"
  | "liveQuoteLimit"
  | "choiceRequired"
  | "unavailable";

/** The rejection of "make_action". */
export interface MakeError {
  code: MakeErrorCode | string;
  message: string;
}

/** One Make action: `action` first, then `expectedRevision` (all but "snapshot"), then its own keys. */
export type MakeInput =
  | { action: "snapshot" }
  | { action: "reset"; expectedRevision: number }
  | { action: "stageSubscription"; expectedRevision: number; id: string | null; draft: StagedSubscriptionDraft }
  | { action: "applySubscription"; expectedRevision: number; id: string; draftVersion: number }
  | { action: "disableSubscription"; expectedRevision: number; id: string; subscriptionVersion: number }
  | { action: "archiveSubscription"; expectedRevision: number; id: string }
  | { action: "describeSubscription"; expectedRevision: number; id: string | null; text: string }
  | { action: "chooseSubscription"; expectedRevision: number; rfqId: string; subscriptionId: string }
  | { action: "approveRequest"; expectedRevision: number; rfqId: string; requestToken: string }
  | { action: "stageQuote"; expectedRevision: number; rfqId: string; requestToken: string }
  | { action: "reviewQuote"; expectedRevision: number; rfqId: string; draftRevision: number }
  | { action: "approveQuote"; expectedRevision: number; rfqId: string; reviewToken: string }
  | { action: "decline"; expectedRevision: number; rfqId: string }
  | { action: "withdraw"; expectedRevision: number; rfqId: string; quoteVersion: number }
  | { action: "validatePolicy"; expectedRevision: number; json: string }
  | { action: "stagePolicy"; expectedRevision: number; json: string }
  | { action: "applyPolicy"; expectedRevision: number; draftVersion: number }
  | { action: "describePolicy"; expectedRevision: number; text: string }
  | { action: "setRecalibrationBounds"; expectedRevision: number; json: string }
  | { action: "stageSettings"; expectedRevision: number; settings: MakeSettings }
  | { action: "discardSettings"; expectedRevision: number; draftVersion: number }
  | { action: "discardSubscriptionDraft"; expectedRevision: number; id: string; draftVersion: number }
  | { action: "applySettings"; expectedRevision: number; draftVersion: number }
  | { action: "setGlobalMode"; expectedRevision: number; mode: HandlingMode }
  | { action: "setSubscriptionOverride"; expectedRevision: number; id: string; mode: HandlingMode | null }
  | { action: "setLimits"; expectedRevision: number; limits: MakeLimits }
  | { action: "setConcurrency"; expectedRevision: number; capacity: number }
  | { action: "setCalculationBudget"; expectedRevision: number; memoryMb: number }
  | { action: "prepareCalculation"; expectedRevision: number }
  | { action: "reviewConfiguration"; expectedRevision: number }
  | { action: "reviewGoLive"; expectedRevision: number }
  | { action: "goLive"; expectedRevision: number; reviewToken: string }
  | { action: "resume"; expectedRevision: number };

export type MakeAction = MakeInput["action"];

/** The one argument of "make_action". */
export interface MakeRequest {
  accountId: string;
  input: MakeInput;
}

/** Whether a value is a Make snapshot of the contract this page reads. */
export function isMakeSnapshot(value: unknown): value is MakeSnapshot {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const { accountId, contractVersion, revision } = value as Record<string, unknown>;
  return typeof accountId === "string" && contractVersion === 1 && typeof revision === "number";
}

export type InboxStatus =
  | "received"
  | "needsChoice"
  | "awaitingRequestApproval"
  | "awaitingQuoteApproval"
  | "pricing"
  | "live"
  | "declined"
  | "closed"
  | "restored";

/** A quote's price band on one asset, in the exchange's own texts. */
export interface QuoteBand {
  asset: string;
  ref_price: string;
  max_move_bps: string;
}

/** A priced quote draft; two drafts are the same when every one of these keys is equal. */
export interface QuoteDraft {
  revision: number;
  termsHash: string;
  /** Exact decimal USD text. */
  premiumUsd: string;
  validUntil: number;
  bands: QuoteBand[];
}

/** The maker risk of one exact draft, its ten amounts as exact signed decimal USD texts. */
export interface QuoteRisk {
  version: number;
  asOf: number;
  balanceUsd: string;
  collateralUsd: string;
  makerFeeUsd: string;
  netPremiumUsd: string;
  reservationUsd: string;
  perRfqLimitUsd: string;
  perRfqHeadroomUsd: string;
  aggregateExposureAfterUsd: string;
  aggregateLimitUsd: string;
  aggregateHeadroomUsd: string;
  reducingExistingExposure: boolean;
}

/** The review of one exact draft, whose `token` an approval sends. */
export interface QuoteReviewRecord {
  token: string;
  rfqId: string;
  requestToken: string;
  configurationRevision: number;
  draft: QuoteDraft;
  risk?: QuoteRisk | null;
}

/** A quote published on the exchange. */
export interface PublishedQuote {
  quoteId: string;
  version: number;
  status: string;
  premiumUsd: string;
  validUntil: number;
  bands: QuoteBand[];
  acceptedPending?: boolean;
  publishedAt?: number | null;
}

/** The exchange's routed offer; `side` is the taker's. */
export interface RoutedOffer {
  rfq_id: string;
  side: "buy" | "sell";
  window_ends_at: number;
  taker_tier?: string;
  contract: {
    structure: {
      version?: string;
      expiry: number;
      size: string;
      assets: { asset: string; source: string; settlement: string }[];
      payoff: { sum: ({ kind: string } & { [key: string]: Json })[] };
    };
    computed: { bound_kind: string; max_payout_usd: string; [key: string]: Json };
  };
}

/** One RFQ of the local inbox. */
export interface InboxItem {
  rfqId: string;
  status: InboxStatus | string;
  mode: HandlingMode | null;
  modeChoiceRequired: boolean;
  requestToken: string | null;
  reason: string | null;
  matchingSubscriptionIds: string[];
  selectedSubscriptionId: string | null;
  offer: RoutedOffer;
  draftQuote: QuoteDraft | null;
  quoteReview: QuoteReviewRecord | null;
  quote: PublishedQuote | null;
  seenCount?: number;
}
