// The page's own preferences and notice states in the web view's local storage. Storage is a
// convenience: a read that fails or finds a malformed value gives the defaults.
import { FALLBACK_CATALOG, isValidSymbol } from "../format/assets";

export const SETTINGS_KEY = "brightfold.settings.v1";
export const ASSET_SELECTION_KEY = "brightfold.asset-selection.v1";
export const AGENT_TERMS_KEY = "agent-terms-acknowledgment";
export const ASSET_ALLOW_NOTICE_PREFIX = "veltrano.asset-allow-notice.v1:";
export const DISMISSED_LISTINGS_PREFIX = "veltrano.make.dismissed-listings.v1:";
export const TAKE_QUOTE_NOTICES_PREFIX = "veltrano.take-quote-notices.v1:";

/** The flavor of every account this build signs in to. */
export const FLAVOR = "real";

function storage(): Storage | undefined {
  try {
    return typeof window === "undefined" ? undefined : window.localStorage;
  } catch {
    return undefined;
  }
}

/** The stored text, or undefined when there is none or storage cannot be read. */
export function readText(key: string): string | undefined {
  try {
    return storage()?.getItem(key) ?? undefined;
  } catch {
    return undefined;
  }
}

/** The stored JSON value, or undefined when absent, unreadable or not JSON. */
export function readJson(key: string): unknown {
  const text = readText(key);
  if (text === undefined) return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

/** Stores the text; throws when storage refuses it. */
export function writeText(key: string, text: string): void {
  const store = storage();
  if (!store) throw new Error("Page storage is unavailable");
  store.setItem(key, text);
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// ---- Settings -------------------------------------------------------------------------------

export type TimeZoneSetting = "utc" | "local";
export type Density = "compact" | "comfortable";
export type Motion = "system" | "reduce";

export interface NotificationSettings {
  enabled: boolean;
  stop: boolean;
  connection: boolean;
  agent: boolean;
  fills: boolean;
}

export interface Settings {
  schemaVersion: 1;
  timeZone: TimeZoneSetting;
  density: Density;
  motion: Motion;
  notifications: NotificationSettings;
}

export const DEFAULT_SETTINGS: Settings = {
  schemaVersion: 1,
  timeZone: "utc",
  density: "compact",
  motion: "system",
  notifications: { enabled: false, stop: true, connection: true, agent: true, fills: false },
};

const NOTIFICATION_FLAGS = ["enabled", "stop", "connection", "agent", "fills"] as const;

/** The stored settings when every field is valid, else the whole default. */
export function parseSettings(value: unknown): Settings {
  if (!isRecord(value) || value.schemaVersion !== 1) return DEFAULT_SETTINGS;
  const { timeZone, density, motion, notifications } = value;
  if (timeZone !== "utc" && timeZone !== "local") return DEFAULT_SETTINGS;
  if (density !== "compact" && density !== "comfortable") return DEFAULT_SETTINGS;
  if (motion !== "system" && motion !== "reduce") return DEFAULT_SETTINGS;
  if (!isRecord(notifications)) return DEFAULT_SETTINGS;
  if (!NOTIFICATION_FLAGS.every((flag) => typeof notifications[flag] === "boolean")) {
    return DEFAULT_SETTINGS;
  }
  const flags = Object.fromEntries(NOTIFICATION_FLAGS.map((flag) => [flag, notifications[flag]]));
  return { schemaVersion: 1, timeZone, density, motion, notifications: flags as unknown as NotificationSettings };
}

export function loadSettings(): Settings {
  return parseSettings(readJson(SETTINGS_KEY));
}

/** Throws when the settings could not be stored. */
export function saveSettings(settings: Settings): void {
  writeText(SETTINGS_KEY, JSON.stringify(settings));
}

// ---- Asset preferences ----------------------------------------------------------------------

export type AllowedAssetMode = "allListed" | "selected";

export interface AssetFlags {
  quote: boolean;
  watch: boolean;
}

export interface AssetPreferences {
  assets: Readonly<Record<string, AssetFlags>>;
  mode: AllowedAssetMode;
}

function fallbackAssets(): Record<string, AssetFlags> {
  return Object.fromEntries(
    FALLBACK_CATALOG.map((asset) => [asset.symbol, { quote: !!asset.defaultQuote, watch: !!asset.defaultWatch }]),
  );
}

export function parseAssetPreferences(value: unknown): AssetPreferences {
  const assets = fallbackAssets();
  if (!isRecord(value)) return { assets, mode: "allListed" };
  for (const [symbol, flags] of Object.entries(value)) {
    if (!isValidSymbol(symbol) || !isRecord(flags)) continue;
    if (typeof flags.quote !== "boolean" || typeof flags.watch !== "boolean") continue;
    assets[symbol] = { quote: flags.quote, watch: flags.watch };
  }
  const stored = value.allowedAssetMode;
  let mode: AllowedAssetMode;
  if (stored === "allListed" || stored === "selected") {
    mode = stored;
  } else {
    const quoted = Object.keys(assets).filter((symbol) => assets[symbol].quote).sort();
    mode = quoted.length === 2 && quoted[0] === "BTCUSDT" && quoted[1] === "ETHUSDT" ? "allListed" : "selected";
  }
  return { assets, mode };
}

export function loadAssetPreferences(): AssetPreferences {
  return parseAssetPreferences(readJson(ASSET_SELECTION_KEY));
}

/** Throws when the preferences could not be stored. */
export function saveAssetPreferences(preferences: AssetPreferences): void {
  writeText(ASSET_SELECTION_KEY, JSON.stringify({ ...preferences.assets, allowedAssetMode: preferences.mode }));
}

export function assetFlags(preferences: AssetPreferences, symbol: string): AssetFlags {
  return Object.hasOwn(preferences.assets, symbol) ? preferences.assets[symbol] : { quote: false, watch: false };
}

/** Whether the asset is quoted: always in the "allListed" mode, else its own flag. */
export function effectiveQuote(preferences: AssetPreferences, symbol: string): boolean {
  return preferences.mode === "allListed" || assetFlags(preferences, symbol).quote;
}

/** The preferences with quote flags equal to membership of `allowed`, and the given mode. */
export function preferencesFromAllowed(
  preferences: AssetPreferences,
  allowed: readonly string[],
  mode: AllowedAssetMode,
): AssetPreferences {
  const members = new Set(allowed);
  const assets: Record<string, AssetFlags> = {};
  for (const [symbol, flags] of Object.entries(preferences.assets)) {
    assets[symbol] = { quote: members.has(symbol), watch: flags.watch };
  }
  for (const symbol of allowed) {
    if (!Object.hasOwn(assets, symbol) && isValidSymbol(symbol)) assets[symbol] = { quote: true, watch: false };
  }
  return { assets, mode };
}

/** Whether the preferences say something else than the allowed list and mode. */
export function preferencesDisagree(
  preferences: AssetPreferences,
  allowed: readonly string[],
  mode: AllowedAssetMode,
): boolean {
  if (preferences.mode !== mode) return true;
  const members = new Set(allowed);
  const symbols = new Set([...Object.keys(preferences.assets), ...allowed]);
  return [...symbols].some((symbol) => assetFlags(preferences, symbol).quote !== members.has(symbol));
}

// ---- Agent terms acknowledgment ---------------------------------------------------------------

export const AGENT_TERMS_VERSION = "L-2/v1";
export const AGENT_TERMS_NOT_SAVED = "Could not save acknowledgment locally; scheduled runs remain disabled";

export function isAgentNoticeAcknowledged(noticeText: string): boolean {
  const stored = readJson(AGENT_TERMS_KEY);
  return isRecord(stored) && stored.version === AGENT_TERMS_VERSION && stored.text === noticeText;
}

/** Throws when the acknowledgment could not be stored. */
export function saveAgentNoticeAcknowledgment(noticeText: string): void {
  writeText(AGENT_TERMS_KEY, JSON.stringify({ version: AGENT_TERMS_VERSION, text: noticeText }));
}

// ---- Notice keys of one account ---------------------------------------------------------------

export function assetAllowNoticeKey(accountId: string | null | undefined): string {
  return ASSET_ALLOW_NOTICE_PREFIX + JSON.stringify([FLAVOR, accountId ?? "mock-account"]);
}

export function isAssetAllowNoticeDismissed(accountId: string | null | undefined): boolean {
  return readText(assetAllowNoticeKey(accountId)) === "dismissed";
}

export function dismissAssetAllowNotice(accountId: string | null | undefined): void {
  try {
    writeText(assetAllowNoticeKey(accountId), "dismissed");
  } catch {
    // A dismissal that cannot be kept only shows the notice again next time.
  }
}

export function dismissedListingsKey(flavor: string, accountId: string, subscriptionId: string): string {
  return DISMISSED_LISTINGS_PREFIX + JSON.stringify([flavor, accountId, subscriptionId]);
}

export function readDismissedListings(flavor: string, accountId: string, subscriptionId: string): string[] {
  const stored = readJson(dismissedListingsKey(flavor, accountId, subscriptionId));
  return Array.isArray(stored) ? stored.filter((entry): entry is string => typeof entry === "string") : [];
}

export function saveDismissedListings(
  flavor: string,
  accountId: string,
  subscriptionId: string,
  symbols: readonly string[],
): void {
  try {
    writeText(dismissedListingsKey(flavor, accountId, subscriptionId), JSON.stringify(symbols));
  } catch {
    // Ignored: the notice comes back at worst.
  }
}

export function takeQuoteNoticeScope(accountId: string): string {
  return `${FLAVOR}:${accountId}`;
}

export function takeQuoteNoticesKey(scope: string): string {
  return TAKE_QUOTE_NOTICES_PREFIX + scope;
}
