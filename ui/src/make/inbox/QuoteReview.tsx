// The quote of one RFQ: its exact draft, the reviewed maker risk, and the actions that refresh,
// review, approve or withdraw it. Approval is offered only for the exact draft a fresh review
// bound, with the review's token, and is never sent again by the page on its own.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Chip } from "../../components/Chip";
import { Countdown } from "../../components/Countdown";
import { LimitMeter } from "../../components/LimitMeter";
import { Money } from "../../components/Money";
import { shortName } from "../../format/assets";
import { formatOnTick, formatUsdCents, formatUsdText } from "../../format/money";
import { formatRecordTime } from "../../activity/activityModel";
import { useTimeZone } from "../../settings/SettingsProvider";
import { hasMakeCode, type MakeBridge } from "../MakeBridge";
import type { InboxItem, MakeSnapshot, QuoteDraft, QuoteRisk, PublishedQuote } from "../types";
import {
  approvalBlockers,
  canPriceQuote,
  canPublishQuote,
  canQuoteAgain,
  exactUsd,
  isNegative,
  makerSide,
  quoteStatusWords,
  reviewMatches,
  riskFreshness,
  riskKey,
  riskValid,
  timeRuns,
  type RiskFreshness,
} from "./model";

/** Runs one Make action through the workspace: one at a time, its reply taken, a refusal shown. */
export type MakeRun = (action: () => Promise<MakeSnapshot>) => Promise<unknown> | void;

export const PRICING_UNAVAILABLE = "Quote pricing and review unavailable in this build.";
export const PUBLICATION_UNAVAILABLE =
  "Quote publication and withdrawal unavailable in this build. Nothing here sends a quote.";

const SIDE_ICON = { buy: "↗", sell: "↙" } as const;

export function ApprovalBlockers({ blockers }: { blockers: string[] }) {
  if (!blockers.length) return null;
  return (
    <ul className="make-blockers" role="status" aria-label="Pricing and approval status">
      {blockers.map((text) => (
        <li key={text}>{text}</li>
      ))}
    </ul>
  );
}

const RISK_ROWS: readonly { key: keyof QuoteRisk; label: string; signed?: boolean }[] = [
  { key: "balanceUsd", label: "Total balance (available + locked)" },
  { key: "collateralUsd", label: "Maker collateral (excl. fee)" },
  { key: "makerFeeUsd", label: "Maker fee (1% of premium)" },
  { key: "netPremiumUsd", label: "Net premium (maker cashflow)", signed: true },
  { key: "reservationUsd", label: "Total reserved (incl. 1% maker fee)" },
  { key: "perRfqLimitUsd", label: "Per-RFQ limit" },
  { key: "perRfqHeadroomUsd", label: "Per-RFQ headroom", signed: true },
  { key: "aggregateExposureAfterUsd", label: "Aggregate exposure after quote" },
  { key: "aggregateLimitUsd", label: "Aggregate limit" },
  { key: "aggregateHeadroomUsd", label: "Aggregate headroom", signed: true },
];

function tone(text: string): string {
  if (isNegative(text)) return "down";
  return /^\+?0*(?:\.0*)?$/.test(text) ? "" : "up";
}

export function RiskVisual({ risk, freshness }: { risk: QuoteRisk; freshness: RiskFreshness }) {
  const net = risk.netPremiumUsd;
  return (
    <div className="make-risk-visual">
      <div className="make-chips">
        {freshness === "fresh" ? (
          <Chip tone="live" icon="●">
            Risk review fresh
          </Chip>
        ) : (
          <Chip tone="warning" icon="!">
            {freshness === "noTime" ? "Server time unavailable" : freshness === "ahead" ? "Timestamp ahead" : "Risk expired"}
          </Chip>
        )}
        {risk.reducingExistingExposure ? (
          <Chip icon="↘">Reducing update</Chip>
        ) : (
          <Chip>Not a reducing update</Chip>
        )}
      </div>
      <LimitMeter
        label="Per request · reserved incl. fee"
        used={risk.reservationUsd}
        limit={risk.perRfqLimitUsd}
        headroom={risk.perRfqHeadroomUsd}
      />
      <LimitMeter
        label="Aggregate · after quote"
        used={risk.aggregateExposureAfterUsd}
        limit={risk.aggregateLimitUsd}
        headroom={risk.aggregateHeadroomUsd}
      />
      <dl className="make-cashflow">
        <dt>Balance incl. locked</dt>
        <dd>
          <Money value={risk.balanceUsd} />
        </dd>
        <dt>Collateral +</dt>
        <dd>
          <Money value={risk.collateralUsd} />
        </dd>
        <dt>Maker fee · 1% =</dt>
        <dd>
          <Money value={risk.makerFeeUsd} />
        </dd>
        <dt>Total reserved</dt>
        <dd>
          <Money value={risk.reservationUsd} />
        </dd>
        <dt>Net cashflow</dt>
        <dd className={isNegative(net) ? "down" : undefined}>
          <Money value={net} signed />
        </dd>
      </dl>
    </div>
  );
}

