// What the inbox decides from an item, the Make snapshot and server time: labels, the identity and
// freshness of a risk review, whether a held review still binds the item's draft, and which
// approvals may be pressed. Every rule here is a plain function so the screen and its tests agree.
import type { InboxItem, MakeSnapshot, QuoteDraft, QuoteRisk, QuoteReviewRecord } from "../types";

export const RISK_FRESH_MS = 60_000;
const MAX_TIME_MS = 8_640_000_000_000_000;

export const STATUS_LABELS: Readonly<Record<string, string>> = {
  received: "Received",
  needsChoice: "Choose subscription",
  awaitingRequestApproval: "Awaiting request approval",
  awaitingQuoteApproval: "Awaiting quote approval",
  pricing: "Pricing",
  live: "Live quote",
  declined: "Declined locally",
  closed: "Closed",
  restored: "Restored, disarmed",
};

/** The status's label; an unknown status is shown by name. */
export function statusLabel(status: string): string {
  return Object.hasOwn(STATUS_LABELS, status) ? STATUS_LABELS[status] : status;
}

/** "awaitingQuoteApproval" reads "awaiting quote approval". */
export function statusWords(status: string): string {
  return status.replace(/[A-Z]/g, (letter) => " " + letter.toLowerCase());
}

/** The maker's side: the opposite of the taker's. */
export function makerSide(item: InboxItem): "buy" | "sell" {
  return item.offer.side === "buy" ? "sell" : "buy";
}

export function isClosedOrDeclined(item: InboxItem): boolean {
  return item.status === "closed" || item.status === "declined";
}

/** The exchange filled the request: the maker's quote won. */
export function isFilled(item: InboxItem): boolean {
  return item.quote?.status === "won";
}

/** Whether the request's time still runs for the maker: neither closed, declined nor filled. */
export function timeRuns(item: InboxItem): boolean {
  return !isClosedOrDeclined(item) && !isFilled(item);
}

/** A quote's status as the maker reads it: a won quote was filled. */
export function quoteStatusWords(status: string): string {
  return status === "won" ? "filled" : status;
}

/** The payoff blocks' kinds, "_" read as a space, joined by " + ". */
export function kindsText(item: InboxItem): string {
  return item.offer.contract.structure.payoff.sum.map((block) => String(block.kind).replaceAll("_", " ")).join(" + ");
}

/** An ISO time; `null` when the milliseconds are not a time. */
export function isoTime(ms: number): string | null {
  const date = new Date(ms);
  return Number.isFinite(date.getTime()) ? date.toISOString() : null;
}

// ---- risk review -------------------------------------------------------------------------------

export const RISK_AMOUNTS = [
  "balanceUsd",
  "collateralUsd",
  "makerFeeUsd",
  "netPremiumUsd",
  "reservationUsd",
  "perRfqLimitUsd",
  "perRfqHeadroomUsd",
  "aggregateExposureAfterUsd",
  "aggregateLimitUsd",
  "aggregateHeadroomUsd",
] as const;

const AMOUNT_TEXT = /^[+-]?\d+(?:\.\d+)?$/;

/** Whether a risk review can be read at all: version 1, a real time and ten exact amounts. */
export function riskValid(risk: unknown): risk is QuoteRisk {
  if (typeof risk !== "object" || risk === null) return false;
  const r = risk as Record<string, unknown>;
  if (r.version !== 1) return false;
  const asOf = r.asOf;
  if (typeof asOf !== "number" || !Number.isSafeInteger(asOf) || asOf <= 0 || asOf > MAX_TIME_MS) return false;
  if (typeof r.reducingExistingExposure !== "boolean") return false;
  return RISK_AMOUNTS.every((key) => typeof r[key] === "string" && AMOUNT_TEXT.test(r[key] as string));
}

/** A review's financial identity: its version, ten amounts and reducing flag; not its time. */
export function riskKey(risk: QuoteRisk | null | undefined): string | null {
  if (!risk) return null;
  return JSON.stringify([risk.version, ...RISK_AMOUNTS.map((key) => risk[key]), risk.reducingExistingExposure]);
}

export type RiskFreshness = "fresh" | "invalid" | "noTime" | "ahead" | "expired";

/** Fresh while server time is known, not before `asOf`, and less than 60 s after it. */
export function riskFreshness(risk: unknown, now: number | null): RiskFreshness {
  if (!riskValid(risk)) return "invalid";
  if (now === null) return "noTime";
  if (risk.asOf > now) return "ahead";
  return now - risk.asOf < RISK_FRESH_MS ? "fresh" : "expired";
}

// ---- drafts and the held review ----------------------------------------------------------------

