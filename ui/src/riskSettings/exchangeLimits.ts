// The editor of the exchange's size and fill limits, without the screen: the draft as the fields
// hold it, the checks before a review, the policy that review sends, the sentence for each write
// outcome and the status line over the limits.
import type { ExchangeRiskPolicy, ExchangeRiskView } from "../model/limits";
import { windowName } from "../risk/riskFormat";

/** The six horizons, in seconds, as the policy keys them. */
export const HORIZONS_S = ["60", "300", "900", "3600", "14400", "86400"] as const;
export const ROLLING_WINDOWS_S = [60, 300, 3_600, 86_400] as const;
export const MAX_SIDE_SIZE = 4_294_967_295;
export const MAX_QUOTA = Number.MAX_SAFE_INTEGER;

export const NEED_ASSET = "Add an asset before enabling exchange limits.";
export const BAD_NUMBERS = "Use nonnegative whole contracts within the displayed limits.";
export const VERSION_CHANGED = "Exchange settings changed. Review again.";
export const REFRESH_FAILED = "Could not load exchange limits. Previous values are retained.";
export const SAVE_FAILED = "Could not confirm the change. Refresh current exchange values before reviewing again.";

/** One horizon's fields as typed. */
export interface BucketFields {
  above: string;
  below: string;
  gross: string;
}

/** The limits as the editor holds them; `null` is "not opted in". */
export interface ExchangeDraft {
  rollingWindowS: number;
  accountQuota: string;
  assets: Record<string, Record<string, BucketFields>>;
}

const text = (value: number | null | undefined) => (value === null || value === undefined ? "" : String(value));

export function draftFromPolicy(policy: ExchangeRiskPolicy | null | undefined): ExchangeDraft | null {
  if (!policy) return null;
  const assets: ExchangeDraft["assets"] = {};
  for (const [symbol, horizons] of Object.entries(policy.assets ?? {})) {
    assets[symbol] = {};
    for (const [horizon, limits] of Object.entries(horizons)) {
      assets[symbol][horizon] = { above: text(limits.above), below: text(limits.below), gross: text(limits.gross_fill_limit) };
    }
  }
  return { rollingWindowS: policy.rolling_window_s, accountQuota: text(policy.account_gross_fill_limit), assets };
}

/** "Use exchange limits" switched on: a new empty policy. */
export function emptyDraft(): ExchangeDraft {
  return { rollingWindowS: 3_600, accountQuota: "", assets: {} };
}

/** A listed symbol with all six horizons at zero sizes and no quota. */
export function withAsset(draft: ExchangeDraft, symbol: string): ExchangeDraft {
  if (draft.assets[symbol]) return draft;
  const horizons = Object.fromEntries(HORIZONS_S.map((h) => [h, { above: "0", below: "0", gross: "" }]));
  return { ...draft, assets: { ...draft.assets, [symbol]: horizons } };
}

export function withoutAsset(draft: ExchangeDraft, symbol: string): ExchangeDraft {
  const assets = { ...draft.assets };
  delete assets[symbol];
  return { ...draft, assets };
}

export function withBucketField(
  draft: ExchangeDraft,
  symbol: string,
  horizon: string,
  field: keyof BucketFields,
  value: string,
): ExchangeDraft {
  const horizons = draft.assets[symbol];
  if (!horizons) return draft;
  const bucket = horizons[horizon] ?? { above: "", below: "", gross: "" };
  return {
    ...draft,
    assets: { ...draft.assets, [symbol]: { ...horizons, [horizon]: { ...bucket, [field]: value } } },
  };
}

/** A whole number from 0 to `max`; `empty` for an empty field; undefined when not such a number. */
function whole(value: string, max: number, empty: number | null): number | null | undefined {
  const trimmed = value.trim();
  if (trimmed === "") return empty;
  if (!/^\d+$/.test(trimmed)) return undefined;
  const number = Number(trimmed);
  return Number.isSafeInteger(number) && number <= max ? number : undefined;
}

export type DraftCheck = { policy: ExchangeRiskPolicy | null } | { error: string };