export function RiskReview({ risk, now }: { risk: QuoteRisk | null | undefined; now: number | null }) {
  const zone = useTimeZone();
  const freshness = riskFreshness(risk, now);
  if (!riskValid(risk)) {
    return (
      <section className="make-risk-review" aria-label="Reviewed maker risk">
        <p className="make-blocker">Risk unavailable. Request a fresh exact review before approval.</p>
      </section>
    );
  }
  const age =
    now === null
      ? "Time unavailable"
      : risk.asOf > now
        ? "Timestamp ahead of server time"
        : `${Math.floor((now - risk.asOf) / 1000)} s old`;
  return (
    <section className="make-risk-review" aria-label="Reviewed maker risk">
      <RiskVisual risk={risk} freshness={freshness} />
      {freshness !== "fresh" ? (
        <p className="make-blocker">
          Risk unavailable. Fresh server time and a risk review less than 60 s old are required. Request a fresh exact
          review before approval.
        </p>
      ) : null}
      <details>
        <summary>Exact reviewed amounts and timestamp</summary>
        <p>
          As of {formatRecordTime(risk.asOf, zone)} (server time) · {age}
          {freshness === "fresh" ? " · Fresh" : " · Expired or freshness unavailable"}
        </p>
        <dl className="make-risk-amounts">
          {RISK_ROWS.map(({ key, label, signed }) => {
            const text = risk[key] as string;
            return (
              <div key={key}>
                <dt>{label}</dt>
                <dd className={signed ? tone(text) || undefined : undefined}>{exactUsd(text, signed)}</dd>
              </div>
            );
          })}
        </dl>
        <p>
          {risk.reducingExistingExposure
            ? "Reduces existing exposure. Headroom may remain negative for a reducing update above budget; app limits still apply."
            : "Not a reducing update."}
        </p>
        <p>Amounts apply to this exact draft. Approval rechecks risk; a changed financial impact requires another review.</p>
      </details>
    </section>
  );
}

function overBy(headroom: string): string {
  const text = formatUsdCents(headroom.replace(/^-/, ""));
  return text === "$0.00" ? "less than $0.01" : text;
}

/** The quote action bar's own lines: the headroom a valid review overruns, and a reducing update. */
export function QuoteActionBar({ risk, children }: { risk: QuoteRisk | null | undefined; children: ReactNode }) {
  const valid = riskValid(risk);
  const over = valid
    ? ([
        ["Per RFQ", risk.perRfqHeadroomUsd],
        ["Aggregate", risk.aggregateHeadroomUsd],
      ] as const).filter(([, headroom]) => isNegative(headroom))
    : [];
  return (
    <div className="make-quote-actions" role="group" aria-label="Quote actions">
      {over.length ? (
        <ul className="make-over">
          {over.map(([label, headroom]) => (
            <li key={label} title={`${headroom} USD headroom`}>
              {label}: Over by {overBy(headroom)}
            </li>
          ))}
          {valid && risk.reducingExistingExposure ? <li>Reducing update · app limits apply</li> : null}
        </ul>
      ) : null}
      {children}
    </div>
  );
}

function WithdrawBlock({
  quote,
  busy,
  publication,
  onWithdraw,
}: {
  quote: PublishedQuote;
  busy: boolean;
  publication: boolean;
  onWithdraw(version: number): void;
}) {
  const reason = busy
    ? "Operation pending"
    : quote.status !== "live"
      ? `Quote status: ${quoteStatusWords(quote.status)}`
      : !publication
        ? "Withdrawal unavailable"
        : null;
  return (
    <div className="make-withdraw">
      <p>
        Published quote {quote.quoteId} · version {quote.version} · {quoteStatusWords(quote.status)}
      </p>
      <button type="button" disabled={reason !== null} onClick={() => onWithdraw(quote.version)}>
        Withdraw quote version {quote.version}
      </button>
      {reason ? <p className="hint">{reason}</p> : null}
      <p className="hint">Withdrawal reduces risk and needs no approval. It is not gated on pricing readiness or Resume.</p>
    </div>
  );
}

