// What the Make workspace derives from a Make snapshot: which snapshot to hold, whether Make is
// live, the setup steps, the reasons actions are unavailable, and the limits form's conversions
// between what the user types and what "stageSettings" sends.
import type { AppSnapshot } from "../model/snapshots";
import type { MakeSettings, MakeSnapshot, ReadinessCheck } from "./types";

/**
 * The snapshot to show after `incoming` arrived: only this account's snapshots of contract 1 are
 * taken, and a held snapshot with a higher revision is kept (an equal revision replaces it).
 */
export function takeSnapshot(
  shown: MakeSnapshot | undefined,
  incoming: unknown,
  accountId: string,
): MakeSnapshot | undefined {
  if (typeof incoming !== "object" || incoming === null || Array.isArray(incoming)) return shown;
  const next = incoming as MakeSnapshot;
  if (next.accountId !== accountId || next.contractVersion !== 1 || typeof next.revision !== "number") return shown;
  if (shown && shown.revision > next.revision) return shown;
  return next;
}

/**
 * Whether two snapshots differ at most in the lane's running server time, which moves every second
 * while the lane's clock has a value; the workspace's server clock carries that time forward.
 */
export function onlyClockMoved(held: MakeSnapshot, next: MakeSnapshot): boolean {
  return JSON.stringify({ ...held, serverNow: null }) === JSON.stringify({ ...next, serverNow: null });
}

/** Make publishes: available, not paused, with publication and recovery, reconciled, no Resume owed. */
export function isMakeLive(snapshot: MakeSnapshot, available: boolean): boolean {
  return (
    available &&
    !snapshot.paused &&
    snapshot.features.publication &&
    snapshot.features.recovery &&
    snapshot.reconciliation.status === "complete" &&
    !snapshot.reconciliation.explicitResumeRequired
  );
}

export function readinessCheck(snapshot: MakeSnapshot, id: string): ReadinessCheck | undefined {
  return snapshot.readiness.checks.find((check) => check.id === id);
}

/**
 * Resume only restarts a configuration that went live and has not changed since: without an active
 * policy, or with a configuration neither reviewed nor live, it would do nothing.
 */
export function nothingToResume(snapshot: MakeSnapshot): boolean {
  return !snapshot.policy.active || readinessCheck(snapshot, "summary")?.ready !== true;
}

export type MakeTab = "setup" | "subscriptions" | "inbox" | "policy";

export interface SetupStep {
  label: "Subscribe" | "Price" | "Review" | "Approve" | "Live";
  tab: MakeTab;
  done: boolean;
  blocked: boolean;
  /** The unready checks that block the step, listed under it. */
  unready: ReadinessCheck[];
  /** The section a step scrolls to, when it has one. */
  section?: "Reviewed Make settings" | "Make activation review";
}

export function setupSteps(snapshot: MakeSnapshot, available: boolean): SetupStep[] {
  const { features, corruptStore, readiness, reconciliation } = snapshot;
  const live = isMakeLive(snapshot, available);
  const pricing = readiness.checks.filter((check) => check.blocking && (check.id === "policy" || check.id === "ai"));
  const unreadyPricing = pricing.filter((check) => !check.ready);
  return [
    {
      label: "Subscribe",
      tab: "subscriptions",
      done: readinessCheck(snapshot, "subscriptions")?.ready === true,
      blocked: !features.subscriptionReview || corruptStore,
      unready: [],
    },
    {
      label: "Price",
      tab: "policy",
      done: pricing.length > 0 && unreadyPricing.length === 0,
      blocked: unreadyPricing.length > 0,
      unready: unreadyPricing,
    },
    {
      label: "Review",
      tab: "setup",
      done: readinessCheck(snapshot, "summary")?.ready === true,
      blocked: corruptStore,
      unready: [],
      section: "Reviewed Make settings",
    },
    {
      label: "Approve",
      tab: "setup",
      done: snapshot.goLiveReview !== null || live,
      blocked: !readiness.canGoLive,
      unready: [],
      section: "Make activation review",
    },
    {
      label: "Live",
      tab: "setup",
      done: live,
      blocked:
        !features.publication ||
        !features.recovery ||
        reconciliation.status !== "complete" ||
        reconciliation.explicitResumeRequired,
      unready: [],
      section: "Make activation review",
    },
  ];
}

