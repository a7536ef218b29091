// The asset settings the Markets screen edits: the effective entry of a symbol, the lane toggle,
// cap edits and checks, and what the screen derives from a saved document and its edited copy.
// Every function returns a new document and never changes the one it is given.
import { shortName } from "../format/assets";
import { ExactDecimal } from "../format/decimal";
import type { AssetSettingsEntry, AssetSettingsReview, SavedAssetSettings } from "../model/limits";
import type { SubscriptionDraft, SubscriptionView } from "../make/types";

/** 2^53 − 1: no extra limit. */
export const NO_EXTRA_LIMIT = "9007199254740991";
export const NO_EXTRA_LIMIT_TEXT = "No extra limit";

export type Lane = "quoteSheets" | "customQuotes";

const CAP_TEXT = /^\d+(?:\.\d+)?$/;

/** A cap is at most 32 characters of plain decimal digits, and not zero. */
export function validCap(text: string): boolean {
  if (text.length > 32 || !CAP_TEXT.test(text)) return false;
  return /[1-9]/.test(text);
}

/** The cap's exact value, for comparing caps on their digits; undefined when not a cap. */
function capValue(text: string | null | undefined): ExactDecimal | undefined {
  if (typeof text !== "string" || !validCap(text)) return undefined;
  // Leading zeros are allowed in a cap; the exact value ignores them.
  const [whole, fraction] = text.split(".");
  const digits = whole.replace(/^0+(?=\d)/, "");
  return ExactDecimal.tryParse(fraction === undefined ? digits : `${digits}.${fraction}`);
}

/** The whole part of a cap text ("0" when it has none). */
export function wholePart(text: string): string {
  const whole = text.split(".")[0].replace(/^0+(?=\d)/, "");
  return whole === "" ? "0" : whole;
}

/** A cap as the screen shows it: "No extra limit" for 2^53 − 1. */
export function capLabel(text: string | null | undefined): string {
  if (text === null || text === undefined) return "";
  return text === NO_EXTRA_LIMIT ? NO_EXTRA_LIMIT_TEXT : text;
}

/** The stored entry, or the defaults for a symbol without one; delisted: both lanes off. */
export function effectiveEntry(saved: SavedAssetSettings, symbol: string): AssetSettingsEntry {
  const stored = Object.hasOwn(saved.assets, symbol) ? saved.assets[symbol] : undefined;
  const entry: AssetSettingsEntry = stored
    ? { ...stored }
    : {
        quoteSheets: false,
        customQuotes: false,
        maxSize: saved.newAssetMaxSize,
        preMigrationSheetCap: NO_EXTRA_LIMIT,
        preMigrationCustomCap: saved.newCustomAssetMaxSize,
      };
  if (saved.quoteSheetsMode === "allListed") entry.quoteSheets = true;
  if ((saved.delistedAssets ?? []).includes(symbol)) {
    entry.quoteSheets = false;
    entry.customQuotes = false;
  }
  return entry;
}

function underReview(saved: SavedAssetSettings, symbol: string): boolean {
  return saved.needsCapReview.includes(symbol);
}

function withoutSymbol(list: readonly string[] | undefined, symbol: string): string[] {
  return (list ?? []).filter((entry) => entry !== symbol);
}

function storedOrDefault(saved: SavedAssetSettings, symbol: string): AssetSettingsEntry {
  return Object.hasOwn(saved.assets, symbol)
    ? { ...saved.assets[symbol] }
    : { ...effectiveEntry({ ...saved, quoteSheetsMode: "selected", delistedAssets: [] }, symbol) };
}

/** Switches one lane of one symbol on or off. */
export function toggleLane(
  saved: SavedAssetSettings,
  symbol: string,
  lane: Lane,
  on: boolean,
  listed: readonly string[],
): SavedAssetSettings {
  if (on && !listed.includes(symbol)) return saved;
  let next: SavedAssetSettings = { ...saved, assets: { ...saved.assets } };
  if (on && (next.delistedAssets ?? []).includes(symbol)) {
    next.delistedAssets = withoutSymbol(next.delistedAssets, symbol);
    next.needsCapReview = withoutSymbol(next.needsCapReview, symbol);
  }
  if (lane === "quoteSheets" && next.quoteSheetsMode === "allListed") {
    const known = new Set([...Object.keys(next.assets), ...listed]);
    const assets: Record<string, AssetSettingsEntry> = {};
    for (const each of known) {
      assets[each] = { ...storedOrDefault(next, each), quoteSheets: listed.includes(each) };
    }
    next = { ...next, quoteSheetsMode: "selected", assets };
  }
  const before = effectiveEntry(next, symbol);
  const entry: AssetSettingsEntry = { ...before };
  if (on && !before[lane]) {
    const cap = lane === "quoteSheets" ? entry.preMigrationSheetCap : entry.preMigrationCustomCap;
    const capExact = capValue(cap);
    const current = capValue(entry.maxSize);
    if (cap && capExact && current && capExact.cmp(current) < 0) entry.maxSize = cap;
  }
  if (!on && underReview(next, symbol)) {
    const other = lane === "quoteSheets" ? entry.preMigrationCustomCap : entry.preMigrationSheetCap;
    if (typeof other === "string") entry.maxSize = other;
    next.needsCapReview = withoutSymbol(next.needsCapReview, symbol);
  }
  entry[lane] = on;
  next.assets[symbol] = entry;
  return next;
}

