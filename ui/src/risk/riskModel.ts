// Whether the sheet lane may quote, and if not the one reason that matters most, from four
// sources: the user's allowed assets and size caps, the app's own maker-risk monitor, the
// exchange's size and fill limits and the exchange's loss and activity limits. Rebuilt from the
// snapshots each time one of them changes; nothing here asks the native side anything.
import { shortName } from "../format/assets";
import { ExactDecimal } from "../format/decimal";
import type {
  AssetSettingsView,
  ExchangeRiskView,
  LossControlUsage,
  LossScope,
  MakerLossView,
  MonitorActivity,
} from "../model/limits";
import { accountVisible, connectionHealthy, type AppSnapshot, type WorkflowSnapshot } from "../model/snapshots";

export type RowState = "current" | "unknown" | "stale" | "off";
export type RowUnit = "USD" | "trades" | "contracts";

/** Where an exchange activity row applies. */
export interface RowScope {
  asset: string | null;
  lane: string | null;
  entryHorizon: number | "custom_gt_1d" | null;
  side: string | null;
}

export interface LimitRow {
  id: string;
  /** None for an account-wide row. */
  asset: string | null;
  /** Exchange activity rows only. */
  scope?: RowScope;
  label: string;
  unit: RowUnit;
  used?: string;
  limit?: string;
  remaining?: string;
  /** 0 to 1, known when used and limit are. */
  fraction?: number;
  reached?: boolean;
  state: RowState;
  resetsAtMs?: number;
  windowS?: number;
}

export type PartState = "comingSoon" | "loading" | "unknown" | "stale" | "current";

export interface SizeCap {
  asset: string;
  /** Per horizon in seconds, in horizon order. */
  horizons: { horizonS: number; above: number | null; below: number | null }[];
}

export interface ActivityPart {
  state: PartState;
  label: string;
  rows: LimitRow[];
  paused: boolean;
  enforcementUnavailable: boolean;
  /** Labels of the loss metrics the exchange does not offer yet. */
  pendingMetrics: string[];
}

export interface ExchangePart {
  state: PartState;
  label: string;
  rows: LimitRow[];
  sizeCaps: SizeCap[];
  activity: ActivityPart;
}

export interface RiskAsset {
  asset: string;
  listed: boolean;
  allowed: boolean;
  needsReview: boolean;
  /** The shared maximum size of the asset settings (decimal text). */
  sharedMaxSize?: string;
  /** The whole maximum size the sheet lane may quote. */
  sheetMaxSize?: number;
}

export type StatusState = "ready" | "paused" | "blocked" | "unconfigured";

export interface RiskStatus {
  state: StatusState;
  label: "Live" | "Paused";
  reason: string | null;
  canGoLive: boolean;
}

export interface RiskModel {
  assets: RiskAsset[];
  /** None when the limits cannot be read. */
  allowedCount: number | null;
  listedCount: number;
  monitor: { enabled: boolean; rows: LimitRow[] };
  exchange: ExchangePart;
  status: RiskStatus;
  destinations: { markets: "Markets"; risk: "Maker risk" };
}

export interface RiskInputs {
  snapshot: AppSnapshot | undefined;
  workflow: WorkflowSnapshot | null | undefined;
  /** The tradable symbols, in catalog order. */
  tradable: readonly string[];
  assetSettings?: AssetSettingsView;
  exchangeRisk?: ExchangeRiskView;
  loss?: { accountId: string; view: MakerLossView | undefined; error: string | null };
}

const DESTINATIONS = { markets: "Markets", risk: "Maker risk" } as const;

const FILL_COUNT_WINDOWS = [60, 300, 3_600, 86_400] as const;

/** Window names of the monitor's and the exchange's fill rows. */
export function windowLabel(seconds: number): string {
  const names: Record<number, string> = { 60: "1 min", 300: "5 min", 3_600: "1 hour", 86_400: "1 day" };
  return names[seconds] ?? `${seconds} sec`;
}

/** The loss metrics the summary shows, with their labels. */
const ACTIVITY_METRICS = [
  { control: "L1", metric: "daily_loss", label: "Daily loss" },
  { control: "L3", metric: "open_exposure", label: "Open exposure" },
  { control: "T1", metric: "fill_count", label: "Trade count" },
] as const;

// ---- exact figures ----