export interface QuoteReviewProps {
  item: InboxItem;
  snapshot: MakeSnapshot;
  bridge: MakeBridge;
  run: MakeRun;
  busy: boolean;
  now: number | null;
  /** The decline control, placed in the action bar in the "approveQuotes" mode. */
  decline?: ReactNode;
  /** The payoff section for the maker's side and the shown premium. */
  renderPayoff?: (item: InboxItem, side: "buy" | "sell", premiumUsd: string) => ReactNode;
}

const RISK_NOT_FRESH: Readonly<Record<Exclude<RiskFreshness, "fresh">, string>> = {
  invalid: "Risk data unavailable",
  noTime: "Server time unavailable",
  ahead: "Risk timestamp ahead of server time",
  expired: "Risk expired",
};

export function QuoteReview({ item, snapshot, bridge, run, busy, now, decline, renderPayoff }: QuoteReviewProps) {
  const review = item.quoteReview;
  const zone = useTimeZone();
  const [remembered, setRemembered] = useState<string | null>(() => riskKey(review?.risk));
  const [stale, setStale] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const inFlight = useRef(false);
  const awaitingReview = useRef(false);
  const heading = useRef<HTMLHeadingElement>(null);

  const { features } = snapshot;
  const working = busy || refreshing;
  const pricing = canPriceQuote(item, snapshot, now);
  const publication = canPublishQuote(item, snapshot, now);
  const draft = item.draftQuote;
  const shown: QuoteDraft | PublishedQuote | null = draft ?? review?.draft ?? item.quote;
  const side = makerSide(item);
  const approveQuotes = item.mode === "approveQuotes";

  useEffect(() => {
    if (awaitingReview.current && review) {
      awaitingReview.current = false;
      heading.current?.focus();
    }
  }, [review]);

  const again = canQuoteAgain(item, snapshot, now);
  const refresh = () => {
    if (inFlight.current || working || !(pricing || again) || !item.requestToken) return;
    inFlight.current = true;
    setRefreshing(true);
    const token = item.requestToken;
    Promise.resolve(run(() => bridge.stageQuote(snapshot.revision, item.rfqId, token))).finally(() => {
      inFlight.current = false;
      setRefreshing(false);
    });
  };
  const requestReview = () => {
    if (!draft) return;
    run(async () => {
      const reply = await bridge.reviewQuote(snapshot.revision, item.rfqId, draft.revision);
      const next = reply.inbox.find((candidate) => candidate.rfqId === item.rfqId);
      setRemembered(riskKey(next?.quoteReview?.risk));
      setStale(false);
      awaitingReview.current = true;
      return reply;
    });
  };
  const approve = () => {
    if (!review) return;
    const token = review.token;
    run(async () => {
      try {
        return await bridge.approveQuote(snapshot.revision, item.rfqId, token);
      } catch (error) {
        if (hasMakeCode(error) && error.code === "staleRevision") setStale(true);
        throw error;
      }
    });
  };
  const withdraw = (version: number) => {
    run(() => bridge.withdraw(snapshot.revision, item.rfqId, version));
  };

  const matches = reviewMatches(item, snapshot.configurationRevision);
  const freshness = riskFreshness(review?.risk, now);
  const keyChanged = !!review && riskKey(review.risk) !== remembered;
  const reviewDraftOpen = !!review && now !== null && now < review.draft.validUntil;
  const draftExpired = !!draft && now !== null && now >= draft.validUntil;
  const canReview = !working && publication && !!draft && now !== null && now < draft.validUntil;
  const canApprove =
    !working && publication && matches && freshness === "fresh" && !keyChanged && !stale && reviewDraftOpen;

  const validUntil = shown?.validUntil ?? null;
  const riskAsOf = riskValid(review?.risk) ? review.risk.asOf : null;
  const remaining = validUntil !== null && now !== null ? Math.min(validUntil, item.offer.window_ends_at) - now : null;
  const duration = validUntil !== null ? Math.max(1, validUntil - (riskAsOf ?? snapshot.serverAsOf ?? validUntil)) : 1;
  const tick = (asset: string) => snapshot.assets.find((entry) => entry.context.asset === asset)?.tickSize ?? null;
  const withdrawBlock = item.quote ? (
    <WithdrawBlock quote={item.quote} busy={busy} publication={features.publication} onWithdraw={withdraw} />
  ) : null;

  return (
    <section className="make-quote-review" aria-label="Quote review">
      <h3 ref={heading} tabIndex={-1}>
        Quote review
      </h3>
      {!approveQuotes && !features.pricing ? <p className="hint">{PRICING_UNAVAILABLE}</p> : null}
      {!approveQuotes && !features.publication ? <p className="hint">{PUBLICATION_UNAVAILABLE}</p> : null}
      {shown ? (
        <div className="make-quote">
          <p className="eyebrow">Total premium</p>
          <p className="make-premium">
            <Money value={shown.premiumUsd} />
          </p>
          <Chip icon={SIDE_ICON[side]}>Maker side: {side}</Chip>
          {timeRuns(item) ? <Countdown remaining={remaining} duration={duration} /> : null}
          {approveQuotes && timeRuns(item) ? (
            <RiskReview risk={review?.risk} now={now} />
          ) : item.mode === "automatic" && item.quote ? (
            <p className="hint">Published automatically within your limits. No quote approval is needed.</p>
          ) : null}
          <details>
            <summary>Exact quote terms</summary>
            <p>
              Total premium {formatUsdText(shown.premiumUsd)} · Maker side: {side}. Valid until {formatRecordTime(shown.validUntil, zone)}.
            </p>
          </details>
          <ul className="make-bands">
            {shown.bands.map((band) => (
              <li key={band.asset}>
                {shortName(band.asset)} reference {formatOnTick(band.ref_price, tick(band.asset))} · maximum move{" "}
                {band.max_move_bps} bps
              </li>
            ))}
          </ul>
          <details>
            <summary>Quote payoff scenarios · before fees</summary>
            {renderPayoff?.(item, side, shown.premiumUsd)}
          </details>
        </div>
      ) : (
        <p className="hint">No quote draft or published quote yet.</p>
      )}
      {approveQuotes ? (
        <QuoteActionBar risk={review?.risk}>
          {review ? (
            <p className="make-binding">
              RFQ {item.rfqId}
              <span>
                {" "}
                This RFQ + request · exact draft {review.draft.revision} · config {review.configurationRevision}
              </span>
              <span className="visually-hidden">
                {" "}
                Draft revision {review.draft.revision}. Approval binds this RFQ, request and exact quote draft.
              </span>
            </p>
          ) : null}
          <ApprovalBlockers blockers={approvalBlockers(item, snapshot, now, busy, "awaitingQuoteApproval")} />
          {!features.pricing ? <p className="hint">{PRICING_UNAVAILABLE}</p> : null}
          {!features.publication ? <p className="hint">{PUBLICATION_UNAVAILABLE}</p> : null}
          {(review && !draft) || draftExpired ? <p className="make-blocker">Quote draft expired. Refresh to price it again.</p> : null}
          {review && !matches ? (
            <p className="make-blocker">Quote review is stale. Request a fresh exact review before approval.</p>
          ) : null}
          {keyChanged || stale ? (
            <p className="make-blocker">Financial impact or review changed. Request a fresh exact review before approval.</p>
          ) : null}
          {review && freshness !== "fresh" ? (
            <p className="make-blocker">{RISK_NOT_FRESH[freshness]} · Review again before approval.</p>
          ) : null}
          <div className="settings-actions">
            <button type="button" disabled={working || !pricing} onClick={refresh}>
              Refresh quote draft
            </button>
            <button type="button" disabled={!canReview} onClick={requestReview}>
              Review exact quote draft
            </button>
            {review ? (
              <button
                type="button"
                className="make-approve"
                title="Approval binds this RFQ, request and exact quote draft."
                disabled={!canApprove}
                onClick={approve}
              >
                Approve exact quote
              </button>
            ) : null}
          </div>
          {decline}
          {withdrawBlock}
        </QuoteActionBar>
      ) : withdrawBlock ? (
        <QuoteActionBar risk={review?.risk}>
          {item.mode === "automatic" && item.quote?.status === "withdrawn" ? (
            <div className="settings-actions">
              <p className="hint">A withdrawn quote is not published again until you ask for it.</p>
              <button type="button" disabled={working || !again} onClick={refresh}>
                Price and publish again
              </button>
            </div>
          ) : null}
          {withdrawBlock}
        </QuoteActionBar>
      ) : null}
    </section>
  );
}
