// One routed RFQ in detail: who buys and sells, its window, the subscription choice when handling
// modes overlap, the request approval, the exact terms, and the quote review.
import { useState, type ReactNode } from "react";
import { Chip } from "../../components/Chip";
import { CoinIcon } from "../../components/CoinIcon";
import { InfoPopover } from "../../components/InfoPopover";
import { Money } from "../../components/Money";
import { shortName } from "../../format/assets";
import { HANDLING_MODES, handlingModeLabel } from "../handling";
import type { MakeBridge } from "../MakeBridge";
import type { InboxItem, MakeSnapshot, SubscriptionView } from "../types";
import {
  approvalBlockers,
  canApproveRequest,
  isClosedOrDeclined,
  isFilled,
  isoTime,
  kindsText,
  makerSide,
} from "./model";
import { ApprovalBlockers, QuoteReview, type MakeRun, type QuoteReviewProps } from "./QuoteReview";

const LOCAL_DECLINE = "Local decline sends nothing to the exchange and does not withdraw a live quote.";

export function RfqSummary({ item }: { item: InboxItem }) {
  const { structure, computed } = item.offer.contract;
  const makerSells = item.offer.side === "buy";
  const expiry = isoTime(structure.expiry);
  return (
    <div className="make-rfq-summary">
      <div className="make-chips">
        {structure.assets.map(({ asset }) => (
          <span key={asset} className="make-asset-tag">
            <CoinIcon symbol={asset} />
            {shortName(asset)}
          </span>
        ))}
        <Chip icon={makerSells ? "↙" : "↗"}>Maker {makerSells ? "Sell" : "Buy"}</Chip>
      </div>
      <dl className="settings-facts">
        <dt>Structure</dt>
        <dd>⌁ {kindsText(item)}</dd>
        <dt>Size</dt>
        <dd>{structure.size}</dd>
        <dt>Expiry · UTC</dt>
        <dd>{expiry ? expiry.replace("T", " ").replace(".000Z", "") : "Invalid expiry"}</dd>
        <dt>Gross payout bound · exchange {computed.bound_kind}</dt>
        <dd title={computed.max_payout_usd}>
          <Money value={computed.max_payout_usd} />
        </dd>
      </dl>
    </div>
  );
}

function subscriptionName(subscription: SubscriptionView | undefined, id: string): string {
  return subscription?.reviewed?.description || id;
}

export function SubscriptionChoice({
  item,
  snapshot,
  busy,
  onChoose,
}: {
  item: InboxItem;
  snapshot: MakeSnapshot;
  busy: boolean;
  onChoose(subscriptionId: string): void;
}) {
  const [chosen, setChosen] = useState<string | null>(null);
  const byId = new Map(snapshot.subscriptions.map((subscription) => [subscription.id, subscription]));
  return (
    <fieldset className="make-choice">
      <legend>Choose a matching subscription</legend>
      <Chip tone="warning" icon="!">
        Choose subscription · handling conflict
      </Chip>{" "}
      <InfoPopover label="About overlapping handling modes">
        Overlapping handling modes conflict. Nothing proceeds until you explicitly choose. Automatic is never selected
        for you.
      </InfoPopover>
      {item.matchingSubscriptionIds.map((id) => {
        const subscription = byId.get(id);
        const usable = !!subscription?.reviewed && !subscription.archived && subscription.desiredEnabled;
        const mode = subscription?.reviewed?.modeOverride ?? snapshot.settings.mode;
        return (
          <label key={id} className="make-choice-option">
            <input
              type="radio"
              name={`make-choice-${item.rfqId}`}
              value={id}
              disabled={!usable}
              checked={chosen === id}
              onChange={() => setChosen(id)}
            />
            {subscriptionName(subscription, id)} · {usable ? handlingModeLabel(mode) : "Unavailable"}
          </label>
        );
      })}
      {chosen === null ? <p className="hint">Select a matching subscription to continue</p> : null}
      {busy ? <p className="hint">Operation pending</p> : null}
      <button type="button" disabled={busy || chosen === null} onClick={() => chosen !== null && onChoose(chosen)}>
        Use selected subscription
      </button>
    </fieldset>
  );
}

export interface RfqDetailProps {
  item: InboxItem;
  snapshot: MakeSnapshot;
  bridge: MakeBridge;
  run: MakeRun;
  busy: boolean;
  now: number | null;
  /** The structure card for the offer's contract on the maker's side. */
  renderStructure?: (item: InboxItem, side: "buy" | "sell") => ReactNode;
  renderPayoff?: QuoteReviewProps["renderPayoff"];
}

