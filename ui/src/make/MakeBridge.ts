// The Make bridge of one account: every Make action goes through "make_action" as
// {request: {accountId, input}} and answers with the whole Make snapshot, or fails with a Make
// error {code, message}. The "make-snapshot" event is passed on only for this account.
import { call, on } from "../bridge/commands";
import type { Unsubscribe } from "../bridge/native";
import {
  isMakeSnapshot,
  type HandlingMode,
  type MakeInput,
  type MakeLimits,
  type MakeRequest,
  type MakeSettings,
  type MakeSnapshot,
  type StagedSubscriptionDraft,
} from "./types";

export interface MakeBridge {
  readonly accountId: string;
  snapshot(): Promise<MakeSnapshot>;
  /** Hands on only snapshots of this account with `contractVersion` 1. */
  subscribe(handler: (snapshot: MakeSnapshot) => void): Promise<Unsubscribe>;
  stageSettings(expectedRevision: number, settings: MakeSettings): Promise<MakeSnapshot>;
  applySettings(expectedRevision: number, draftVersion: number): Promise<MakeSnapshot>;
  discardSettings(expectedRevision: number, draftVersion: number): Promise<MakeSnapshot>;
  discardSubscriptionDraft(expectedRevision: number, id: string, draftVersion: number): Promise<MakeSnapshot>;
  reset(expectedRevision: number): Promise<MakeSnapshot>;
  stageSubscription(expectedRevision: number, id: string | null, draft: StagedSubscriptionDraft): Promise<MakeSnapshot>;
  applySubscription(expectedRevision: number, id: string, draftVersion: number): Promise<MakeSnapshot>;
  disableSubscription(expectedRevision: number, id: string, subscriptionVersion: number): Promise<MakeSnapshot>;
  archiveSubscription(expectedRevision: number, id: string): Promise<MakeSnapshot>;
  describeSubscription(expectedRevision: number, id: string | null, text: string): Promise<MakeSnapshot>;
  chooseSubscription(expectedRevision: number, rfqId: string, subscriptionId: string): Promise<MakeSnapshot>;
  approveRequest(expectedRevision: number, rfqId: string, requestToken: string): Promise<MakeSnapshot>;
  stageQuote(expectedRevision: number, rfqId: string, requestToken: string): Promise<MakeSnapshot>;
  reviewQuote(expectedRevision: number, rfqId: string, draftRevision: number): Promise<MakeSnapshot>;
  approveQuote(expectedRevision: number, rfqId: string, reviewToken: string): Promise<MakeSnapshot>;
  decline(expectedRevision: number, rfqId: string): Promise<MakeSnapshot>;
  withdraw(expectedRevision: number, rfqId: string, quoteVersion: number): Promise<MakeSnapshot>;
  validatePolicy(expectedRevision: number, json: string): Promise<MakeSnapshot>;
  stagePolicy(expectedRevision: number, json: string): Promise<MakeSnapshot>;
  applyPolicy(expectedRevision: number, draftVersion: number): Promise<MakeSnapshot>;
  describePolicy(expectedRevision: number, text: string): Promise<MakeSnapshot>;
  setRecalibrationBounds(expectedRevision: number, json: string): Promise<MakeSnapshot>;
  setGlobalMode(expectedRevision: number, mode: HandlingMode): Promise<MakeSnapshot>;
  setSubscriptionOverride(expectedRevision: number, id: string, mode: HandlingMode | null): Promise<MakeSnapshot>;
  setLimits(expectedRevision: number, limits: MakeLimits): Promise<MakeSnapshot>;
  setConcurrency(expectedRevision: number, capacity: number): Promise<MakeSnapshot>;
  setCalculationBudget(expectedRevision: number, memoryMb: number): Promise<MakeSnapshot>;
  prepareCalculation(expectedRevision: number): Promise<MakeSnapshot>;
  reviewConfiguration(expectedRevision: number): Promise<MakeSnapshot>;
  reviewGoLive(expectedRevision: number): Promise<MakeSnapshot>;
  goLive(expectedRevision: number, reviewToken: string): Promise<MakeSnapshot>;
  resume(expectedRevision: number): Promise<MakeSnapshot>;
}

/** How the bridge reaches the native side; the desktop app's own by default. */
export interface MakeTransport {
  send(request: MakeRequest): Promise<MakeSnapshot>;
  listen(handler: (payload: unknown) => void): Promise<Unsubscribe>;
}

export const nativeMakeTransport: MakeTransport = {
  send: (request) => call("make_action", { request }),
  listen: (handler) => on("make-snapshot", handler),
};

