// One account whose sheet lane is live within every limit: each test changes the one thing it is
// about.
import type { ExchangeRiskView, MakerLossView } from "../model/limits";
import type { AppSnapshot, WorkflowSnapshot } from "../model/snapshots";
import { appSnapshot, CATALOG } from "./fixtures";
import type { RiskInputs } from "../risk/riskModel";

export const ACCOUNT = "acct-1";
export const TRADABLE = CATALOG.map((asset) => asset.symbol);

const SIX_HORIZONS = ["60", "300", "900", "3600", "14400", "86400"];

export function liveSnapshot(): AppSnapshot {
  return appSnapshot(
    { signedIn: true, accountId: ACCOUNT, revision: 10 },
    {
      connection: "connected",
      connectionHealthy: true,
      catalogAssets: CATALOG,
      feedStatus: TRADABLE.map((symbol) => ({ symbol, status: "live" })),
      sheets: [{ symbol: "BTCUSDT", vol: [0.5, 0.5, 0.5, 0.5, 0.5, 0.5], edge: 0.02, size: 5 }],
      sheetWithdrawals: {},
      exchangeMakerRiskCapability: { available: true, read_allowed: true, write_allowed: true },
      makerRisk: {
        enabled: true,
        available: true,
        reason: null,
        totalActivity: {
          available: true,
          reached: false,
          dailyLoss: { usedUsd: "10", limitUsd: "100", remainingUsd: "90", resetsAtMs: 1_800_000_000_000 },
          fillCounts: [{ windowS: 60, used: 1, limit: 10, remaining: 9, resetsAtMs: null }],
        },
        assets: {
          BTCUSDT: {
            paused: false,
            reason: null,
            activity: { available: true, reached: false, fillCounts: [{ windowS: 300, used: 2, limit: 20, remaining: 18 }] },
          },
        },
      },
    },
  );
}

export function liveWorkflow(): WorkflowSnapshot {
  return {
    revision: 4,
    error: null,
    needsInitialLimits: false,
    limits: { allowedAssetMode: "selected", allowedAssets: ["BTCUSDT", "ETHUSDT"], maxSizes: { BTCUSDT: 5, ETHUSDT: 3 } },
    makerRisk: {
      enabled: true,
      activityLimits: { total: { dailyLossLimitUsd: "100", fillCountLimits: [10, null, null, null] } },
    },
  };
}

export function liveExchangeRisk(): ExchangeRiskView {
  return {
    accountId: ACCOUNT,
    readState: "ready",
    writeAllowed: true,
    stale: false,
    lastWrite: null,
    unresolved: false,
    settings: {
      policy_version: 3,
      policy: {
        schema_version: "lane-a-maker-risk-v1",
        scope: "lane_a_maker",
        default_asset_action: "deny",
        rolling_window_s: 3_600,
        account_gross_fill_limit: 100,
        assets: {
          BTCUSDT: Object.fromEntries(SIX_HORIZONS.map((h) => [h, { above: 10, below: 10, gross_fill_limit: null }])),
        },
      },
      utilization: {
        enforcement: "enforced",
        coverage: { status: "complete" },
        rolling_window_s: 3_600,
        account: { limit: 100, filled_quantity: 5, remaining_quantity: 95 },
        buckets: [{ asset: "BTCUSDT", horizon_s: 60, quota: { limit: 50, filled_quantity: 5, remaining_quantity: 45 } }],
      },
    },
  };
}

export function liveLossView(): MakerLossView {
  return {
    current: true,
    review: null,
    message: null,
    capability: { available: true, read_allowed: true, write_allowed: true, supported_controls: ["L1", "L3", "T1"] },
    settings: {
      policy_version: 2,
      policy: {
        schema_version: "maker-loss-v1",
        scope: "maker_activity_both_lanes",
        controls: [
          { control: "L1", metric: "daily_loss", scope: { kind: "account" }, limit: 50_000_000, breach_action: "latch" },
        ],
      },
      utilization: {
        enforcement: "enforced",
        latches: [],
        controls: [
          {
            control: "L1",
            metric: "daily_loss",
            unit: "micro_usd",
            scope: { kind: "account" },
            used: 1_000_000,
            limit: 50_000_000,
            remaining: 49_000_000,
            status: "enforced",
            breached: false,
          },
        ],
      },
    },
  };
}

export function liveInputs(): RiskInputs {
  return {
    snapshot: liveSnapshot(),
    workflow: liveWorkflow(),
    tradable: TRADABLE,
    exchangeRisk: liveExchangeRisk(),
    loss: { accountId: ACCOUNT, view: liveLossView(), error: null },
  };
}

/** What the native side answers while the exchange offers no loss limits to the account. */
export const LOSS_NOT_OFFERED: MakerLossView = {
  current: false,
  capability: null,
  settings: null,
  review: null,
  message: "Not available yet",
};
