// A Make snapshot armed for quoting, with one routed BTC digital in the "approveQuotes" mode that
// holds a priced draft and its fresh review.
import type { InboxItem, MakeSnapshot, QuoteDraft, QuoteRisk } from "../make/types";
import { makeSnapshot, subscription } from "./marketsFixtures";

export const NOW = 1_767_225_600_000;

export function risk(overrides: Partial<QuoteRisk> = {}): QuoteRisk {
  return {
    version: 1,
    asOf: NOW - 5_000,
    balanceUsd: "1000.000000",
    collateralUsd: "40.000000",
    makerFeeUsd: "0.600000",
    netPremiumUsd: "59.400000",
    reservationUsd: "40.600000",
    perRfqLimitUsd: "100.000000",
    perRfqHeadroomUsd: "59.400000",
    aggregateExposureAfterUsd: "140.600000",
    aggregateLimitUsd: "500.000000",
    aggregateHeadroomUsd: "359.400000",
    reducingExistingExposure: false,
    ...overrides,
  };
}

export function draft(overrides: Partial<QuoteDraft> = {}): QuoteDraft {
  return {
    revision: 3,
    termsHash: "ab".repeat(32),
    premiumUsd: "60.000000",
    validUntil: NOW + 30_000,
    bands: [{ asset: "BTCUSDT", ref_price: "65000.5", max_move_bps: "50" }],
    ...overrides,
  };
}

export function inboxItem(overrides: Partial<InboxItem> = {}): InboxItem {
  return {
    rfqId: "rfq-1",
    status: "awaitingQuoteApproval",
    mode: "approveQuotes",
    modeChoiceRequired: false,
    requestToken: "req-token-1",
    reason: null,
    matchingSubscriptionIds: ["sub-1"],
    selectedSubscriptionId: null,
    offer: {
      rfq_id: "rfq-1",
      side: "buy",
      window_ends_at: NOW + 45_000,
      contract: {
        structure: {
          version: "structure/v1",
          expiry: NOW + 3_600_000,
          size: "2",
          assets: [{ asset: "BTCUSDT", source: "binance-spot", settlement: "spot_1m_candle_close_ending_at_T" }],
          payoff: { sum: [{ kind: "digital", asset: "BTCUSDT", direction: "above", strike: "65000", payout_usd: "100" }] },
        },
        computed: { bound_kind: "exact", max_payout_usd: "200.000000" },
      },
    },
    draftQuote: draft(),
    quoteReview: {
      token: "review-token-1",
      rfqId: "rfq-1",
      requestToken: "req-token-1",
      configurationRevision: 7,
      draft: draft(),
      risk: risk(),
    },
    quote: null,
    ...overrides,
  };
}

/** Make live, in sync, with server time `NOW` and one RFQ in the inbox. */
export function armedSnapshot(overrides: Partial<MakeSnapshot> = {}): MakeSnapshot {
  return makeSnapshot({
    serverNow: NOW,
    serverAsOf: NOW,
    features: {
      subscriptionReview: true,
      subscriptionDescribe: true,
      subscriptionTransport: true,
      policy: true,
      pricing: true,
      publication: true,
      recovery: true,
    },
    readiness: {
      canGoLive: true,
      checks: [{ id: "exchange", label: "Exchange", ready: true, blocking: true, detail: "" }],
      blockers: [],
    },
    assets: [{ context: { asset: "BTCUSDT", source: "binance-spot", settlement: "spot_1m_candle_close_ending_at_T" }, tickSize: "0.01" }],
    subscriptions: [subscription()],
    inbox: [inboxItem()],
    reconciliation: { status: "complete", explicitResumeRequired: false },
    paused: false,
    ...overrides,
  });
}
