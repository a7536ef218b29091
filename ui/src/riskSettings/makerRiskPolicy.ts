// The app's own maker risk policy as its settings screen edits it: the record, the edits that
// keep its parts together (an asset removed takes its constraints and activity limits with it),
// the checks before a review in the order the user meets them, and the number forms of the
// monitoring state.

import type { AssetRiskLimits, QuoteAssetConstraint, RiskPolicy, ActivityScopeLimits } from "../model/limits";

export type { AssetRiskLimits, QuoteAssetConstraint, RiskPolicy, ActivityScopeLimits };

export const HORIZON_NAMES = ["1m", "5m", "15m", "1h", "4h", "1d"] as const;
export const HORIZON_SECONDS = [60, 300, 900, 3_600, 14_400, 86_400] as const;
export const FILL_WINDOW_NAMES = ["1 min", "5 min", "1 hour", "1 day"] as const;
const MAX_SAFE = Number.MAX_SAFE_INTEGER;
const YEAR_S = 31_536_000;

export const UNAVAILABLE = "Maker risk settings are unavailable.";
export const BAD_TOTAL = "Total volatility sensitivity must be a positive USD amount per vol point.";
export const NEED_TOTAL = "Add asset limits and a total volatility sensitivity limit before enabling monitoring.";
export const ACTIVITY_ASSET = "Maker activity limits need a configured asset.";
export const BAD_DAILY_LOSS = "Daily loss limits need nonnegative USD amounts with up to six decimals. Empty means off.";
export const DAILY_LOSS_TOO_LARGE = "Daily loss limit is too large.";
export const BAD_FILL_COUNTS = "Fill-count limits need nonnegative whole fills. Empty means off.";
export const CONSTRAINTS_NEED_MONITORING = "Enable cap monitoring before quote constraints.";
export const BAD_CONSTRAINTS =
  "Use configured assets, minimum edge from 0 to 0.999, and size taper start from 0 to 50 percent.";

const DAILY_LOSS = /^\d+(?:\.\d{1,6})?$/;

const positiveCap = (value: number | null | undefined) =>
  typeof value === "number" && Number.isFinite(value) && value > 0 && value <= MAX_SAFE;
const wholeCount = (value: number | null | undefined) =>
  typeof value === "number" && Number.isSafeInteger(value) && value >= 0;

function micros(text: string): bigint {
  const [whole, fraction = ""] = text.split(".");
  return BigInt(whole) * 1_000_000n + BigInt(fraction.padEnd(6, "0"));
}

function checkScope(scope: ActivityScopeLimits | null | undefined): string | null {
  if (!scope) return null;
  const loss = scope.dailyLossLimitUsd;
  if (loss !== null && loss !== undefined) {
    if (loss.length > 24 || !DAILY_LOSS.test(loss)) return BAD_DAILY_LOSS;
    if (micros(loss) > BigInt(MAX_SAFE)) return DAILY_LOSS_TOO_LARGE;
  }
  const counts = scope.fillCountLimits;
  if (counts !== null && counts !== undefined) {
    if (counts.length !== 4 || !counts.every((count) => count === null || wholeCount(count))) return BAD_FILL_COUNTS;
  }
  return null;
}

/** Six floors above 0 and at most 10 whose total variance never falls from one horizon to the next. */
export function floorCurveValid(curve: readonly (number | null)[]): boolean {
  if (curve.length !== 6) return false;
  let previous = -Infinity;
  for (const [at, vol] of curve.entries()) {
    if (typeof vol !== "number" || !Number.isFinite(vol) || vol <= 0 || vol > 10) return false;
    const variance = (vol * vol * HORIZON_SECONDS[at]) / YEAR_S;
    if (variance < previous) return false;
    previous = variance;
  }
  return true;
}

