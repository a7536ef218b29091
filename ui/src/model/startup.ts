// The page shell's start-up sequence and the quote-asset choices it sends, apart from React so
// that each step can be tested.
import { displayCatalog } from "../format/assets";
import { NATIVE_CORE_UNREACHABLE, type Unsubscribe } from "../bridge/native";
import {
  effectiveQuote,
  preferencesFromAllowed,
  type AssetPreferences,
} from "../settings/storage";
import { catalogKnownIn, type AgentSnapshot, type AppSnapshot } from "./snapshots";

/** Start-up could not listen to the core: how to reach it. */
export const CORE_UNREACHABLE = NATIVE_CORE_UNREACHABLE;
export const QUOTE_CHOICES_FAILED = "Could not apply saved quote choices. Retry setup; STOP remains available.";
export const CORE_ACTION_FAILED = "The core could not complete the action.";

/** A rejection shown to the user: the sentence when it is one, else the caller's own. */
export function rejectionText(error: unknown, fallback: string): string {
  return typeof error === "string" ? error : fallback;
}

/** The tradable symbols, in catalog order; empty while the catalog is not known. */
export function tradableSymbols(snapshot: AppSnapshot | undefined): string[] {
  return displayCatalog(snapshot?.market, "tradable").map((asset) => asset.symbol);
}

export function catalogKnown(snapshot: AppSnapshot | undefined): boolean {
  return catalogKnownIn(snapshot?.market);
}

/** The symbols sent with "set_quote_assets": the tradable ones whose quote preference is on. */
export function quotedSymbols(snapshot: AppSnapshot | undefined, preferences: AssetPreferences): string[] {
  return tradableSymbols(snapshot).filter((symbol) => effectiveQuote(preferences, symbol));
}

/** What the quote choices were last sent for: the account and the tradable list. */
export function quoteKey(snapshot: AppSnapshot | undefined): string {
  return JSON.stringify([snapshot?.accountId ?? null, tradableSymbols(snapshot)]);
}

/**
 * The preferences that an agent snapshot calls for at start-up: from the workflow's limits once
 * past its initial limits, else from the assets quoted now; unchanged without a workflow, or
 * before the initial limits while the catalog is unknown.
 */
export function startupPreferences(
  agent: AgentSnapshot,
  snapshot: AppSnapshot | undefined,
  preferences: AssetPreferences,
): AssetPreferences | undefined {
  const workflow = agent.workflow;
  if (!workflow) return undefined;
  const initial = workflow.needsInitialLimits === true;
  if (!initial) {
    const allowed = workflow.limits?.allowedAssets ?? [];
    return preferencesFromAllowed(preferences, allowed, workflow.limits?.allowedAssetMode ?? "selected");
  }
  if (!catalogKnown(snapshot)) return undefined;
  return preferencesFromAllowed(preferences, quotedSymbols(snapshot, preferences), preferences.mode);
}

/** What the start-up sequence needs of the shell. */
export interface StartupHost {
  insideShell: boolean;
  listenSnapshots(handler: (snapshot: AppSnapshot) => void): Promise<Unsubscribe>;
  getSnapshot(): Promise<AppSnapshot>;
  getAgent(): Promise<AgentSnapshot>;
  setQuoteAssets(assets: string[]): Promise<AppSnapshot>;
  /** Merges a snapshot by revision. */
  merge(snapshot: AppSnapshot): void;
  /** The snapshot held now. */
  current(): AppSnapshot | undefined;
  preferences(): AssetPreferences;
  setPreferences(preferences: AssetPreferences): void;
  storeAgent(agent: AgentSnapshot): void;
  /** Remembers the key the quote choices were sent for. */
  rememberQuoteKey(key: string | undefined): void;
}

export interface StartupResult {
  unsubscribe?: Unsubscribe;
  quoteChoicesApplied: boolean;
  error?: string;
}

/** Sends the quote choices when the catalog is known (start-up step 4, and "Retry setup"). */
export async function sendQuoteChoices(host: StartupHost): Promise<void> {
  const held = host.current();
  if (!catalogKnown(held)) return;
  host.rememberQuoteKey(quoteKey(held));
  try {
    host.merge(await host.setQuoteAssets(quotedSymbols(held, host.preferences())));
  } catch (error) {
    host.rememberQuoteKey(undefined);
    throw error;
  }
}

export async function runStartup(host: StartupHost): Promise<StartupResult> {
  let unsubscribe: Unsubscribe;
  try {
    unsubscribe = await host.listenSnapshots((snapshot) => host.merge(snapshot));
  } catch {
    return { quoteChoicesApplied: false, error: CORE_UNREACHABLE };
  }

  try {
    host.merge(await host.getSnapshot());
  } catch (error) {
    return { unsubscribe, quoteChoicesApplied: false, error: rejectionText(error, CORE_ACTION_FAILED) };
  }

  try {
    if (host.insideShell) {
      const agent = await host.getAgent();
      const preferences = startupPreferences(agent, host.current(), host.preferences());
      if (preferences) host.setPreferences(preferences);
      host.storeAgent(agent);
    }
    await sendQuoteChoices(host);
  } catch {
    return { unsubscribe, quoteChoicesApplied: false, error: QUOTE_CHOICES_FAILED };
  }
  return { unsubscribe, quoteChoicesApplied: true };
}