/** The Make bridge of `accountId`. */
export function createMakeBridge(accountId: string, transport: MakeTransport = nativeMakeTransport): MakeBridge {
  const send = (input: MakeInput) => transport.send({ accountId, input });
  return {
    accountId,
    snapshot: () => send({ action: "snapshot" }),
    subscribe: (handler) =>
      transport.listen((payload) => {
        if (isMakeSnapshot(payload) && payload.accountId === accountId) handler(payload);
      }),
    stageSettings: (expectedRevision, settings) => send({ action: "stageSettings", expectedRevision, settings }),
    applySettings: (expectedRevision, draftVersion) => send({ action: "applySettings", expectedRevision, draftVersion }),
    discardSettings: (expectedRevision, draftVersion) =>
      send({ action: "discardSettings", expectedRevision, draftVersion }),
    discardSubscriptionDraft: (expectedRevision, id, draftVersion) =>
      send({ action: "discardSubscriptionDraft", expectedRevision, id, draftVersion }),
    reset: (expectedRevision) => send({ action: "reset", expectedRevision }),
    stageSubscription: (expectedRevision, id, draft) =>
      send({ action: "stageSubscription", expectedRevision, id, draft }),
    applySubscription: (expectedRevision, id, draftVersion) =>
      send({ action: "applySubscription", expectedRevision, id, draftVersion }),
    disableSubscription: (expectedRevision, id, subscriptionVersion) =>
      send({ action: "disableSubscription", expectedRevision, id, subscriptionVersion }),
    archiveSubscription: (expectedRevision, id) => send({ action: "archiveSubscription", expectedRevision, id }),
    describeSubscription: (expectedRevision, id, text) =>
      send({ action: "describeSubscription", expectedRevision, id, text }),
    chooseSubscription: (expectedRevision, rfqId, subscriptionId) =>
      send({ action: "chooseSubscription", expectedRevision, rfqId, subscriptionId }),
    approveRequest: (expectedRevision, rfqId, requestToken) =>
      send({ action: "approveRequest", expectedRevision, rfqId, requestToken }),
    stageQuote: (expectedRevision, rfqId, requestToken) =>
      send({ action: "stageQuote", expectedRevision, rfqId, requestToken }),
    reviewQuote: (expectedRevision, rfqId, draftRevision) =>
      send({ action: "reviewQuote", expectedRevision, rfqId, draftRevision }),
    approveQuote: (expectedRevision, rfqId, reviewToken) =>
      send({ action: "approveQuote", expectedRevision, rfqId, reviewToken }),
    decline: (expectedRevision, rfqId) => send({ action: "decline", expectedRevision, rfqId }),
    withdraw: (expectedRevision, rfqId, quoteVersion) => send({ action: "withdraw", expectedRevision, rfqId, quoteVersion }),
    validatePolicy: (expectedRevision, json) => send({ action: "validatePolicy", expectedRevision, json }),
    stagePolicy: (expectedRevision, json) => send({ action: "stagePolicy", expectedRevision, json }),
    applyPolicy: (expectedRevision, draftVersion) => send({ action: "applyPolicy", expectedRevision, draftVersion }),
    describePolicy: (expectedRevision, text) => send({ action: "describePolicy", expectedRevision, text }),
    setRecalibrationBounds: (expectedRevision, json) =>
      send({ action: "setRecalibrationBounds", expectedRevision, json }),
    setGlobalMode: (expectedRevision, mode) => send({ action: "setGlobalMode", expectedRevision, mode }),
    setSubscriptionOverride: (expectedRevision, id, mode) =>
      send({ action: "setSubscriptionOverride", expectedRevision, id, mode }),
    setLimits: (expectedRevision, limits) => send({ action: "setLimits", expectedRevision, limits }),
    setConcurrency: (expectedRevision, capacity) => send({ action: "setConcurrency", expectedRevision, capacity }),
    setCalculationBudget: (expectedRevision, memoryMb) =>
      send({ action: "setCalculationBudget", expectedRevision, memoryMb }),
    prepareCalculation: (expectedRevision) => send({ action: "prepareCalculation", expectedRevision }),
    reviewConfiguration: (expectedRevision) => send({ action: "reviewConfiguration", expectedRevision }),
    reviewGoLive: (expectedRevision) => send({ action: "reviewGoLive", expectedRevision }),
    goLive: (expectedRevision, reviewToken) => send({ action: "goLive", expectedRevision, reviewToken }),
    resume: (expectedRevision) => send({ action: "resume", expectedRevision }),
  };
}

const MAKE_ERROR_TEXTS: Readonly<Record<string, string>> = {
  signedOut: "Sign in to view Make settings.",
  accountChanged: "The account changed. Refresh Make before continuing.",
  staleRevision: "Make changed. Refresh before applying this action.",
  corruptStore: "Saved Make settings could not be read. Reset to start fresh.",
  storageUnavailable: "Make settings could not be saved. Nothing was sent to the exchange.",
  invalidInput: "Review the Make settings and try again.",
  notFound: "The local Make item no longer exists. Refresh and try again.",
  liveQuoteLimit: "Max live quotes reached; new requests wait.",
  capacity: "The local Make limit is reached. No new request was admitted.",
  conflictingOffer: "The RFQ arrived with changed terms. No pricing was started.",
  choiceRequired: "Choose a matching reviewed subscription for this RFQ.",
};

export const MAKE_UNAVAILABLE = "Make is unavailable. Check exchange access and reconciliation.";

/** Whether a rejection carries a Make error code. */
export function hasMakeCode(error: unknown): error is { code: string } {
  return typeof error === "object" && error !== null && typeof (error as { code?: unknown }).code === "string";
}

/** The page's sentence for a refused Make action, by its code; anything else reads as unavailable. */
export function makeErrorText(error: unknown): string {
  if (!hasMakeCode(error)) return MAKE_UNAVAILABLE;
  return Object.hasOwn(MAKE_ERROR_TEXTS, error.code) ? MAKE_ERROR_TEXTS[error.code] : MAKE_UNAVAILABLE;
}

/** The native side's own sentences for a describe it could not run, each more telling than the lane's. */
const DESCRIBE_REFUSALS: readonly string[] = [
  "Make setup unavailable. Select a certified signed-in CLI, or wait for the active run.",
  "Setup did not complete. Nothing was applied.",
];

/**
 * The sentence for a refused describe ("describeSubscription", "describePolicy"): an agent run that
 * could not start or did not finish reads as the native side says it; every other refusal as
 * `makeErrorText` reads it.
 */
export function describeErrorText(error: unknown): string {
  if (hasMakeCode(error) && error.code === "unavailable") {
    const message = (error as { message?: unknown }).message;
    if (typeof message === "string" && DESCRIBE_REFUSALS.includes(message)) return message;
  }
  return makeErrorText(error);
}