/** The first rule the draft breaks, as the sentence the user sees; null when it may be reviewed. */
export function checkPolicy(policy: RiskPolicy | null | undefined): string | null {
  if (!policy) return UNAVAILABLE;
  const total = policy.totalVega01Usd;
  if (total !== null && total !== undefined && !positiveCap(total)) return BAD_TOTAL;
  const symbols = Object.keys(policy.assets);
  if (policy.enabled && (total === null || total === undefined || symbols.length === 0)) return NEED_TOTAL;
  const activity = policy.activityLimits;
  if (activity) {
    const activityAssets = Object.keys(activity.assets ?? {});
    if (activityAssets.some((symbol) => !policy.assets[symbol])) return ACTIVITY_ASSET;
    for (const scope of [activity.total, ...activityAssets.map((symbol) => activity.assets?.[symbol])]) {
      const problem = checkScope(scope);
      if (problem) return problem;
    }
  }
  const profile = policy.quoteProfile;
  if (profile) {
    if (profile.enabled && !policy.enabled) return CONSTRAINTS_NEED_MONITORING;
    for (const [symbol, constraint] of Object.entries(profile.assets ?? {})) {
      const edge = constraint.minEdge;
      const taper = constraint.sizeTaperStartPct;
      const edgeOk = edge === null || edge === undefined || (Number.isFinite(edge) && edge >= 0 && edge <= 0.999);
      const taperOk = taper === null || taper === undefined || (Number.isFinite(taper) && taper >= 0 && taper <= 50);
      if (!policy.assets[symbol] || !edgeOk || !taperOk) return BAD_CONSTRAINTS;
    }
  }
  for (const symbol of symbols) {
    const limits = policy.assets[symbol];
    if (!positiveCap(limits.deltaUsd) || !positiveCap(limits.vega01Usd)) {
      return `${symbol}: delta and volatility sensitivity limits must be positive.`;
    }
    const quantities = [...limits.maxSizes, ...limits.filledPerHour];
    if (quantities.length !== 12 || !quantities.every(wholeCount)) {
      return `${symbol}: quantities must be nonnegative whole contracts.`;
    }
    if (limits.floorVol && !floorCurveValid(limits.floorVol)) {
      return `${symbol}: use six positive floor volatilities up to 10 with nondecreasing total variance.`;
    }
  }
  return null;
}

// ---- Edits ----

export function newAssetLimits(): AssetRiskLimits {
  return { deltaUsd: 0, vega01Usd: 0, maxSizes: [0, 0, 0, 0, 0, 0], filledPerHour: [0, 0, 0, 0, 0, 0], floorVol: null };
}

export function withAsset(policy: RiskPolicy, symbol: string): RiskPolicy {
  if (policy.assets[symbol]) return policy;
  return { ...policy, assets: { ...policy.assets, [symbol]: newAssetLimits() } };
}

/** The asset's limits go, and with them its quote constraint and its activity limits. */
export function withoutAsset(policy: RiskPolicy, symbol: string): RiskPolicy {
  const assets = { ...policy.assets };
  delete assets[symbol];
  const next: RiskPolicy = { ...policy, assets };
  if (policy.quoteProfile) {
    const constraints = { ...policy.quoteProfile.assets };
    delete constraints[symbol];
    next.quoteProfile = { ...policy.quoteProfile, assets: constraints };
  }
  if (policy.activityLimits) {
    const activity = { ...(policy.activityLimits.assets ?? {}) };
    delete activity[symbol];
    next.activityLimits = { ...policy.activityLimits, assets: activity };
  }
  return next;
}

export function withAssetLimits(policy: RiskPolicy, symbol: string, change: Partial<AssetRiskLimits>): RiskPolicy {
  const current = policy.assets[symbol];
  if (!current) return policy;
  return { ...policy, assets: { ...policy.assets, [symbol]: { ...current, ...change } } };
}

/** One value of a six-entry list of the asset; a floor typed into a missing curve starts one of zeros. */
export function withAssetPoint(
  policy: RiskPolicy,
  symbol: string,
  list: "maxSizes" | "filledPerHour" | "floorVol",
  at: number,
  value: number | null,
): RiskPolicy {
  const current = policy.assets[symbol];
  if (!current) return policy;
  const values = [...(current[list] ?? [0, 0, 0, 0, 0, 0])];
  values[at] = value;
  return withAssetLimits(policy, symbol, { [list]: values });
}

