// The strategy review: the effective quotes of one preview plan against the live sheet, every
// check that blocks it, the agent's rationale and "Go live". What is shown is frozen when the page
// opens; the checks follow the newest snapshots, so a plan that changed under the user is never
// offered. "Go live" sends "apply_agent_plan" once per press with the frozen turn id and nothing
// resends it.
import { memo, useEffect, useMemo, useRef, useState } from "react";
import { AgentMarkdown } from "../agent/AgentMarkdown";
import type { PreviewAsset } from "../bridge/commands";
import { formatOnTick } from "../format/money";
import { fullName, shortName, type CatalogAsset } from "../format/assets";
import { HORIZONS } from "../model/fairValue";
import type { AgentSnapshot, AppSnapshot } from "../model/snapshots";
import { rejectionText } from "../model/startup";
import type { RiskStatus } from "../risk/riskModel";
import {
  APPLY_FAILED,
  adjustedByLimits,
  allowableAssets,
  blockingReason,
  estimateFor,
  formatCents,
  formatMaxSize,
  formatOffer,
  formatVol,
  goLiveCheck,
  headline,
  listOf,
  liveRows,
  nothingToChange,
  rationale,
  reenabledAssets,
  rowChanges,
  savedMaximum,
  type FrozenReview,
  type LiveRow,
} from "./reviewModel";

export interface StrategyReviewPageProps {
  snapshot: AppSnapshot;
  agent: AgentSnapshot | undefined;
  /** The binding and the reviewed turn, frozen when the review opened. */
  frozen: FrozenReview;
  /** The tradable assets, in catalog order. */
  tradable: readonly CatalogAsset[];
  riskStatus: RiskStatus;
  /** The exchange limits in one line. */
  exchangeLabel: string;
  /** The shell's blocked reason. */
  blockedReason: string | null;
  /** Applies a reviewed plan; absent where going live is unavailable. */
  applyPlan?: (turnId: number) => Promise<AgentSnapshot>;
  /** Hands a fresh agent snapshot to the shell. */
  onSnapshot(agent: AgentSnapshot): void;
  /** Opens Settings → Markets for an asset. */
  onAllowAsset(symbol: string): void;
  /** Opens the chat over the review. */
  onEditWithAgent(): void;
  onBack(): void;
}

function Change({ current, proposed, changed }: { current: string | undefined; proposed: string; changed: boolean }) {
  if (!changed) return <span>{proposed}</span>;
  return (
    <span className="review-change is-changed">
      {current ?? "New"} → {proposed}
    </span>
  );
}

function PlanRow({
  row,
  live,
  market,
  tradable,
}: {
  row: PreviewAsset;
  live: LiveRow | undefined;
  market: AppSnapshot["market"];
  tradable: readonly CatalogAsset[];
}) {
  const changes = rowChanges(row, live);
  const estimate = estimateFor(row, market, tradable);
  const tick = tradable.find((asset) => asset.symbol === row.symbol)?.tickSize ?? market.priceTicks?.[row.symbol];
  return (
    <tr>
      <th scope="row">
        <span className="review-asset-short">{shortName(row.symbol)}</span>{" "}
        <span className="review-asset-full">{fullName(row.symbol)}</span>
      </th>
      {HORIZONS.map((horizon, i) => (
        <td key={horizon}>
          <Change
            current={live ? formatVol(live.vol[i]) : undefined}
            proposed={formatVol(row.vol[i])}
            changed={changes.vol[i]}
          />
        </td>
      ))}
      <td>
        <Change current={live ? formatCents(live.edge) : undefined} proposed={formatCents(row.edge)} changed={changes.edge} />
      </td>
      <td>
        <Change
          current={live ? formatMaxSize(live.size) : undefined}
          proposed={formatMaxSize(row.size)}
          changed={changes.size}
        />
      </td>
      <td>
        {estimate.kind === "quote" ? (
          <span className="review-estimate">
            <span>Up {formatOffer(estimate.up)}</span> <span>Down {formatOffer(estimate.down)}</span>{" "}
            <span>Strike ${formatOnTick(estimate.strike, tick)}</span>
          </span>
        ) : (
          <span className="review-estimate-reason">{estimate.reason}</span>
        )}
      </td>
    </tr>
  );
}