export function RfqDetail({ item, snapshot, bridge, run, busy, now, renderStructure, renderPayoff }: RfqDetailProps) {
  const { features, reconciliation } = snapshot;
  const offer = item.offer;
  const open = !isClosedOrDeclined(item);
  const left = isFilled(item)
    ? "Filled"
    : !open
      ? "Request closed"
      : now === null
        ? "Time unavailable"
        : `${Math.max(0, Math.ceil((offer.window_ends_at - now) / 1000))} s left`;
  const chosen = item.selectedSubscriptionId
    ? snapshot.subscriptions.find((subscription) => subscription.id === item.selectedSubscriptionId)
    : undefined;
  const disarmed = snapshot.paused || reconciliation.status !== "complete" || reconciliation.explicitResumeRequired;
  const approveQuotes = item.mode === "approveQuotes";

  const decline =
    open && !item.quote ? (
      <div className="make-decline">
        <button
          type="button"
          title={LOCAL_DECLINE}
          disabled={busy}
          onClick={() => run(() => bridge.decline(snapshot.revision, item.rfqId))}
        >
          Decline locally
        </button>
        <p className="hint">{LOCAL_DECLINE}</p>
      </div>
    ) : null;

  return (
    <section className="make-rfq-detail" aria-label={`RFQ ${item.rfqId}`}>
      <h3>RFQ {item.rfqId}</h3>
      <p>
        Taker {offer.side === "buy" ? "buys; you sell" : "sells; you buy"} · {handlingModeLabel(item.mode)} · {left}
      </p>
      {offer.taker_tier ? <p>Taker tier: {offer.taker_tier}</p> : null}
      {item.reason ? <p className="make-blocker">{item.reason}</p> : null}
      {item.modeChoiceRequired && open ? (
        <SubscriptionChoice
          key={`${item.rfqId}\u0000${item.requestToken}\u0000${snapshot.configurationRevision}`}
          item={item}
          snapshot={snapshot}
          busy={busy}
          onChoose={(subscriptionId) =>
            run(() => bridge.chooseSubscription(snapshot.revision, item.rfqId, subscriptionId))
          }
        />
      ) : null}
      {item.selectedSubscriptionId ? (
        <p>
          Chosen subscription: {subscriptionName(chosen, item.selectedSubscriptionId)}{" "}
          <InfoPopover label="About chosen subscription">Configuration changes invalidate the choice.</InfoPopover>
        </p>
      ) : null}
      {item.status === "restored" ? (
        <p className="make-blocker">
          Restored request is disarmed. Exchange sync and explicit Resume are required before pricing or publication.
        </p>
      ) : null}
      {disarmed ? (
        <p className="hint">Approvals remain disarmed until exchange sync is complete and you explicitly Resume.</p>
      ) : null}
      <RfqSummary item={item} />
      <details>
        <summary>Exact structure and payoff details</summary>
        {renderStructure?.(item, makerSide(item))}
      </details>
      {item.mode === "approveRequests" && open ? (
        <div className="make-request-approval">
          <p>
            {HANDLING_MODES[0].caption}{" "}
            <InfoPopover label="About request approval scope">
              Approval covers the initial quote and updates to this RFQ within your hard limits.
            </InfoPopover>
          </p>
          <ApprovalBlockers blockers={approvalBlockers(item, snapshot, now, busy, "awaitingRequestApproval")} />
          {!features.publication ? <p className="hint">Request publication unavailable</p> : null}
          <button
            type="button"
            className="primary"
            disabled={busy || !canApproveRequest(item, snapshot, now)}
            onClick={() => {
              const token = item.requestToken;
              if (token) run(() => bridge.approveRequest(snapshot.revision, item.rfqId, token));
            }}
          >
            Approve request for pricing
          </button>
        </div>
      ) : null}
      {approveQuotes ? (
        <p>
          Each exact quote/update{" "}
          <InfoPopover label="About exact quote approval">
            Every new price or update requires its own exact quote approval. Request approval is not used in this mode.
          </InfoPopover>
        </p>
      ) : null}
      {item.mode === "automatic" ? (
        <p>
          <Chip>Automatic</Chip> Within limits after activation{" "}
          <InfoPopover label="About Automatic handling">
            Automatic handling has no per-request approval. It remains subject to app readiness, hard limits and explicit
            activation; viewing this request never starts pricing.
          </InfoPopover>
        </p>
      ) : null}
      {!features.pricing ? <p className="hint">Request approval and RFQ pricing unavailable in this build.</p> : null}
      <QuoteReview
        item={item}
        snapshot={snapshot}
        bridge={bridge}
        run={run}
        busy={busy}
        now={now}
        decline={approveQuotes ? decline : undefined}
        renderPayoff={renderPayoff}
      />
      {approveQuotes ? null : decline}
    </section>
  );
}