export function sameDraft(a: QuoteDraft | null | undefined, b: QuoteDraft | null | undefined): boolean {
  if (!a || !b) return false;
  if (a.revision !== b.revision || a.termsHash !== b.termsHash) return false;
  if (a.premiumUsd !== b.premiumUsd || a.validUntil !== b.validUntil) return false;
  if (a.bands.length !== b.bands.length) return false;
  return a.bands.every(
    (band, i) =>
      band.asset === b.bands[i].asset &&
      band.ref_price === b.bands[i].ref_price &&
      band.max_move_bps === b.bands[i].max_move_bps,
  );
}

/** Whether the held review binds this item's request, configuration and current draft. */
export function reviewMatches(item: InboxItem, configurationRevision: number): boolean {
  const review: QuoteReviewRecord | null = item.quoteReview;
  if (!review || !item.draftQuote) return false;
  return (
    review.rfqId === item.rfqId &&
    review.requestToken === item.requestToken &&
    review.configurationRevision === configurationRevision &&
    sameDraft(review.draft, item.draftQuote)
  );
}

// ---- blockers and what may be pressed ----------------------------------------------------------

export type ExpectedStatus = "awaitingQuoteApproval" | "awaitingRequestApproval";

/** The reasons an approval waits, in the order they are shown. */
export function approvalBlockers(
  item: InboxItem,
  snapshot: MakeSnapshot,
  now: number | null,
  busy: boolean,
  expected: ExpectedStatus,
): string[] {
  const out: string[] = [];
  if (busy) out.push("Operation pending");
  if (snapshot.paused) out.push("Make paused · Resume required");
  if (snapshot.reconciliation.status !== "complete") out.push("Exchange sync " + snapshot.reconciliation.status);
  if (snapshot.reconciliation.explicitResumeRequired) out.push("Explicit Resume required");
  if (item.modeChoiceRequired) out.push("Choose subscription · handling conflict");
  if (!item.requestToken) out.push("Request context unavailable · Refresh Make");
  if (now === null) out.push("Server time unavailable");
  else if (now >= item.offer.window_ends_at) out.push("Request window closed");
  if (item.status !== expected && !quoteWithdrawn(item)) out.push("Request status: " + statusWords(item.status));
  return out;
}

/** A live request whose quote the user withdrew: it is quoted again only when the user asks. */
export function quoteWithdrawn(item: InboxItem): boolean {
  return item.status === "live" && item.quote?.status === "withdrawn";
}

// The conditions every pricing step shares: Make armed and in sync, no open choice, a request
// token and an open window.
function armedFor(item: InboxItem, snapshot: MakeSnapshot, now: number | null): boolean {
  return (
    !snapshot.paused &&
    snapshot.reconciliation.status === "complete" &&
    !snapshot.reconciliation.explicitResumeRequired &&
    !item.modeChoiceRequired &&
    !!item.requestToken &&
    now !== null &&
    now < item.offer.window_ends_at
  );
}

export function canApproveRequest(item: InboxItem, snapshot: MakeSnapshot, now: number | null): boolean {
  return (
    snapshot.features.pricing &&
    snapshot.features.publication &&
    item.mode === "approveRequests" &&
    (item.status === "awaitingRequestApproval" || quoteWithdrawn(item)) &&
    armedFor(item, snapshot, now)
  );
}

export function canPriceQuote(item: InboxItem, snapshot: MakeSnapshot, now: number | null): boolean {
  return (
    snapshot.features.pricing &&
    item.mode === "approveQuotes" &&
    (item.status === "awaitingQuoteApproval" || quoteWithdrawn(item)) &&
    armedFor(item, snapshot, now)
  );
}

/** In automatic mode, a withdrawn quote is priced and published again at the user's word. */
export function canQuoteAgain(item: InboxItem, snapshot: MakeSnapshot, now: number | null): boolean {
  return (
    snapshot.features.pricing &&
    snapshot.features.publication &&
    item.mode === "automatic" &&
    quoteWithdrawn(item) &&
    armedFor(item, snapshot, now)
  );
}

export function canPublishQuote(item: InboxItem, snapshot: MakeSnapshot, now: number | null): boolean {
  return canPriceQuote(item, snapshot, now) && snapshot.features.publication;
}

// ---- exact amounts -----------------------------------------------------------------------------

/** An exact amount: "−" for minus, "+" on signed non-zero rows, "$", grouped integer, fraction as is. */
export function exactUsd(text: string, signed = false): string {
  const match = /^([+-]?)(\d+)((?:\.\d+)?)$/.exec(text);
  if (!match) return text;
  const [, sign, whole, fraction] = match;
  const zero = /^0*$/.test(whole + fraction.slice(1));
  const grouped = whole.replace(/\B(?=(\d{3})+(?!\d))/g, ",");
  const prefix = sign === "-" && !zero ? "−" : signed && !zero ? "+" : "";
  return `${prefix}$${grouped}${fraction}`;
}

/** Whether an amount text is below zero. */
export function isNegative(text: string): boolean {
  return /^-/.test(text) && !/^-0*(?:\.0*)?$/.test(text);
}
