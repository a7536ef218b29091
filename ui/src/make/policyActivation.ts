// From a reviewed policy to a Go live review: the setup context reviews are bound to, their validity
// rules, the wait for exchange sync and the chain of saving, configuration review and activation
// review. Nothing here sends "goLive": only the user's confirmation does.
import { canonical } from "../take/requests";
import type { MakeBridge } from "./MakeBridge";
import type { GoLiveReview, MakeSnapshot, PolicyRevision } from "./types";

/**
 * The workspace's one-at-a-time action wrapper: the taken reply, or undefined when refused or
 * dropped. A refusal is shown as `errorText` reads it (`makeErrorText` unless given).
 */
export type MakeRun = (
  action: () => Promise<MakeSnapshot>,
  errorText?: (error: unknown) => string,
) => Promise<MakeSnapshot | undefined>;

/**
 * What a review is bound to: the snapshot's account, assets, settings, subscriptions and features,
 * and the safety context. Written with sorted keys: snapshots from the event and from action replies
 * may list an object's keys in another order, which changes nothing.
 */
export function setupContext(snapshot: MakeSnapshot, safetyContext: string): string {
  return canonical({
    account: snapshot.accountId,
    safetyContext,
    assets: snapshot.assets,
    settings: snapshot.settings,
    settingsDraft: snapshot.settingsDraft,
    subscriptions: snapshot.subscriptions,
    features: snapshot.features,
    corrupt: snapshot.corruptStore,
  });
}

export function samePolicy(left: PolicyRevision | null | undefined, right: PolicyRevision | null | undefined): boolean {
  if (!left || !right) return !left && !right;
  return left.version === right.version && left.json === right.json;
}

export interface PolicyReview {
  kind: "draft" | "active";
  policy: PolicyRevision;
  configurationRevision: number;
  context: string;
  active: PolicyRevision | null;
  diff: string[];
  origin: string;
  /** Exchange time when it was prepared, or null. */
  preparedAt: number | null;
}

/** Whether a held policy review still describes the snapshot. */
export function policyReviewValid(review: PolicyReview, snapshot: MakeSnapshot, context: string): boolean {
  const draft = snapshot.policy.draft;
  return (
    snapshot.paused &&
    (review.kind === "draft" || draft === null) &&
    context === review.context &&
    snapshot.configurationRevision === review.configurationRevision &&
    samePolicy(snapshot.policy.active, review.active) &&
    samePolicy(review.kind === "draft" ? draft : snapshot.policy.active, review.policy)
  );
}

/** Enabled, non-archived subscriptions. */
export function enabledSubscriptions(snapshot: MakeSnapshot) {
  return snapshot.subscriptions.filter((entry) => !entry.archived && entry.desiredEnabled);
}

/** Whether the snapshot's Go live review is the held one and everything it names is still in force. */
export function goLiveReviewValid(
  held: GoLiveReview,
  reviewed: PolicyRevision,
  snapshot: MakeSnapshot,
  context: string,
  heldContext: string,
): boolean {
  const current = snapshot.goLiveReview;
  const enabled = enabledSubscriptions(snapshot);
  return (
    context === heldContext &&
    snapshot.paused &&
    snapshot.policy.draft === null &&
    snapshot.features.publication &&
    snapshot.features.recovery &&
    snapshot.reconciliation.status === "complete" &&
    snapshot.readiness.canGoLive &&
    current !== null &&
    canonical(current) === canonical(held) &&
    snapshot.configurationRevision === held.configurationRevision &&
    canonical(snapshot.settings) === canonical(held.settings) &&
    samePolicy(snapshot.policy.active, reviewed) &&
    held.policyVersion === reviewed.version &&
    enabled.length === held.subscriptionVersions.length &&
    held.subscriptionVersions.every((listed) =>
      enabled.some((entry) => entry.id === listed.id && entry.version === listed.version && entry.remoteState === "confirmed"),
    )
  );
}

export const READINESS_WAIT_MS = 13_000;

/**
 * Waits for exchange sync after the configuration review. Succeeds only on a completed sync with
 * `canGoLive`, with the snapshot that showed it; while sync is "pending" it settles on the first
 * snapshot not older than `start`, and gives up (null) on abort or after 13,000 ms.
 */
export function waitForReadiness(
  bridge: Pick<MakeBridge, "snapshot" | "subscribe">,
  start: MakeSnapshot,
  matches: (snapshot: MakeSnapshot) => boolean,
  signal: AbortSignal,
  timeoutMs = READINESS_WAIT_MS,
): Promise<MakeSnapshot | null> {
  const ready = (snapshot: MakeSnapshot) => (snapshot.readiness.canGoLive ? snapshot : null);
  if (!matches(start)) return Promise.resolve(null);
  const status = start.reconciliation.status;
  if (status === "complete") return Promise.resolve(ready(start));
  if (status !== "pending" || signal.aborted) return Promise.resolve(null);
  return new Promise((resolve) => {
    let settled = false;
    let unsubscribe: (() => void) | undefined;
    const finish = (outcome: MakeSnapshot | null) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      signal.removeEventListener("abort", onAbort);
      unsubscribe?.();
      resolve(outcome);
    };
    const onAbort = () => finish(null);
    const timer = setTimeout(() => finish(null), timeoutMs);
    signal.addEventListener("abort", onAbort);
    const consider = (snapshot: MakeSnapshot) => {
      if (settled || snapshot.revision < start.revision) return;
      if (!matches(snapshot)) return finish(null);
      const next = snapshot.reconciliation.status;
      if (next === "complete") return finish(ready(snapshot));
      if (next !== "pending") finish(null);
    };
    bridge
      .subscribe(consider)
      .then((stop) => {
        if (settled) stop();
        else unsubscribe = stop;
      })
      .catch(() => undefined);
    bridge.snapshot().then(consider, () => undefined);
  });
}