/** "Done", "Blocked", "Next" (the first step not done) or "Waiting". */
export function stepStatus(step: SetupStep, current: boolean): "Done" | "Blocked" | "Next" | "Waiting" {
  if (step.done) return "Done";
  if (step.blocked) return "Blocked";
  return current ? "Next" : "Waiting";
}

/** Why settings actions are unavailable: recovery first, then a running action. */
export function settingsReason(snapshot: MakeSnapshot, busy: boolean): string | null {
  if (snapshot.corruptStore) return "Settings need recovery · Refresh";
  return busy ? "Operation pending" : null;
}

/** The capacity warning chip of the status strip, by sync status. */
export function capacityWarning(capacity: MakeSnapshot["quoteCapacity"]): string | null {
  switch (capacity.syncStatus) {
    case "unconfirmed":
      return `Limit ${capacity.pendingLimit ?? "update"} unconfirmed`;
    case "unavailable":
      return "Capacity unavailable · new requests wait";
    case "notSynced":
      return "Apply settings to sync limit";
    case "credentialChanged":
      return "Device key changed · check exchange capacity";
    default:
      return null;
  }
}

/** The reasons Go live is not possible, without repeats, for the activation review. */
export function goLiveBlockers(snapshot: MakeSnapshot): string[] {
  const reasons: string[] = [];
  const add = (reason: string) => {
    if (!reasons.includes(reason)) reasons.push(reason);
  };
  if (!snapshot.features.publication) add("Publication unavailable");
  if (!snapshot.features.recovery) add("Resume unavailable");
  if (!snapshot.readiness.canGoLive) snapshot.readiness.blockers.forEach(add);
  return reasons;
}

/** Whether the exchange lets this account make custom requests now. */
export function makeCapabilityAvailable(snapshot: AppSnapshot): boolean {
  const capability = snapshot.market.custom?.capability;
  return capability?.available === true && capability.make_allowed === true;
}

/**
 * The context reviews are bound to: a review made under one context is void under another.
 */
export function makeSafetyContext(snapshot: AppSnapshot, available: boolean): string {
  const market = snapshot.market;
  return JSON.stringify([
    snapshot.accountId ?? null,
    snapshot.stopped,
    snapshot.credentialCleanupPending ?? false,
    market.deviceKeyId ?? null,
    market.connectionGeneration ?? null,
    market.connection ?? null,
    market.connectionHealthy ?? null,
    available,
  ]);
}

// The limits form.

export const PERCENT_PATTERN = /^(?:0|[1-9][0-9]{0,2})(?:[.][0-9]{1,2})?$/;
export const SIZE_PATTERN = /^(?:0|[1-9][0-9]*)(?:[.][0-9]+)?$/;
export const MIN_EXPIRY_MINUTES = 15;
export const MAX_EXPIRY_MINUTES = 43_200;

/** A percentage "a.b" in basis points: a × 100 plus the fraction padded on the right ("1.5" is 150). */
export function percentToBps(text: string): number | null {
  if (!PERCENT_PATTERN.test(text)) return null;
  const [whole, fraction = ""] = text.split(".");
  return Number(whole) * 100 + Number(fraction.padEnd(2, "0"));
}

/** Basis points as the percentage the form shows (150 is "1.5"). */
export function bpsToPercent(bps: number): string {
  return String(bps / 100);
}

export function msToMinutes(ms: number): string {
  return String(ms / 60_000);
}

/** The highest "Max live quotes" the form takes: the exchange cap when known, never above 100. */
export function maxLiveQuotesCap(snapshot: MakeSnapshot): number {
  const cap = snapshot.quoteCapacity.serverCap;
  return typeof cap === "number" && Number.isFinite(cap) ? Math.max(1, Math.min(100, Math.floor(cap))) : 100;
}

/** What the form holds: the texts as typed and the ticked assets. */
export interface LimitsFormValues {
  mode: MakeSettings["mode"];
  assets: string[];
  perRfq: string;
  aggregate: string;
  maxLiveQuotes: string;
  maxSize: string;
  minExpiry: string;
  maxExpiry: string;
  concurrency: string;
  memory: string;
}

