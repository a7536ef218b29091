// The requests the exchange routed to this maker through its subscriptions, read from the custom
// state of the exchange snapshot: one card per open offer.
import { memo, useContext, useMemo, type ReactNode } from "react";
import { Chip } from "../components/Chip";
import { shortName } from "../format/assets";
import type { AppSnapshot } from "../model/snapshots";
import { MakeNavigationContext } from "./MakeTabContext";

interface RoutedOffer {
  rfq_id?: string;
  side?: string;
  contract?: {
    structure?: { assets?: { asset?: string }[]; payoff?: { sum?: unknown[] } };
    computed?: { max_payout_usd?: string | number };
  };
}

export interface RoutedCard {
  rfqId: string;
  assets: string;
  side: "Buy" | "Sell";
  blocks: number;
  maxPayoutUsd: string;
}

function records(value: unknown): Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

/** The open routed offers, by RFQ id: every offer not in the closed set. */
export function routedCards(snapshot: AppSnapshot): RoutedCard[] {
  const custom = records(snapshot.market.custom);
  const offers = records(custom.offers);
  const closed = records(custom.closed);
  return Object.entries(offers)
    .filter(([rfqId]) => !Object.hasOwn(closed, rfqId))
    .map(([rfqId, value]) => {
      const offer = value as RoutedOffer;
      const structure = offer.contract?.structure;
      return {
        rfqId,
        assets: (structure?.assets ?? []).map((entry) => shortName(String(entry.asset ?? ""))).join(" · "),
        side: offer.side === "sell" ? "Sell" : "Buy",
        blocks: structure?.payoff?.sum?.length ?? 0,
        maxPayoutUsd: String(offer.contract?.computed?.max_payout_usd ?? ""),
      };
    });
}

export const RequestsRoutedBoard = memo(function RequestsRoutedBoard({
  cards,
  makeAllowed,
}: {
  cards: readonly RoutedCard[];
  /** The custom-market capability is available and allows making. */
  makeAllowed: boolean;
}) {
  const navigation = useContext(MakeNavigationContext);
  return (
    <section className="requests-routed" aria-label="Requests routed to you">
      <button type="button" className="quiet" onClick={() => navigation?.showWorkspace()}>
        Subscriptions &amp; pricing
      </button>
      <p className="hint">Only requests routed through your subscriptions appear here. This is not an all-requests feed.</p>
      {!makeAllowed ? (
        <>
          <p>Custom requests unavailable</p>
          <p className="hint">
            Custom requests aren't enabled on this exchange yet. Chat, markets and your existing positions remain
            available.
          </p>
        </>
      ) : cards.length === 0 ? (
        <>
          <p>No routed requests yet</p>
          <p className="hint">
            Review your subscriptions to choose which requests reach your inbox. Nothing activates until you explicitly
            review and confirm it.
          </p>
        </>
      ) : (
        <ul className="routed-cards">
          {cards.map((card) => (
            <li key={card.rfqId} className="routed-card">
              <strong>{card.assets}</strong> <Chip>Routed to you</Chip>{" "}
              <span>
                {card.side} · {card.blocks} payoff {card.blocks === 1 ? "block" : "blocks"} · max payout $
                {card.maxPayoutUsd}
              </span>{" "}
              <button type="button" className="quiet" onClick={() => navigation?.openTab("inbox")}>
                Review in inbox
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
});

/**
 * The board for the exchange snapshot, the same element while the routed offers are unchanged, so
 * that a price-only snapshot draws nothing of the Make workspace again.
 */
export function useRequestsRoutedBoard(snapshot: AppSnapshot, makeAllowed: boolean): ReactNode {
  const key = makeAllowed ? JSON.stringify(routedCards(snapshot)) : "[]";
  return useMemo(
    () => <RequestsRoutedBoard cards={JSON.parse(key) as RoutedCard[]} makeAllowed={makeAllowed} />,
    [key, makeAllowed],
  );
}