function decimalOf(value: string | number | null | undefined): ExactDecimal | undefined {
  if (value === null || value === undefined) return undefined;
  if (typeof value === "number") {
    return Number.isSafeInteger(value) && value >= 0 ? new ExactDecimal(BigInt(value)) : undefined;
  }
  return ExactDecimal.tryParse(value.trim());
}

function textOf(value: string | number | null | undefined): string | undefined {
  if (value === null || value === undefined) return undefined;
  return String(value);
}

/** Fraction 1 against a zero limit, else min(used/limit, 1); reached when used ≥ limit. */
export function usage(used: string | undefined, limit: string | undefined): { fraction?: number; reached?: boolean } {
  const u = decimalOf(used);
  const l = decimalOf(limit);
  if (!u || !l) return {};
  const reached = u.cmp(l) >= 0;
  if (l.cmp(ExactDecimal.zero) === 0) return { fraction: 1, reached };
  return { fraction: u.div(l).min(ExactDecimal.one).number(), reached };
}

function row(fields: Omit<LimitRow, "fraction" | "reached">): LimitRow {
  return { ...fields, ...usage(fields.used, fields.limit) };
}

/** Micro-USD as exact decimal USD: at most six fraction digits, trailing zeros dropped. */
function microUsd(value: number | null | undefined): string | undefined {
  if (value === null || value === undefined || !Number.isSafeInteger(value)) return undefined;
  return new ExactDecimal(BigInt(value), 1_000_000n).text(6).replace("−", "-");
}

function lowerFirst(text: string): string {
  return text.charAt(0).toLowerCase() + text.slice(1);
}

/** "BTC daily loss limit reached" for BTCUSDT; the reason alone without an asset. */
export function assetReason(asset: string | null | undefined, reason: string): string {
  return asset ? `${shortName(asset)} ${lowerFirst(reason)}` : reason;
}

// ---- the app's monitor ----

function monitorRows(
  prefix: string,
  asset: string | null,
  activity: MonitorActivity | null | undefined,
  saved: { dailyLossLimitUsd?: string | null; fillCountLimits?: (number | null)[] | null } | null | undefined,
  state: (activity: MonitorActivity | null | undefined) => RowState,
): LimitRow[] {
  const rows: LimitRow[] = [];
  const rowState = state(activity);
  const loss = activity?.dailyLoss;
  const lossLimit = textOf(loss?.limitUsd) ?? textOf(saved?.dailyLossLimitUsd);
  if (lossLimit !== undefined) {
    rows.push(
      row({
        id: `${prefix}-daily-loss`,
        asset,
        label: "Daily loss",
        unit: "USD",
        used: textOf(loss?.usedUsd),
        limit: lossLimit,
        remaining: textOf(loss?.remainingUsd),
        state: rowState,
        resetsAtMs: loss?.resetsAtMs ?? undefined,
        windowS: 86_400,
      }),
    );
  }
  const counts = activity?.fillCounts;
  if (counts && counts.length > 0) {
    for (const count of counts) {
      rows.push(
        row({
          id: `${prefix}-trades-${count.windowS}`,
          asset,
          label: `Trades / ${windowLabel(count.windowS)}`,
          unit: "trades",
          used: textOf(count.used),
          limit: textOf(count.limit),
          remaining: textOf(count.remaining),
          state: rowState,
          resetsAtMs: count.resetsAtMs ?? undefined,
          windowS: count.windowS,
        }),
      );
    }
  } else {
    (saved?.fillCountLimits ?? []).forEach((limit, i) => {
      const windowS = FILL_COUNT_WINDOWS[i];
      if (limit === null || limit === undefined || windowS === undefined) return;
      rows.push(
        row({
          id: `${prefix}-trades-${windowS}`,
          asset,
          label: `Trades / ${windowLabel(windowS)}`,
          unit: "trades",
          limit: String(limit),
          state: rowState,
          windowS,
        }),
      );
    });
  }
  return rows;
}

// ---- the exchange's loss and activity limits ----

function rowScope(scope: LossScope | null | undefined): RowScope {
  return {
    asset: scope?.asset ?? null,
    lane: scope?.lane ?? null,
    entryHorizon: scope?.entry_horizon ?? null,
    side: scope?.side ?? null,
  };
}