/** The activity limits of the total (symbol null) or of one asset, changed; the version becomes 3. */
export function withActivity(policy: RiskPolicy, symbol: string | null, change: Partial<ActivityScopeLimits>): RiskPolicy {
  const limits = policy.activityLimits ?? {};
  const blank: ActivityScopeLimits = { dailyLossLimitUsd: null, fillCountLimits: [null, null, null, null] };
  if (symbol === null) {
    return { ...policy, schemaVersion: 3, activityLimits: { ...limits, total: { ...blank, ...limits.total, ...change } } };
  }
  const assets = limits.assets ?? {};
  return {
    ...policy,
    schemaVersion: 3,
    activityLimits: {
      ...limits,
      total: limits.total ?? blank,
      assets: { ...assets, [symbol]: { ...blank, ...assets[symbol], ...change } },
    },
  };
}

export function withConstraint(policy: RiskPolicy, symbol: string, change: Partial<QuoteAssetConstraint>): RiskPolicy {
  const profile = policy.quoteProfile ?? { enabled: false, assets: {} };
  const current = profile.assets[symbol] ?? { minEdge: null, sizeTaperStartPct: 50 };
  return { ...policy, quoteProfile: { ...profile, assets: { ...profile.assets, [symbol]: { ...current, ...change } } } };
}

// ---- Texts ----

export function curveText(curve: readonly (number | null)[] | null | undefined): string {
  return curve ? curve.map((value) => String(value ?? "")).join(" / ") : "Not set";
}

function scopeSummary(scope: ActivityScopeLimits | null | undefined): string {
  const loss = scope?.dailyLossLimitUsd;
  const counts = scope?.fillCountLimits ?? [null, null, null, null];
  const fills = FILL_WINDOW_NAMES.map((name, at) => `${name}: ${counts[at] ?? "Off"}`).join(" / ");
  return `daily maker loss ${loss ? `$${loss}` : "Off"}; max fills ${fills}`;
}

/** The lines of the review's policy summary: activity limits, then sizes per listed asset. */
export function policySummary(policy: RiskPolicy, listed: readonly string[]): string[] {
  const lines: string[] = [];
  const activity = policy.activityLimits;
  if (activity) {
    lines.push(`Total: ${scopeSummary(activity.total)}`);
    for (const symbol of listed) {
      if (activity.assets?.[symbol]) lines.push(`${symbol}: ${scopeSummary(activity.assets[symbol])}`);
    }
  }
  for (const symbol of listed) {
    const limits = policy.assets[symbol];
    if (!limits) continue;
    const sizes = limits.maxSizes.map((size) => size ?? 0);
    lines.push(`${symbol}: per-request horizon sizes ${sizes.join(" / ")}; shared size cap ${Math.min(...sizes)}.`);
  }
  return lines;
}

/**
 * A micro-precision USD text in cents: "$" and the (ungrouped) dollars, rounded up for used and
 * loss amounts, down for limits and remaining amounts; "Unavailable" for other text.
 */
export function activityUsd(text: string | null | undefined, up: boolean): string {
  if (typeof text !== "string" || !DAILY_LOSS.test(text)) return "Unavailable";
  const value = micros(text);
  let cents = value / 10_000n;
  if (up && value % 10_000n !== 0n) cents += 1n;
  return `$${cents / 100n}.${(cents % 100n).toString().padStart(2, "0")}`;
}

const greekFormat = new Intl.NumberFormat("en-US", { maximumFractionDigits: 6 });

/** A greek: "Unavailable" when missing, exponent form below a millionth, else en-US with six places. */
export function greekText(value: number | null | undefined): string {
  if (typeof value !== "number" || !Number.isFinite(value)) return "Unavailable";
  if (value !== 0 && Math.abs(value) < 0.000001) return value.toExponential(2);
  return greekFormat.format(value);
}

const dateTime = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });
export function localDateTime(ms: number | null | undefined): string | null {
  if (typeof ms !== "number" || !Number.isFinite(ms)) return null;
  return dateTime.format(new Date(ms));
}
