// A subscription revision as the page shows it, and the review of its staged draft with the exact
// Apply of that revision.
import { memo, useEffect, useRef } from "react";
import { InfoPopover } from "../components/InfoPopover";
import { Money } from "../components/Money";
import { shortName } from "../format/assets";
import { platformText } from "../platform/words";
import { handlingModeLabel } from "./handling";
import type { HandlingMode, SubscriptionDraft, SubscriptionView } from "./types";

function minutes(ms: number): string {
  return String(ms / 60_000);
}

export interface SubscriptionDraftSummaryProps {
  draft: SubscriptionDraft;
  /** The Make lane's global handling mode, named when the revision has no override. */
  globalMode: HandlingMode | null | undefined;
}

export function SubscriptionDraftSummary({ draft, globalMode }: SubscriptionDraftSummaryProps) {
  const { filters } = draft;
  const assets = filters.assets.map(shortName);
  const kinds = filters.blockKinds.map((kind) => kind.replaceAll("_", " "));
  return (
    <div className="subscription-summary">
      <p>{draft.description}</p>
      <dl className="settings-facts">
        <dt>Assets</dt>
        <dd>{assets.length ? assets.join(", ") : "None"}</dd>
        <dt>Combinations</dt>
        <dd>{filters.allowCombinations ? "Allowed" : "One asset per request"}</dd>
        <dt>Block types</dt>
        <dd>{kinds.length ? kinds.join(", ") : "None"}</dd>
        <dt>Expiry range</dt>
        <dd>
          {minutes(filters.minExpiryMs)}–{minutes(filters.maxExpiryMs)} minutes
        </dd>
        <dt>Maximum full-size payout</dt>
        <dd title={`${filters.maxPayoutUsd} USD`}>
          <Money value={filters.maxPayoutUsd} />
        </dd>
        <dt>Routing rate</dt>
        <dd>{filters.rfqsPerSecond} RFQs per second</dd>
        <dt>Handling</dt>
        <dd>
          {draft.modeOverride
            ? `Override: ${handlingModeLabel(draft.modeOverride)}`
            : `Use global: ${handlingModeLabel(globalMode)}`}
        </dd>
      </dl>
      <details>
        <summary>Exact subscription payout</summary>
        <p>{filters.maxPayoutUsd} USD</p>
      </details>
    </div>
  );
}

export interface SubscriptionDraftReviewProps {
  subscription: SubscriptionView;
  globalMode: HandlingMode | null | undefined;
  /** Whether subscriptions reach the exchange; without it the wording is local-only. */
  transport: boolean;
  /** Why Apply is unavailable; null when it may be pressed. */
  disabledReason?: string | null;
  disabled: boolean;
  /** Focus the heading: the tab is active and this revision was just staged. */
  focusHeading?: boolean;
  onApply(subscription: SubscriptionView, draftVersion: number): void;
  onDiscard(subscription: SubscriptionView, draftVersion: number): void;
}

export const SubscriptionDraftReview = memo(function SubscriptionDraftReview({
  subscription,
  globalMode,
  transport,
  disabledReason,
  disabled,
  focusHeading = false,
  onApply,
  onDiscard,
}: SubscriptionDraftReviewProps) {
  const heading = useRef<HTMLHeadingElement>(null);
  const draft = subscription.draft;
  const revision = subscription.draftRevision;
  useEffect(() => {
    if (focusHeading) heading.current?.focus();
  }, [focusHeading, revision]);
  if (!draft || revision === null || revision === undefined) return null;
  return (
    <section className="subscription-draft-review" aria-label="Subscription draft review">
      <h4 ref={heading} tabIndex={-1}>
        Review subscription draft {revision}
      </h4>
      <SubscriptionDraftSummary draft={draft} globalMode={globalMode} />
      <p>
        Apply exact draft {revision} · {transport ? "await exchange confirmation" : "local only · no routing"}{" "}
        <InfoPopover label="About applying this subscription draft">
          {transport
            ? "Apply requests this exact subscription revision. Check its remote state for exchange confirmation."
            : platformText(
                "Apply saves this exact reviewed revision and desired enabled state on this Mac only. It does not publish a subscription or enable routing on the exchange.",
              )}
        </InfoPopover>
      </p>
      {disabled ? <p className="hint">{disabledReason ?? "Review unavailable"}</p> : null}
      <div className="settings-actions">
        <button type="button" className="primary" disabled={disabled} onClick={() => onApply(subscription, revision)}>
          {transport ? "Apply subscription revision" : "Apply local subscription"}
        </button>
        <button type="button" disabled={disabled} onClick={() => onDiscard(subscription, revision)}>
          Discard subscription draft
        </button>
      </div>
    </section>
  );
});