function activityPart(inputs: RiskInputs, tradable: ReadonlySet<string>, healthy: boolean): ActivityPart {
  const loss = inputs.loss && inputs.loss.accountId === inputs.snapshot?.accountId ? inputs.loss : undefined;
  const view = loss?.view;
  const capability = view?.capability ?? null;
  const settings = view?.settings ?? null;
  const utilization = settings?.utilization ?? null;
  const supported = capability?.supported_controls ?? [];
  const pendingMetrics = ACTIVITY_METRICS.filter((metric) => !supported.includes(metric.control)).map((metric) => metric.label);
  const enforcement = utilization?.enforcement;
  const available = capability?.available === true;
  const policyWithoutCapability = !!settings?.policy && !available;
  const enforcementUnavailable = enforcement === "unavailable" || policyWithoutCapability;
  const paused =
    enforcement === "unavailable" ||
    enforcement === "blocked" ||
    enforcement === "fault" ||
    (utilization?.latches?.length ?? 0) > 0 ||
    policyWithoutCapability;
  const part = (state: PartState, label: string, rows: LimitRow[] = []): ActivityPart => ({
    state,
    label,
    rows,
    paused,
    enforcementUnavailable,
    pendingMetrics,
  });

  // A view without a capability or settings has nothing that can be out of date: the exchange
  // simply does not offer loss limits to this account.
  const outOfDate = !view || !!loss?.error || !healthy || (!view.current && (capability !== null || settings !== null));
  if (!available) {
    if (outOfDate) return part("stale", "Exchange activity limits: waiting for current data");
    if (paused) return part("unknown", "Exchange activity limits: fills paused");
    return part("comingSoon", "Exchange limits: not active yet");
  }
  if (capability?.read_allowed !== true) return part("unknown", "Exchange activity limits: read access required");
  if (!utilization) {
    return part(loss?.error ? "unknown" : "loading", "Exchange activity limits: waiting for exchange data");
  }
  const stale = outOfDate;
  const rows: LimitRow[] = [];
  (utilization.controls ?? []).forEach((control: LossControlUsage, index) => {
    const metric = ACTIVITY_METRICS.find((each) => each.metric === control.metric && supported.includes(each.control));
    if (!metric) return;
    const scope = rowScope(control.scope);
    if (scope.asset !== null && !tradable.has(scope.asset)) return;
    const usd = control.unit === "micro_usd";
    const amount = (value: number | null | undefined) => (usd ? microUsd(value) : textOf(value));
    const measured = control.status === "enforced" && enforcement === "enforced";
    rows.push(
      row({
        id: `exchange-activity-${index}`,
        asset: scope.asset,
        scope,
        label: metric.label,
        unit: usd ? "USD" : "trades",
        used: measured ? amount(control.used) : undefined,
        limit: amount(control.limit),
        remaining: measured ? amount(control.remaining) : undefined,
        state: !measured ? "unknown" : stale ? "stale" : "current",
        resetsAtMs: control.resets_at ?? undefined,
        windowS: control.window_s ?? undefined,
      }),
    );
  });
  const label = stale
    ? "Exchange activity limits: last reported"
    : paused
      ? "Exchange activity limits: paused"
      : settings?.policy
        ? "Exchange activity limits: on"
        : "Exchange activity limits: not set";
  return part(stale ? "stale" : "current", label, rows);
}

// ---- the exchange's size and fill limits ----