/** The "all listed" box: every listed symbol is switched on first, then the mode is set. */
export function setAllListed(
  saved: SavedAssetSettings,
  allListed: boolean,
  listed: readonly string[],
): SavedAssetSettings {
  let next = saved;
  for (const symbol of listed) next = toggleLane(next, symbol, "quoteSheets", true, listed);
  return { ...next, quoteSheetsMode: allListed ? "allListed" : "selected" };
}

/**
 * Takes a typed cap: the symbol leaves its size review. With custom quotes off, an empty field
 * means no extra limit.
 */
export function editCap(saved: SavedAssetSettings, symbol: string, text: string): SavedAssetSettings {
  const entry = effectiveEntry(saved, symbol);
  const maxSize = text === "" && !entry.customQuotes ? NO_EXTRA_LIMIT : text;
  return {
    ...saved,
    assets: { ...saved.assets, [symbol]: { ...storedOrDefault(saved, symbol), maxSize } },
    needsCapReview: withoutSymbol(saved.needsCapReview, symbol),
  };
}

/** What the cap field shows: empty for no extra limit while custom quotes are off. */
export function capFieldValue(saved: SavedAssetSettings, symbol: string): string {
  const entry = effectiveEntry(saved, symbol);
  return entry.maxSize === NO_EXTRA_LIMIT && !entry.customQuotes ? "" : entry.maxSize;
}

/** Whether the row's cap keeps the screen from reviewing. */
export function capInvalid(saved: SavedAssetSettings, symbol: string): boolean {
  const entry = effectiveEntry(saved, symbol);
  if (!validCap(entry.maxSize)) return true;
  return entry.quoteSheets && !underReview(saved, symbol) && wholePart(entry.maxSize) === "0";
}

/** Whether the row warns that quote sheets need one whole contract. */
export function needsWholeContract(saved: SavedAssetSettings, symbol: string): boolean {
  const entry = effectiveEntry(saved, symbol);
  return (
    entry.quoteSheets && !underReview(saved, symbol) && validCap(entry.maxSize) && wholePart(entry.maxSize) === "0"
  );
}

/** The cap in force for a lane of the saved document: the pre-migration one while under review. */
export function activeCap(saved: SavedAssetSettings, symbol: string, lane: Lane): string {
  const entry = effectiveEntry(saved, symbol);
  if (!underReview(saved, symbol)) return entry.maxSize;
  return (lane === "quoteSheets" ? entry.preMigrationSheetCap : entry.preMigrationCustomCap) ?? entry.maxSize;
}

/** Equality of two JSON values, whatever the order of object keys. */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a) && Array.isArray(b)) {
    return a.length === b.length && a.every((value, index) => sameJson(value, b[index]));
  }
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  const keys = Object.keys(left);
  return keys.length === Object.keys(right).length && keys.every((key) => Object.hasOwn(right, key) && sameJson(left[key], right[key]));
}

function customSymbols(saved: SavedAssetSettings, symbols: Iterable<string>): string {
  return JSON.stringify([...symbols].filter((symbol) => effectiveEntry(saved, symbol).customQuotes).sort());
}

/** Whether the symbols with custom quotes on differ between the saved document and the draft. */
export function customChanged(saved: SavedAssetSettings, draft: SavedAssetSettings, listed: readonly string[]): boolean {
  const symbols = new Set([...Object.keys(saved.assets), ...Object.keys(draft.assets), ...listed]);
  return customSymbols(saved, symbols) !== customSymbols(draft, symbols);
}

/** The non-archived subscriptions with a draft or a review: those the screen may route. */
export function routableSubscriptions(subscriptions: readonly SubscriptionView[] | undefined): SubscriptionView[] {
  return (subscriptions ?? []).filter((entry) => !entry.archived && (entry.draft || entry.reviewed));
}