export function formValues(settings: MakeSettings): LimitsFormValues {
  const { limits } = settings;
  return {
    mode: settings.mode,
    assets: [...limits.allowedAssets],
    perRfq: bpsToPercent(limits.perRfqBps),
    aggregate: bpsToPercent(limits.aggregateBps),
    maxLiveQuotes: String(limits.maxLiveQuotes),
    maxSize: limits.maxSize,
    minExpiry: msToMinutes(limits.minExpiryMs),
    maxExpiry: msToMinutes(limits.maxExpiryMs),
    concurrency: String(settings.concurrency),
    memory: String(settings.calculationMemoryMb),
  };
}

function wholeIn(text: string, low: number, high: number): number | null {
  if (!/^[0-9]+$/.test(text)) return null;
  const value = Number(text);
  return Number.isSafeInteger(value) && value >= low && value <= high ? value : null;
}

export function memoryMb(text: string): number | null {
  return wholeIn(text, 32, 2048);
}

/**
 * The settings "stageSettings" sends for the form, or the sentences naming what to correct.
 * `start` is the record the form started from: a minute field left as it showed sends that
 * record's milliseconds unchanged, whole minutes or not. `offered` are the assets with a box.
 */
export function settingsFromForm(
  values: LimitsFormValues,
  start: MakeSettings,
  offered: readonly string[],
  liveQuotesCap: number,
): { settings: MakeSettings; problems: [] } | { settings: null; problems: string[] } {
  const problems: string[] = [];
  const perRfqBps = percentToBps(values.perRfq);
  if (perRfqBps === null) {
    problems.push("Per-request limit: enter a percentage from 0 to 999.99 with at most two decimals.");
  }
  const aggregateBps = percentToBps(values.aggregate);
  if (aggregateBps === null) {
    problems.push("Aggregate limit: enter a percentage from 0 to 999.99 with at most two decimals.");
  }
  const maxLiveQuotes = wholeIn(values.maxLiveQuotes, 1, liveQuotesCap);
  if (maxLiveQuotes === null) problems.push(`Max live quotes: enter a whole number from 1 to ${liveQuotesCap}.`);
  if (!SIZE_PATTERN.test(values.maxSize) || values.maxSize.length > 32) {
    problems.push("Maximum size: enter a decimal number of at most 32 characters.");
  }
  const expiry = (text: string, savedMs: number, name: string): number | null => {
    if (text === msToMinutes(savedMs)) return savedMs;
    const minutes = wholeIn(text, MIN_EXPIRY_MINUTES, MAX_EXPIRY_MINUTES);
    if (minutes === null) {
      problems.push(`${name}: enter a whole number of minutes from 15 to 43,200.`);
      return null;
    }
    return minutes * 60_000;
  };
  const minExpiryMs = expiry(values.minExpiry, start.limits.minExpiryMs, "Minimum expiry");
  const maxExpiryMs = expiry(values.maxExpiry, start.limits.maxExpiryMs, "Maximum expiry");
  const concurrency = wholeIn(values.concurrency, 1, 50);
  if (concurrency === null) problems.push("Concurrent AI pricing limit: enter a whole number from 1 to 50.");
  const memory = memoryMb(values.memory);
  if (memory === null) problems.push("Calculation memory budget: enter a whole number of MB from 32 to 2048.");
  if (
    problems.length ||
    perRfqBps === null ||
    aggregateBps === null ||
    maxLiveQuotes === null ||
    minExpiryMs === null ||
    maxExpiryMs === null ||
    concurrency === null ||
    memory === null
  ) {
    return { settings: null, problems };
  }
  return {
    settings: {
      mode: values.mode,
      concurrency,
      calculationMemoryMb: memory,
      limits: {
        maxLiveQuotes,
        allowedAssets: offered.filter((symbol) => values.assets.includes(symbol)),
        perRfqBps,
        aggregateBps,
        maxSize: values.maxSize,
        minExpiryMs,
        maxExpiryMs,
      },
    },
    problems: [],
  };
}