function sizePart(inputs: RiskInputs, tradable: ReadonlySet<string>, healthy: boolean, activity: ActivityPart): ExchangePart {
  const capability = inputs.snapshot?.market.exchangeMakerRiskCapability ?? null;
  const part = (state: PartState, label: string, rows: LimitRow[] = [], sizeCaps: SizeCap[] = []): ExchangePart => ({
    state,
    label,
    rows,
    sizeCaps,
    activity,
  });
  if (capability?.available !== true) return part("comingSoon", "Exchange limits: not active yet");
  if (capability.read_allowed !== true) return part("unknown", "Exchange limits: read access required");
  const view = inputs.exchangeRisk;
  if (!view || view.accountId !== inputs.snapshot?.accountId) return part("loading", "Exchange limits: loading");
  const settings = view.settings;
  if (!settings) {
    return part(view.readState === "readFailed" ? "unknown" : "loading", "Exchange limits: waiting for exchange data");
  }
  const stale = view.stale || view.readState !== "ready" || !healthy;
  const utilization = settings.utilization;
  const policy = settings.policy;
  const rows: LimitRow[] = [];
  const sizeCaps: SizeCap[] = [];
  if (policy) {
    const measured = utilization?.coverage?.status === "complete" && utilization?.enforcement === "enforced";
    const state: RowState = !measured ? "unknown" : stale ? "stale" : "current";
    const windowS = utilization?.rolling_window_s ?? policy.rolling_window_s;
    const account = utilization?.account;
    rows.push(
      row({
        id: "exchange-fills-account",
        asset: null,
        label: "Gross fills",
        unit: "contracts",
        used: measured ? textOf(account?.filled_quantity) : undefined,
        limit: textOf(account?.limit ?? policy.account_gross_fill_limit),
        remaining: measured ? textOf(account?.remaining_quantity) : undefined,
        state,
        windowS,
      }),
    );
    for (const bucket of utilization?.buckets ?? []) {
      if (!tradable.has(bucket.asset)) continue;
      rows.push(
        row({
          id: `exchange-fills-${bucket.asset}-${bucket.horizon_s}`,
          asset: bucket.asset,
          label: `Gross fills · ${windowLabel(bucket.horizon_s)}`,
          unit: "contracts",
          used: measured ? textOf(bucket.quota?.filled_quantity) : undefined,
          limit: textOf(bucket.quota?.limit),
          remaining: measured ? textOf(bucket.quota?.remaining_quantity) : undefined,
          state,
          windowS,
        }),
      );
    }
    for (const [asset, horizons] of Object.entries(policy.assets ?? {})) {
      if (!tradable.has(asset)) continue;
      sizeCaps.push({
        asset,
        horizons: Object.entries(horizons)
          .map(([horizon, limits]) => ({ horizonS: Number(horizon), above: limits?.above ?? null, below: limits?.below ?? null }))
          .sort((a, b) => a.horizonS - b.horizonS),
      });
    }
  }
  const label = stale
    ? "Exchange limits: last reported"
    : utilization?.enforcement === "blocked"
      ? "Exchange limits: fills paused"
      : policy
        ? "Exchange limits: on"
        : "Exchange limits: not set";
  return part(stale ? "stale" : "current", label, rows, sizeCaps);
}

// ---- the whole model ----

function status(state: StatusState, reason: string | null, canGoLive = state === "ready"): RiskStatus {
  return { state, label: state === "ready" ? "Live" : "Paused", reason, canGoLive };
}

const SIGNED_OUT_EXCHANGE: ExchangePart = {
  state: "unknown",
  label: "Connect to see exchange limits",
  rows: [],
  sizeCaps: [],
  activity: {
    state: "unknown",
    label: "Connect to see exchange limits",
    rows: [],
    paused: false,
    enforcementUnavailable: false,
    pendingMetrics: [],
  },
};