/** The subscription's draft, else its reviewed revision. */
export function currentRevision(subscription: SubscriptionView | undefined): SubscriptionDraft | null {
  return subscription?.draft ?? subscription?.reviewed ?? null;
}

/** The routing subscription: the one given, else the only routable one, else none. */
export function chooseRoutingSubscription(
  subscriptions: readonly SubscriptionView[] | undefined,
  given?: string | null,
): string | null {
  const routable = routableSubscriptions(subscriptions);
  if (given && routable.some((entry) => entry.id === given)) return given;
  return routable.length === 1 ? routable[0].id : null;
}

/** Whether the ticked routing assets differ, as sets, from the subscription's current assets. */
export function routingChanged(subscription: SubscriptionView | undefined, routing: readonly string[]): boolean {
  const current = currentRevision(subscription);
  if (!subscription || !current) return false;
  const before = new Set(current.filters.assets);
  const after = new Set(routing);
  return before.size !== after.size || [...after].some((symbol) => !before.has(symbol));
}

const EXCHANGE_STATES: Readonly<Record<string, string>> = {
  confirmed: "Exchange confirmed",
  uncertain: "Exchange unconfirmed",
  pending: "Exchange pending",
  disabled: "Exchange disabled",
  unpublished: "Not sent",
};

/** The exchange states of the subscriptions whose reviewed assets include the symbol. */
export function exchangeStates(subscriptions: readonly SubscriptionView[] | undefined, symbol: string): string {
  const states: string[] = [];
  for (const entry of subscriptions ?? []) {
    if (entry.archived || !entry.reviewed?.filters.assets.includes(symbol)) continue;
    const text = EXCHANGE_STATES[entry.remoteState] ?? entry.remoteState;
    if (!states.includes(text)) states.push(text);
  }
  return states.length ? states.join(" · ") : "No reviewed subscription";
}

/** The symbols known to the screen but no longer listed. */
export function unlistedSymbols(
  draft: SavedAssetSettings,
  catalog: readonly string[],
  withdrawnByYou: readonly string[],
  workflowAllowed: readonly string[],
  listed: readonly string[],
): string[] {
  const known = new Set([...Object.keys(draft.assets), ...catalog, ...withdrawnByYou, ...workflowAllowed]);
  return [...known].filter((symbol) => !listed.includes(symbol)).sort();
}

function sheetLimit(review: AssetSettingsReview, symbol: string): string {
  const cap = review.sheetLimits.maxSizes?.[symbol];
  const allowed = review.sheetLimits.allowedAssets;
  if (cap === undefined || cap === null || (Array.isArray(allowed) && !allowed.includes(symbol))) return "off";
  return capLabel(String(cap));
}

/** One line per listed symbol whose effective entry changes or that leaves its size review. */
export function reviewLines(
  saved: SavedAssetSettings,
  review: AssetSettingsReview,
  listed: readonly string[],
): string[] {
  const draft = review.draft;
  const lines: string[] = [];
  for (const symbol of listed) {
    const before = effectiveEntry(saved, symbol);
    const after = effectiveEntry(draft, symbol);
    const leavesReview = underReview(saved, symbol) && !underReview(draft, symbol);
    if (sameJson(before, after) && !leavesReview) continue;
    const sheetBefore = before.quoteSheets ? capLabel(activeCap(saved, symbol, "quoteSheets")) : "off";
    const customBefore = before.customQuotes ? capLabel(activeCap(saved, symbol, "customQuotes")) : "off";
    const customAfter = after.customQuotes ? capLabel(activeCap(draft, symbol, "customQuotes")) : "off";
    lines.push(
      `${shortName(symbol)} · Quote sheets ${sheetBefore} → ${sheetLimit(review, symbol)} · Custom quotes ${customBefore} → ${customAfter}`,
    );
  }
  return lines;
}

/** The routing draft "stageSubscription" sends: the current revision with the ticked assets. */
export function routingDraft(current: SubscriptionDraft, routing: readonly string[]) {
  return {
    assetMode: "selected" as const,
    description: current.description,
    modeOverride: current.modeOverride ?? null,
    filters: { ...current.filters, assets: [...routing] },
  };
}

/** A deep copy of a saved document, for editing. */
export function copySaved(saved: SavedAssetSettings): SavedAssetSettings {
  return JSON.parse(JSON.stringify(saved)) as SavedAssetSettings;
}

/** Errors of the asset commands: the rejection text, a thrown error's message, else the fallback. */
export const ASSET_SETTINGS_FAILED = "Asset settings could not be updated. Refresh before trying again.";
export function assetErrorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error && error.message) return error.message;
  return ASSET_SETTINGS_FAILED;
}