function StrategyReviewPageView(props: StrategyReviewPageProps) {
  const { snapshot, agent, frozen, tradable, riskStatus, exchangeLabel, blockedReason, applyPlan } = props;
  const [applying, setApplying] = useState(false);
  const [approved, setApproved] = useState(false);
  const [applyError, setApplyError] = useState<string | null>(null);
  const pending = useRef(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const workflow = agent?.workflow;
  const market = snapshot.market;
  const preview = frozen.turn?.preview ?? null;
  const assets = preview?.assets ?? [];
  const tradableSymbols = useMemo(() => tradable.map((asset) => asset.symbol), [tradable]);
  const live = useMemo(() => liveRows(market), [market]);

  const check = goLiveCheck({ snapshot, agent, frozen, tradable: tradableSymbols });
  const blocking = blockingReason({ applyError, blockedReason, riskStatus, check, canApply: !!applyPlan });
  const unchanged = nothingToChange({ approved, turn: frozen.turn, workflow, market, check, tradable: tradableSymbols });
  const reasonText = useMemo(() => rationale(frozen.turn), [frozen.turn]);
  const reenabled = reenabledAssets(preview, workflow);
  const allowable = allowableAssets(workflow, preview, tradableSymbols);
  const goLiveDisabled = blocking !== null || approved || unchanged || applying;

  const goLive = async () => {
    const id = frozen.binding.turnId;
    if (pending.current || goLiveDisabled || !applyPlan || id === null) return;
    pending.current = true;
    setApplying(true);
    setApplyError(null);
    try {
      const next = await applyPlan(id);
      if (!alive.current) return;
      props.onSnapshot(next);
      setApproved(true);
    } catch (failure) {
      if (alive.current) setApplyError(rejectionText(failure, APPLY_FAILED));
    } finally {
      pending.current = false;
      if (alive.current) setApplying(false);
    }
  };

  const [panelMark, panelTitle, panelText] = approved
    ? ["✓", "Plan approved", "Your approval was sent. Check Sheets for the exchange’s live status."]
    : unchanged
      ? ["✓", "Nothing to change", "Your live quotes already match this plan. Ask your agent for a new preview to change them."]
      : blocking !== null
        ? ["!", "Resolve this check before going live", blocking]
        : [
            "✓",
            "Passes your limits",
            "All proposed assets are allowed and sizes are within your saved limits. No active risk check blocks this plan.",
          ];
  const footer = applying
    ? "Applying the plan you reviewed…"
    : approved
      ? "Plan approved. Check Sheets for the exchange’s live status."
      : unchanged
        ? "Your live quotes already match this plan."
        : blocking !== null
          ? "Resolve the blocking check, then review again."
          : "This plan takes effect only when you click Go live. STOP withdraws its offers.";

  return (
    <section className="view-page strategy-review-page" aria-label="Review strategy" data-testid="strategy-review-page">
      <nav className="review-breadcrumb" aria-label="Breadcrumb">
        <button type="button" className="link-button" onClick={props.onBack}>
          Sheets
        </button>
        <span aria-hidden="true">/</span>
        <span aria-current="page"> Review strategy</span>
      </nav>
      <h1>{headline(preview, market)}</h1>
      <p>
        {assets.length > 0
          ? "Review the effective quotes below. Your saved limits stay unchanged."
          : "Ask your agent for a strategy preview, then review it here."}
      </p>
      <p className="review-live-status">
        <strong>{riskStatus.label}</strong>
        {riskStatus.reason ? ` · ${riskStatus.reason}` : null}
      </p>

      <section className="review-changes" aria-label="Proposed changes">
        <h2>Proposed changes</h2>
        <p className="review-legend">
          <span className="review-change is-changed">Changed </span>
          <span>· Current → proposed</span>
        </p>
        <div className="review-table-scroll">
          <table aria-label="Per-asset strategy plan">
            <thead>
              <tr>
                <th scope="col">Asset</th>
                {HORIZONS.map((horizon) => (
                  <th scope="col" key={horizon}>
                    Vol · {horizon}
                  </th>
                ))}
                <th scope="col">Edge</th>
                <th scope="col">
                  Max size <span className="review-unit">contracts</span>
                </th>
                <th scope="col">Est. Up / Down · 5m</th>
              </tr>
            </thead>
            <tbody>
              {assets.map((row, index) => (
                <PlanRow key={`${row.symbol}-${index}`} row={row} live={live.get(row.symbol)} market={market} tradable={tradable} />
              ))}
            </tbody>
          </table>
        </div>
        {allowable.map((symbol) => (
          <div className="review-allow-row" key={symbol}>
            <span>{shortName(symbol)}</span> <span>Not allowed by your limits</span>{" "}
            <button type="button" onClick={() => props.onAllowAsset(symbol)}>
              Allow {shortName(symbol)}…
            </button>
          </div>
        ))}
        <p className="review-note">
          Annualised volatility. Estimates use the current price and a near-spot strike for a $1 payout; they can move.
          {adjustedByLimits(preview)
            ? " Your saved quote constraints adjusted the agent’s proposal. These are the effective values that will be applied."
            : null}
        </p>
      </section>

      <section className={blocking !== null && !approved && !unchanged ? "review-check is-blocked" : "review-check"} aria-label="Go-live check">
        <h2>
          <span aria-hidden="true" className="review-check-mark">
            {panelMark}
          </span>{" "}
          {panelTitle}
        </h2>
        <p role={panelMark === "!" ? "alert" : undefined}>{panelText}</p>
        <ul className="review-maximums">
          {assets.map((row, index) => (
            <li key={`${row.symbol}-${index}`}>
              {shortName(row.symbol)} max size: {formatMaxSize(savedMaximum(workflow, row.symbol))}
            </li>
          ))}
        </ul>
        <p className="review-exchange">{exchangeLabel}</p>
      </section>

      <section className="review-rationale" aria-label="Why this plan">
        <h2>Why this plan</h2>
        {reasonText ? <AgentMarkdown text={reasonText} /> : <p>The agent’s rationale appears with your next preview.</p>}
        {reenabled.length > 0 ? <p>Going live re-enables {listOf(reenabled)}, which you withdrew.</p> : null}
        {frozen.turn?.mandateText ? (
          <details>
            <summary>Mandate to save</summary>
            <p className="review-mandate">{frozen.turn.mandateText}</p>
          </details>
        ) : null}
        {applyError ? (
          <p className="notice error" role="alert">
            {applyError}
          </p>
        ) : null}
      </section>

      <footer className="review-footer">
        <p>{footer}</p>
        <div className="review-actions">
          <button type="button" onClick={props.onBack}>
            Back to Sheets
          </button>
          <button type="button" onClick={props.onEditWithAgent}>
            Edit with agent
          </button>
          <button type="button" className="primary" disabled={goLiveDisabled} onClick={() => void goLive()}>
            {applying ? "Going live…" : unchanged ? "No changes" : "Go live"}
          </button>
        </div>
      </footer>
    </section>
  );
}

function sameStatus(a: RiskStatus, b: RiskStatus): boolean {
  return a === b || (a.state === b.state && a.label === b.label && a.reason === b.reason && a.canGoLive === b.canGoLive);
}

function sameAgent(a: AgentSnapshot | undefined, b: AgentSnapshot | undefined): boolean {
  return a === b || JSON.stringify(a) === JSON.stringify(b);
}

function sameProps(a: StrategyReviewPageProps, b: StrategyReviewPageProps): boolean {
  return (
    a.snapshot === b.snapshot &&
    sameAgent(a.agent, b.agent) &&
    a.frozen === b.frozen &&
    a.tradable === b.tradable &&
    sameStatus(a.riskStatus, b.riskStatus) &&
    a.exchangeLabel === b.exchangeLabel &&
    a.blockedReason === b.blockedReason &&
    a.applyPlan === b.applyPlan &&
    a.onSnapshot === b.onSnapshot &&
    a.onAllowAsset === b.onAllowAsset &&
    a.onEditWithAgent === b.onEditWithAgent &&
    a.onBack === b.onBack
  );
}

/**
 * Drawn again for every application snapshot, since its estimates follow the price, but not for
 * an agent poll or a risk model equal to the ones it holds.
 */
export const StrategyReviewPage = memo(StrategyReviewPageView, sameProps);