export function buildRiskModel(inputs: RiskInputs): RiskModel {
  const { snapshot, workflow } = inputs;
  if (!snapshot || !accountVisible(snapshot) || !snapshot.accountId) {
    return {
      assets: [],
      allowedCount: null,
      listedCount: 0,
      monitor: { enabled: false, rows: [] },
      exchange: SIGNED_OUT_EXCHANGE,
      status: status("blocked", "Connect to see your limits"),
      destinations: DESTINATIONS,
    };
  }
  const market = snapshot.market;
  const healthy = connectionHealthy(market);
  const tradable = new Set(inputs.tradable);
  const limits = workflow?.limits;
  const readable = !!workflow && !!limits && workflow.needsInitialLimits !== true;

  // Assets.
  const settingsView = inputs.assetSettings?.accountId === snapshot.accountId ? inputs.assetSettings : undefined;
  const needsReview = new Set(settingsView?.preferences.needsCapReview ?? []);
  const allowedSet = new Set(limits?.allowedAssets ?? []);
  const assets: RiskAsset[] = inputs.tradable.map((asset) => ({
    asset,
    listed: true,
    allowed: readable && (limits?.allowedAssetMode === "allListed" || allowedSet.has(asset)),
    needsReview: needsReview.has(asset),
    sharedMaxSize: settingsView?.preferences.assets[asset]?.maxSize,
    sheetMaxSize: limits?.maxSizes?.[asset] ?? undefined,
  }));
  const allowed = assets.filter((asset) => asset.allowed);

  // The app's monitor.
  const monitorView = market.makerRisk;
  const monitorEnabled = workflow?.makerRisk?.enabled ?? monitorView?.enabled ?? false;
  const savedLimits = workflow?.makerRisk?.activityLimits;
  const rowState = (activity: MonitorActivity | null | undefined): RowState =>
    !monitorEnabled ? "off" : !healthy ? "stale" : activity?.available ? "current" : "unknown";
  const monitorRowsAll = [
    ...monitorRows("total", null, monitorView?.totalActivity, savedLimits?.total, rowState),
    ...inputs.tradable.flatMap((asset) =>
      monitorRows(asset, asset, monitorView?.assets?.[asset]?.activity, savedLimits?.assets?.[asset], rowState),
    ),
  ];

  // The exchange.
  const activity = activityPart(inputs, tradable, healthy);
  const exchange = sizePart(inputs, tradable, healthy, activity);

  const model = (result: RiskStatus): RiskModel => ({
    assets,
    allowedCount: readable ? allowed.length : null,
    listedCount: inputs.tradable.length,
    monitor: { enabled: monitorEnabled, rows: monitorRowsAll },
    exchange,
    status: result,
    destinations: DESTINATIONS,
  });
  return model(riskStatus());

  function riskStatus(): RiskStatus {
    if (workflow?.error) return status("blocked", "Review your asset limits");
    if (!readable) return status("unconfigured", "Save your limits in Settings, Markets to start");
    if (snapshot?.stopped) return status("paused", "STOP is active");
    if (!healthy) return status("paused", "Connection is reconnecting");
    if (allowed.length === 0) return status("blocked", "No assets allowed by your limits");

    const pausedByMonitor = allowed.find((asset) => monitorView?.assets?.[asset.asset]?.paused === true);
    if (monitorEnabled) {
      const reached = monitorRowsAll.find((each) => each.state === "current" && each.reached);
      if (reached) {
        const reason = reached.unit === "USD" ? "Daily loss limit reached" : "Trade limit reached";
        return status(pausedByMonitor ? "paused" : "blocked", assetReason(reached.asset, reason));
      }
    }
    if (pausedByMonitor) {
      const reason = monitorView?.assets?.[pausedByMonitor.asset]?.reason || "Risk limit pause needs review";
      return status("paused", assetReason(pausedByMonitor.asset, reason));
    }
    if (monitorEnabled && monitorView?.available === false) {
      return status("paused", monitorView.reason || "Waiting for risk data");
    }

    const capability = market.exchangeMakerRiskCapability;
    const exchangePolicyWithoutCapability =
      !!inputs.exchangeRisk?.settings?.policy &&
      inputs.exchangeRisk.accountId === snapshot?.accountId &&
      capability?.available !== true;
    if (activity.enforcementUnavailable || exchangePolicyWithoutCapability) {
      const sheetsExist = Array.isArray(market.sheets) && market.sheets.length > 0;
      return status(sheetsExist ? "paused" : "blocked", "Exchange limits are unavailable; new fills are blocked");
    }
    const sizeEnforcement = inputs.exchangeRisk?.settings?.utilization?.enforcement;
    if (exchange.state === "current" && sizeEnforcement === "blocked") {
      return status("paused", "Exchange risk limits block new fills");
    }
    if (exchange.rows.some((each) => each.state === "current" && each.reached)) {
      return status("blocked", "Exchange fill limit reached");
    }
    if (activity.paused) return status("paused", "Exchange activity limits block new fills");
    if (activity.rows.some((each) => each.state === "current" && each.reached)) {
      return status("blocked", "Exchange activity limit reached");
    }
    const waiting = (state: PartState) => state === "loading" || state === "unknown" || state === "stale";
    if (waiting(exchange.state) || waiting(activity.state)) {
      return status("blocked", "Waiting for current exchange limits");
    }
    const withoutFeed = allowed.find(
      (asset) => market.feedStatus?.find((entry) => entry.symbol === asset.asset)?.status !== "live",
    );
    if (withoutFeed) return status("paused", assetReason(withoutFeed.asset, "Feed is paused"));

    const sheets = Array.isArray(market.sheets) ? (market.sheets as { symbol?: unknown }[]) : [];
    const withdrawn = (asset: string) => market.sheetWithdrawals?.[asset]?.state === "confirmed";
    const live = allowed.some(
      (asset) => !withdrawn(asset.asset) && sheets.some((sheet) => sheet?.symbol === asset.asset),
    );
    if (!live) return status("paused", "No sheet yet", true);
    return status("ready", null);
  }
}