export interface ActivationInput {
  review: PolicyReview;
  bridge: Pick<MakeBridge, "applyPolicy" | "reviewConfiguration" | "reviewGoLive" | "snapshot" | "subscribe">;
  run: MakeRun;
  /** The workspace's newest snapshot. */
  current(): MakeSnapshot;
  /** The setup context of a snapshot, with the screen's safety context. */
  contextOf(snapshot: MakeSnapshot): string;
  /** Mounted and active. */
  shown(): boolean;
  signal: AbortSignal;
  progress(text: string): void;
  timeoutMs?: number;
}

export type ActivationResult =
  | { ok: true; goLive: GoLiveReview; snapshot: MakeSnapshot }
  | { ok: false; message: string };

export const ACTIVATION_MESSAGES = {
  saved: "Policy saved · not live. Setup changed or a review could not complete. Refresh Make, then review the saved policy again.",
  unconfirmed: "Policy save outcome unconfirmed · Make remains paused. Refresh Make before reviewing again.",
  paused: "Make remains paused. Refresh and review the current setup again.",
  notPaused: "Make state changed. Check its current status before continuing.",
  gone: "Make state changed. Refresh and review the current setup before continuing.",
} as const;

/** Saves the reviewed draft (draft reviews only), reviews the configuration, waits for sync and prepares the Go live review. */
export async function runActivationChain(input: ActivationInput): Promise<ActivationResult> {
  const { review, bridge, run, signal } = input;
  let latest: MakeSnapshot | undefined;
  let saved = false;
  let saveUnconfirmed = false;
  const reviewed = review.policy;
  const revision = () => Math.max(latest?.revision ?? 0, input.current().revision);

  const alive = (snapshot: MakeSnapshot) =>
    input.shown() &&
    !signal.aborted &&
    snapshot.paused &&
    snapshot.reconciliation.status !== "failed" &&
    input.contextOf(snapshot) === review.context &&
    (samePolicy(snapshot.policy.active, review.active) || samePolicy(snapshot.policy.active, reviewed)) &&
    (snapshot.policy.draft === null || samePolicy(snapshot.policy.draft, reviewed));
  const stillMatches = (snapshot: MakeSnapshot) =>
    alive(snapshot) && samePolicy(snapshot.policy.active, reviewed) && snapshot.policy.validationErrors.length === 0;
  const failure = (): ActivationResult => {
    if (!input.shown() || signal.aborted) return { ok: false, message: ACTIVATION_MESSAGES.gone };
    if (latest && !latest.paused) return { ok: false, message: ACTIVATION_MESSAGES.notPaused };
    if (saved) return { ok: false, message: ACTIVATION_MESSAGES.saved };
    if (saveUnconfirmed) return { ok: false, message: ACTIVATION_MESSAGES.unconfirmed };
    return { ok: false, message: ACTIVATION_MESSAGES.paused };
  };

  if (review.kind === "draft") {
    input.progress("Saving the reviewed policy…");
    const reply = await run(() => bridge.applyPolicy(revision(), reviewed.version));
    if (!reply) {
      saveUnconfirmed = true;
      return failure();
    }
    latest = reply;
    saved = samePolicy(reply.policy.active, reviewed);
    if (!stillMatches(reply)) return failure();
  }
  input.progress("Checking the configuration…");
  const configured = await run(() => bridge.reviewConfiguration(revision()));
  if (!configured) return failure();
  latest = configured;
  if (!stillMatches(configured)) return failure();

  input.progress("Waiting for exchange sync and preparing the Go live review…");
  const configurationRevision = configured.configurationRevision;
  const ready = await waitForReadiness(
    bridge,
    configured,
    (snapshot) =>
      stillMatches(snapshot) && snapshot.configurationRevision === configurationRevision && snapshot.policy.draft === null,
    signal,
    input.timeoutMs,
  );
  if (!ready) return failure();
  // The sync's snapshot may be newer than the one the screen has drawn yet: the Go live review is
  // asked at its revision.
  latest = ready;
  const prepared = await run(() => bridge.reviewGoLive(revision()));
  if (!prepared) return failure();
  latest = prepared;
  const goLive = prepared.goLiveReview;
  if (!stillMatches(prepared) || !goLive) return failure();
  const context = input.contextOf(prepared);
  if (!goLiveReviewValid(goLive, reviewed, prepared, context, review.context)) return failure();
  return { ok: true, goLive, snapshot: prepared };
}