/**
 * The policy a review sends for the draft. An empty size is 0 (that side disabled); an empty
 * quota is null (no quota). Every listed horizon of every asset must be present.
 */
export function policyFromDraft(draft: ExchangeDraft | null): DraftCheck {
  if (draft === null) return { policy: null };
  const symbols = Object.keys(draft.assets);
  if (symbols.length === 0) return { error: NEED_ASSET };
  const accountQuota = whole(draft.accountQuota, MAX_QUOTA, null);
  if (accountQuota === undefined) return { error: BAD_NUMBERS };
  const assets: ExchangeRiskPolicy["assets"] = {};
  for (const symbol of symbols) {
    assets[symbol] = {};
    for (const horizon of HORIZONS_S) {
      const bucket = draft.assets[symbol][horizon];
      if (!bucket) return { error: BAD_NUMBERS };
      const above = whole(bucket.above, MAX_SIDE_SIZE, 0);
      const below = whole(bucket.below, MAX_SIDE_SIZE, 0);
      const gross = whole(bucket.gross, MAX_QUOTA, null);
      if (above === undefined || below === undefined || gross === undefined || above === null || below === null) {
        return { error: BAD_NUMBERS };
      }
      assets[symbol][horizon] = { above, below, gross_fill_limit: gross };
    }
  }
  return {
    policy: {
      schema_version: "lane-a-maker-risk-v1",
      scope: "lane_a_maker",
      default_asset_action: "deny",
      rolling_window_s: draft.rollingWindowS,
      account_gross_fill_limit: accountQuota,
      assets,
    },
  };
}

/** The sentence after a save, by the write outcome the exchange reported. */
export function saveMessage(lastWrite: string | null | undefined): string {
  switch (lastWrite) {
    case "conflict":
      return "Exchange settings changed. Review the latest version before saving again.";
    case "observedUnknown":
      return "Write outcome unconfirmed. Current exchange values were read back; review again for any change.";
    case "unknown":
      return "Write outcome unconfirmed. Refresh current exchange values before reviewing again.";
    case "saved":
      return "Exchange settings saved. STOP is unchanged.";
    default:
      return "Exchange did not confirm the change. Read the current values before reviewing again.";
  }
}

/** A rolling window's name: "1m" … "1d", else the seconds and " s". */
export function rollingWindowName(seconds: number): string {
  const name = windowName(seconds);
  return name === `${seconds}s` ? `${seconds} s` : name;
}

/** The status line over the exchange's limits; null when there is nothing to say. */
export function exchangeRiskNotice(view: ExchangeRiskView | undefined): string | null {
  const failed = view?.readState === "readFailed";
  const settings = view?.settings;
  if (!settings) return failed ? "Could not load exchange limits; retrying." : null;
  const utilization = settings.utilization;
  let message: string | null = null;
  if (utilization?.enforcement === "blocked") {
    if (utilization.reason?.rule === "maker_risk_unavailable") {
      message = "Exchange enforcement unavailable. New maker fills blocked.";
    } else if (utilization.coverage?.status === "unknown") {
      message = "Exchange fill history unavailable. New maker fills blocked.";
    } else {
      message = "Exchange risk controls block new maker fills.";
    }
  } else if (utilization?.enforcement === "enforced" && utilization.coverage?.status === "complete") {
    const quotas = [utilization.account, ...(utilization.buckets ?? []).map((bucket) => bucket.quota)];
    if (quotas.some((quota) => quota?.limit === 0)) {
      message = "Maker fills disabled by a zero exchange quota.";
    } else if (quotas.some((quota) => typeof quota?.limit === "number" && quota.remaining_quantity === 0)) {
      const window = utilization.rolling_window_s ?? settings.policy?.rolling_window_s ?? 3_600;
      message = `Fill limit reached. Capacity returns as the ${rollingWindowName(window)} window rolls.`;
    }
  }
  if (message) return view?.stale ? `Last reported: ${message}` : message;
  return failed ? "Could not refresh exchange limits; retrying." : null;
}
