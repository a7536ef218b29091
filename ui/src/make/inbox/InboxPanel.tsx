// The Inbox tab of the Make workspace: the RFQs routed to this maker and admitted locally, one
// card each, and the detail of the one selected. It reads the workspace's snapshot and acts only
// through the workspace's `run`, one action at a time, and takes server time from the workspace's
// Make server clock.
import { memo, useState, type ReactNode } from "react";
import { Chip } from "../../components/Chip";
import { CoinIcon } from "../../components/CoinIcon";
import { Countdown } from "../../components/Countdown";
import { InfoPopover } from "../../components/InfoPopover";
import { Money } from "../../components/Money";
import { shortName } from "../../format/assets";
import { handlingModeLabel } from "../handling";
import type { MakeBridge } from "../MakeBridge";
import type { InboxItem, MakeSnapshot } from "../types";
import { isFilled, isoTime, kindsText, statusLabel, timeRuns } from "./model";
import type { MakeRun, QuoteReviewProps } from "./QuoteReview";
import { RfqDetail } from "./RfqDetail";

export interface InboxCardsProps {
  inbox: InboxItem[];
  selected: string | null;
  now: number | null;
  onSelect(rfqId: string): void;
}

const InboxCard = memo(function InboxCard({
  item,
  selected,
  now,
  onSelect,
}: {
  item: InboxItem;
  selected: boolean;
  now: number | null;
  onSelect(rfqId: string): void;
}) {
  const { structure, computed } = item.offer.contract;
  const blocks = structure.payoff.sum.length;
  const expiry = isoTime(structure.expiry);
  return (
    <li className={selected ? "make-rfq-card is-selected" : "make-rfq-card"}>
      <p className="eyebrow">{handlingModeLabel(item.mode)}</p>
      <p className="make-rfq-assets">
        {structure.assets.map(({ asset }) => (
          <span key={asset} className="make-asset-tag">
            <CoinIcon symbol={asset} />
            {shortName(asset)}
          </span>
        ))}
      </p>
      <p className="eyebrow">⌁ {kindsText(item)}</p>
      {timeRuns(item) ? (
        <Countdown
          remaining={now === null ? null : item.offer.window_ends_at - now}
          duration={0}
          label="RFQ window"
        />
      ) : null}
      <Chip tone={item.status === "live" ? "live" : "neutral"}>{isFilled(item) ? "Filled" : statusLabel(item.status)}</Chip>
      <p>
        Maker {item.offer.side === "buy" ? "sells" : "buys"} · {blocks} block(s) · size {structure.size}
      </p>
      <p>Expires {expiry ? expiry.replace("T", " ").replace(".000Z", " UTC") : "Invalid expiry"}</p>
      <p>
        {computed.bound_kind} payout bound <Money value={computed.max_payout_usd} />
      </p>
      <small>RFQ {item.rfqId}</small>
      {item.reason ? <p className="make-blocker">{item.reason}</p> : null}
      <button
        type="button"
        aria-label={`Open RFQ ${item.rfqId}`}
        aria-pressed={selected}
        onClick={() => onSelect(item.rfqId)}
      >
        Review request <span aria-hidden="true">→</span>
      </button>
    </li>
  );
});

export const InboxCards = memo(function InboxCards({ inbox, selected, now, onSelect }: InboxCardsProps) {
  return (
    <ul className="make-rfq-cards" aria-label="Custom RFQ Inbox">
      {inbox.map((item) => (
        <InboxCard key={item.rfqId} item={item} selected={item.rfqId === selected} now={now} onSelect={onSelect} />
      ))}
    </ul>
  );
});

export interface InboxPanelProps {
  /** The workspace's Make snapshot. */
  snapshot: MakeSnapshot;
  bridge: MakeBridge;
  /** The workspace's one-action-at-a-time wrapper. */
  run: MakeRun;
  /** The workspace's busy flag (an action in flight). */
  busy: boolean;
  /** Server time from the workspace's Make server clock; null when unavailable. */
  now: number | null;
  /** Opens the Subscriptions tab. */
  onOpenSubscriptions(): void;
  /** The structure card of the offer's contract on the maker's side. */
  renderStructure?: (item: InboxItem, side: "buy" | "sell") => ReactNode;
  /** The payoff section of the shown quote on the maker's side, with its premium. */
  renderPayoff?: QuoteReviewProps["renderPayoff"];
}

export const InboxPanel = memo(function InboxPanel({
  snapshot,
  bridge,
  run,
  busy: workspaceBusy,
  now,
  onOpenSubscriptions,
  renderStructure,
  renderPayoff,
}: InboxPanelProps) {
  const [selected, setSelected] = useState<string | null>(null);
  const busy = workspaceBusy || snapshot.corruptStore;
  const inbox = snapshot.inbox;
  const item = selected === null ? undefined : inbox.find((candidate) => candidate.rfqId === selected);

  return (
    <section className="make-inbox" aria-label="Make Inbox">
      <h3>
        Inbox{" "}
        <InfoPopover label="About Inbox routing and AI capacity">
          Configured capacity {snapshot.pool.configuredCapacity}. Waiting approvals and policy evaluations do not count.
          Matching uses this app’s filters; it does not permit sending a quote.
        </InfoPopover>
      </h3>
      {now === null ? (
        <p>
          <Chip tone="warning" icon="!">
            Time unavailable
          </Chip>{" "}
          Fresh server time is required for approvals.
        </p>
      ) : null}
      {inbox.length ? (
        <InboxCards inbox={inbox} selected={selected} now={now} onSelect={setSelected} />
      ) : (
        <div className="make-inbox-empty">
          <p>
            <strong>No requests waiting</strong>{" "}
            <InfoPopover label="About the empty Inbox">
              No RFQs in the local Inbox. Unpublished subscriptions do not receive exchange routing.
            </InfoPopover>
          </p>
          <p className="hint">Unpublished subscriptions do not receive exchange routing.</p>
          <button type="button" onClick={onOpenSubscriptions}>
            Review subscriptions
          </button>
        </div>
      )}
      {item ? (
        <RfqDetail
          key={item.rfqId}
          item={item}
          snapshot={snapshot}
          bridge={bridge}
          run={run}
          busy={busy}
          now={now}
          renderStructure={renderStructure}
          renderPayoff={renderPayoff}
        />
      ) : null}
    </section>
  );
});
