// Small asset-settings and Make records for the Markets tests.
import type { MakeSnapshot, SubscriptionView } from "../make/types";
import type { AssetSettingsEntry, AssetSettingsReview, AssetSettingsView, SavedAssetSettings } from "../model/limits";
import type { AgentSnapshot } from "../model/snapshots";

export const LISTED = ["BTCUSDT", "ETHUSDT", "SOLUSDT"];

export function entry(overrides: Partial<AssetSettingsEntry> = {}): AssetSettingsEntry {
  return {
    quoteSheets: false,
    customQuotes: false,
    maxSize: "10",
    preMigrationSheetCap: "9007199254740991",
    preMigrationCustomCap: "10",
    ...overrides,
  };
}

export function savedSettings(overrides: Partial<SavedAssetSettings> = {}): SavedAssetSettings {
  return {
    schemaVersion: 1,
    revision: 4,
    quoteSheetsMode: "selected",
    assets: { BTCUSDT: entry({ quoteSheets: true }) },
    newAssetMaxSize: "10",
    newCustomAssetMaxSize: "10",
    needsCapReview: [],
    observedAssets: [],
    delistedAssets: [],
    migrationAcknowledged: true,
    ...overrides,
  };
}

export function subscription(overrides: Partial<SubscriptionView> = {}): SubscriptionView {
  return {
    draftRevision: null,
    id: "sub-1",
    version: 3,
    reviewed: {
      description: "BTC spreads",
      filters: {
        assets: ["BTCUSDT"],
        allowCombinations: false,
        blockKinds: ["call_spread"],
        minExpiryMs: 900_000,
        maxExpiryMs: 86_400_000,
        maxPayoutUsd: "100.000000",
        rfqsPerSecond: 1,
      },
      modeOverride: null,
    },
    draft: null,
    desiredEnabled: true,
    archived: false,
    remoteState: "unpublished",
    ...overrides,
  };
}

export function makeSnapshot(overrides: Partial<MakeSnapshot> = {}): MakeSnapshot {
  return {
    quoteCapacity: {
      pendingLimit: null,
      serverLimit: null,
      serverLive: null,
      syncStatus: "localOnly",
      used: 0,
      limit: 10,
      serverCap: null,
      waiting: 0,
    },
    serverAsOf: null,
    serverNow: null,
    exposure: {
      available: false,
      reason: "Reconcile fresh maker exposure before Go live.",
      totalBalanceUsd: null,
      aggregateExposureUsd: null,
      perRfqLimitUsd: null,
      aggregateLimitUsd: null,
    },
    settingsDraft: null,
    goLiveReview: null,
    contractVersion: 1,
    accountId: "acct-1",
    flavor: "real",
    revision: 20,
    configurationRevision: 7,
    features: {
      subscriptionReview: true,
      subscriptionDescribe: true,
      subscriptionTransport: false,
      policy: true,
      pricing: false,
      publication: false,
      recovery: false,
    },
    readiness: { canGoLive: false, checks: [], blockers: [] },
    assets: [],
    subscriptions: [],
    inbox: [],
    policy: { available: true, active: null, draft: null, validationErrors: [], diff: [], recalibrationBoundsJson: null },
    settings: {
      mode: "approveRequests",
      limits: {
        maxLiveQuotes: 10,
        allowedAssets: [],
        perRfqBps: 1000,
        aggregateBps: 5000,
        maxSize: "1",
        minExpiryMs: 900_000,
        maxExpiryMs: 2_592_000_000,
      },
      concurrency: 20,
      calculationMemoryMb: 512,
    },
    operations: [],
    pool: { configuredCapacity: 20, effectiveCapacity: 0, active: 0 },
    calculation: { memoryMb: 512, sandboxReady: false, checkStatus: "notChecked", checkReason: null },
    cliAvailability: [],
    reconciliation: { status: "unavailable", explicitResumeRequired: true },
    paused: true,
    corruptStore: false,
    notice: null,
    ...overrides,
  };
}

export function assetView(overrides: Partial<AssetSettingsView> = {}): AssetSettingsView {
  const agent: AgentSnapshot = {
    workflow: { needsInitialLimits: false, limits: { allowedAssets: ["BTCUSDT"], allowedAssetMode: "selected", maxSizes: {} } },
  };
  return {
    accountId: "acct-1",
    preferences: savedSettings(),
    make: makeSnapshot(),
    agent,
    catalog: LISTED,
    withdrawnByYou: [],
    ...overrides,
  };
}

export function assetReview(draft: SavedAssetSettings, overrides: Partial<AssetSettingsReview> = {}): AssetSettingsReview {
  return {
    token: "a".repeat(64),
    accountId: "acct-1",
    draft,
    sheetLimits: { allowedAssets: ["BTCUSDT"], maxSizes: { BTCUSDT: 10 } },
    makeSettings: null,
    configurationRevision: 7,
    widenings: [],
    pullsSheetQuotes: [],
    sheetChanged: true,
    customChanged: false,
    ...overrides,
  };
}
