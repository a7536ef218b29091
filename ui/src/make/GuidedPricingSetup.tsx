// The guided pricing setup: a template or an agent proposal becomes a staged draft, the draft is
// reviewed exactly, saved, and turned into a Go live review that only the user's confirmation
// sends. Each Go live review token is confirmed at most once.
import { useEffect, useRef, useState } from "react";
import { describeErrorText, type MakeBridge } from "./MakeBridge";
import {
  enabledSubscriptions,
  goLiveReviewValid,
  policyReviewValid,
  runActivationChain,
  samePolicy,
  setupContext,
  type MakeRun,
  type PolicyReview,
} from "./policyActivation";
import {
  allowedPricingAssets,
  buildSimplePolicy,
  DESCRIPTION_MAX_CHARS,
  sameStagedPolicy,
  templateDefaults,
  TEMPLATE_INPUT_MAX_CHARS,
  type SimplePolicyForm,
} from "./policyTemplate";
import { MakeSettingsSummary } from "./MakeSetup";
import { PolicySummary } from "./PolicyViews";
import { listedSymbols } from "./SubscriptionsPanel";
import { shortName } from "../format/assets";
import { formatRecordTime } from "../activity/activityModel";
import { useTimeZone } from "../settings/SettingsProvider";
import type { GoLiveReview, MakeSnapshot, PolicyRevision } from "./types";

/** What survives a re-creation of the setup: the tokens already confirmed and the last confirmation. */
export interface GoLiveConfirmations {
  tokens: Set<string>;
  last: { token: string; policy: PolicyRevision; message: string | null } | null;
}

export function createConfirmations(): GoLiveConfirmations {
  return { tokens: new Set(), last: null };
}

export interface GuidedPricingSetupProps {
  snapshot: MakeSnapshot;
  bridge: MakeBridge;
  run: MakeRun;
  busy: boolean;
  active: boolean;
  /** `setupContext` of the snapshot with the safety context; the setup is re-created when it changes. */
  context: string;
  safetyContext: string;
  agentReady: boolean;
  /** A certified, signed-in agent program is selected, idle or not. */
  agentConnected: boolean;
  /** Opens the agent's settings, where a program is connected. */
  onConnectAgent?: () => void;
  serverTime: number | null;
  live: boolean;
  /** Each new value focuses the setup's heading. */
  focus: number;
  confirmations: GoLiveConfirmations;
}

export const GENERATION_FAILED =
  "Policy generation did not complete or setup changed. Refresh Make to check saved drafts before reviewing again. Nothing was activated.";
const UNCONFIRMED = "Activation outcome unconfirmed. Refresh Make; do not confirm again.";
const TEMPLATE_ORIGIN = "Your flat volatility assumption · not a live market calibration.";
const AGENT_ORIGIN = "Agent proposal · review every input; not a live calibration.";
const SAVED_ORIGIN = "Saved policy · origin unavailable.";

/** Every enabled subscription is reviewed, confirmed and without a draft, with settings applied and an allowed asset. */
export function subscriptionsReady(snapshot: MakeSnapshot): boolean {
  const enabled = enabledSubscriptions(snapshot);
  return (
    snapshot.settingsDraft === null &&
    snapshot.settings.limits.allowedAssets.length > 0 &&
    enabled.length > 0 &&
    enabled.every(
      (entry) => entry.remoteState === "confirmed" && entry.reviewed !== null && entry.draft === null && entry.draftRevision === null,
    )
  );
}

export function GuidedPricingSetup({
  snapshot,
  bridge,
  run,
  busy,
  active,
  context,
  safetyContext,
  agentReady,
  agentConnected,
  onConnectAgent,
  serverTime,
  live,
  focus,
  confirmations,
}: GuidedPricingSetupProps) {
  const zone = useTimeZone();
  const [source, setSource] = useState<"template" | "agent">("template");
  const [form, setForm] = useState<SimplePolicyForm>(() => templateDefaults(snapshot));
  const [agentText, setAgentText] = useState("");
  const [review, setReview] = useState<PolicyReview | null>(null);
  const [progress, setProgress] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [goLive, setGoLive] = useState<GoLiveReview | null>(null);
  // A confirmation made before this setup was re-created is still reported while it applies.
  const [confirmedText, setConfirmedText] = useState(() => {
    const last = confirmations.last;
    const applies =
      last !== null &&
      ((live && samePolicy(snapshot.policy.active, last.policy)) || snapshot.goLiveReview?.token === last.token);
    return applies ? last : null;
  });
  const heading = useRef<HTMLHeadingElement>(null);
  const reviewHeading = useRef<HTMLHeadingElement>(null);
  const mounted = useRef(true);
  const activeRef = useRef(active);
  activeRef.current = active;
  const latest = useRef(snapshot);
  latest.current = snapshot;
  const abort = useRef<AbortController | null>(null);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      abort.current?.abort();
    };
  }, []);
  useEffect(() => {
    if (!active) abort.current?.abort();
  }, [active]);
  useEffect(() => {
    if (focus > 0) heading.current?.focus();
  }, [focus]);
  useEffect(() => {
    if (review) reviewHeading.current?.focus();
  }, [review]);

  const contextOf = (next: MakeSnapshot) => setupContext(next, safetyContext);
  const setupPossible = snapshot.features.policy && snapshot.policy.available && !snapshot.corruptStore;
  const ready = subscriptionsReady(snapshot);
  const reconciled = snapshot.reconciliation.status === "complete";
  const blocked =
    busy || progress !== null || !active || !setupPossible || !snapshot.paused || !ready || serverTime === null || !reconciled;
  const built = source === "template" ? buildSimplePolicy(form, snapshot) : null;
  const reviewValid = review ? policyReviewValid(review, snapshot, context) : false;
  const goLiveValid = review && goLive ? goLiveReviewValid(goLive, review.policy, snapshot, context, review.context) : false;
  const activationOpen = goLive !== null || confirmedText !== null;

  const openReview = (reply: MakeSnapshot, kind: "draft" | "active", policy: PolicyRevision, origin: string) => {
    setReview({
      kind,
      policy,
      configurationRevision: reply.configurationRevision,
      context: contextOf(reply),
      active: reply.policy.active,
      diff: kind === "draft" ? reply.policy.diff : [],
      origin,
      preparedAt: serverTime,
    });
    setGoLive(null);
    setMessage(null);
  };

  const stillShown = () => mounted.current && activeRef.current;
  const generate = async () => {
    if (blocked) return;
    const start = latest.current;
    const startContext = context;
    const configurationRevision = start.configurationRevision;
    const activeCopy = start.policy.active;
    setMessage(null);
    let sent: string | undefined;
    let reply: MakeSnapshot | undefined;
    if (source === "template") {
      if (!built?.json) return;
      sent = built.json;
      setProgress("Checking and staging the template…");
      const checked = await run(() => bridge.validatePolicy(latest.current.revision, sent!));
      const mayStage =
        checked !== undefined &&
        stillShown() &&
        checked.paused &&
        checked.reconciliation.status === "complete" &&
        checked.policy.validationErrors.length === 0 &&
        contextOf(checked) === startContext;
      if (mayStage) reply = await run(() => bridge.stagePolicy(Math.max(checked.revision, latest.current.revision), sent!));
    } else {
      if (!agentReady || !agentText.trim()) return;
      setProgress("Asking your agent for a draft…");
      reply = await run(() => bridge.describePolicy(latest.current.revision, agentText), describeErrorText);
    }
    if (!mounted.current) return;
    setProgress(null);
    const draft = reply?.policy.draft ?? null;
    const accepted =
      reply !== undefined &&
      stillShown() &&
      reply.paused &&
      reply.policy.validationErrors.length === 0 &&
      contextOf(reply) === startContext &&
      draft !== null &&
      reply.configurationRevision === configurationRevision &&
      samePolicy(reply.policy.active, activeCopy) &&
      (sent === undefined || sameStagedPolicy(sent, draft.json));
    if (accepted) openReview(reply!, "draft", draft!, sent === undefined ? AGENT_ORIGIN : TEMPLATE_ORIGIN);
    else setMessage(GENERATION_FAILED);
  };

  const activate = async () => {
    if (!review || !reviewValid || busy || progress !== null) return;
    const controller = new AbortController();
    abort.current = controller;
    setMessage(null);
    const result = await runActivationChain({
      review,
      bridge,
      run,
      current: () => latest.current,
      contextOf,
      shown: stillShown,
      signal: controller.signal,
      progress: (text) => {
        if (mounted.current) setProgress(text);
      },
    });
    if (!mounted.current) return;
    setProgress(null);
    if (result.ok) setGoLive(result.goLive);
    else setMessage(result.message);
  };

  const confirm = async () => {
    if (!review || !goLive || !goLiveValid || confirmations.tokens.has(goLive.token)) return;
    if (serverTime === null || busy || !active) return;
    const token = goLive.token;
    confirmations.tokens.add(token);
    setProgress("Confirming activation…");
    const reply = await run(() => bridge.goLive(latest.current.revision, token));
    const outcome =
      reply === undefined
        ? `${UNCONFIRMED} Nothing is resent automatically.`
        : !reply.paused && reply.reconciliation.status === "complete" && !reply.reconciliation.explicitResumeRequired
          ? null
          : UNCONFIRMED;
    confirmations.last = { token, policy: review.policy, message: outcome };
    if (!mounted.current) return;
    setProgress(null);
    setConfirmedText(confirmations.last);
  };

  const setField = (key: keyof SimplePolicyForm, value: string) => setForm((current) => ({ ...current, [key]: value }));
  const templateInput = (key: keyof SimplePolicyForm, label: string) => (
    <label>
      {label}
      <input
        value={form[key]}
        maxLength={TEMPLATE_INPUT_MAX_CHARS}
        disabled={blocked}
        onChange={(event) => setField(key, event.target.value)}
      />
    </label>
  );

  let confirmedStatus: string | null = null;
  if (confirmedText) {
    if (live && samePolicy(snapshot.policy.active, confirmedText.policy)) confirmedStatus = "Make is live.";
    else if (snapshot.goLiveReview && confirmedText.message) confirmedStatus = confirmedText.message;
    else confirmedStatus = "Activation review no longer applies. Check the current Make status before continuing.";
  }

  return (
    <section className="guided-pricing-setup" aria-label="Guided pricing setup">
      <h4 ref={heading} tabIndex={-1}>
        Choose a pricing policy
      </h4>
      <p className="hint">Choose → Review → Go live. Templates and agent proposals create drafts; they never activate Make.</p>
      {!setupPossible ? <p>Policy setup unavailable. Saved policy details remain below.</p> : null}
      {snapshot.policy.validationErrors.length ? (
        <div role="alert">
          Policy checks refused this draft:
          <ul>
            {snapshot.policy.validationErrors.map((error, index) => (
              <li key={index}>{error}</li>
            ))}
          </ul>
        </div>
      ) : null}
      {!snapshot.paused && !activationOpen ? <p>Guided setup is for paused Make. Use Advanced to edit a live policy.</p> : null}
      {!ready ? (
        <p>
          Review and apply your Make settings and enabled subscriptions first. Every enabled subscription must be
          confirmed by the exchange.
        </p>
      ) : null}
      {serverTime === null ? <p>Exchange time unavailable. Refresh Make before reviewing a policy.</p> : null}
      {!reconciled ? <p>Exchange sync must complete before guided review.</p> : null}
      {progress ? <p role="status">{progress}</p> : null}
      {message ? <p role="alert">{message}</p> : null}
      {confirmedStatus ? <p role="status">{confirmedStatus}</p> : null}

      {snapshot.paused && !review ? (
        <div role="group" aria-label="Policy draft source" className="settings-actions">
          {(
            [
              ["template", "Use a template"],
              ["agent", "Ask my agent"],
            ] as const
          ).map(([value, label]) => (
            <button
              key={value}
              type="button"
              aria-pressed={source === value}
              onClick={() => {
                setSource(value);
                setReview(null);
                setGoLive(null);
              }}
            >
              {label}
            </button>
          ))}
        </div>
      ) : null}

      {!review && source === "template" ? (
        <form
          aria-label="Template policy"
          className="simple-policy-form"
          onSubmit={(event) => {
            event.preventDefault();
            void generate();
          }}
        >
          <label>
            Pricing template
            <select value={form.template} disabled={blocked} onChange={(event) => setField("template", event.target.value)}>
              <option value="digital">Single-asset digital</option>
              <option value="spread">Bounded spread</option>
            </select>
          </label>
          <label>
            Pricing asset
            <select
              value={form.asset}
              disabled={blocked}
              onChange={(event) => setForm(templateDefaults(snapshot, event.target.value, form.template))}
            >
              <option value="">Choose an asset…</option>
              {[...new Set(allowedPricingAssets(snapshot).map((entry) => entry.context.asset))].map((symbol) => (
                <option key={symbol} value={symbol}>
                  {shortName(symbol)}
                </option>
              ))}
            </select>
          </label>
          {templateInput("volatility", "Flat annual volatility (decimal)")}
          {templateInput("edge", "Net edge (fraction)")}
          {templateInput("minMinutes", "Minimum covered minutes")}
          {templateInput("maxMinutes", "Maximum covered minutes")}
          {templateInput("maxSize", "Maximum covered contracts")}
          {templateInput("maxPayout", "Maximum covered payout (USD)")}
          <p className="hint">
            Volatility is your assumption across all covered horizons, not a live calibration or a recommendation. Size
            and expiry start from saved limits.
          </p>
          <details>
            <summary>Timing and price-move settings</summary>
            <p className="hint">
              Timing values are draft defaults; review them before saving. A blank move band means no price-move band.
            </p>
            {templateInput("priceAgeMs", "Maximum price age (ms)")}
            {templateInput("modelAgeSeconds", "Maximum model age (seconds)")}
            {templateInput("validitySeconds", "Quote validity (seconds)")}
            {templateInput("moveBps", "Price-move band (basis points)")}
          </details>
          {built && built.messages.length ? (
            <div id="template-requirements" role="status" aria-label="Input requirements">
              <p>Complete the template inputs before review.</p>
              <ul>
                {built.messages.map((line) => (
                  <li key={line}>{line}</li>
                ))}
              </ul>
            </div>
          ) : null}
          <button
            type="submit"
            className="primary"
            disabled={blocked || !built?.json}
            aria-describedby={built && built.messages.length ? "template-requirements" : undefined}
          >
            Review template policy
          </button>
        </form>
      ) : null}

      {!review && source === "agent" ? (
        <form
          aria-label="Agent policy"
          onSubmit={(event) => {
            event.preventDefault();
            void generate();
          }}
        >
          <label>
            Describe your policy
            <textarea
              rows={3}
              maxLength={DESCRIPTION_MAX_CHARS}
              value={agentText}
              disabled={blocked}
              onChange={(event) => setAgentText(event.target.value)}
            />
          </label>
          {!agentReady ? (
            <p>
              Connect a ready agent to generate a policy, or use a template without an agent.
              {!agentConnected ? (
                <>
                  {" "}
                  <button type="button" disabled={!onConnectAgent} onClick={onConnectAgent}>
                    Connect agent
                  </button>
                </>
              ) : null}
            </p>
          ) : null}
          <button type="submit" className="primary" disabled={blocked || !agentReady || !agentText.trim()}>
            Generate policy draft
          </button>
        </form>
      ) : null}

      {!review && snapshot.policy.draft ? (
        <button
          type="button"
          disabled={blocked}
          onClick={() => openReview(snapshot, "draft", snapshot.policy.draft!, SAVED_ORIGIN)}
        >
          Review saved draft
        </button>
      ) : !review && snapshot.policy.active ? (
        <button
          type="button"
          disabled={blocked}
          onClick={() => openReview(snapshot, "active", snapshot.policy.active!, SAVED_ORIGIN)}
        >
          Review saved policy
        </button>
      ) : null}

      {review ? (
        <section aria-label="Generated policy review">
          <h5 ref={reviewHeading} tabIndex={-1}>
            Review {review.kind === "draft" ? "policy draft" : "saved policy"} {review.policy.version}
          </h5>
          <p>
            {review.origin}{" "}
            {review.preparedAt !== null
              ? `Review prepared at ${formatRecordTime(review.preparedAt, zone)} (exchange time).`
              : "Review time unavailable."}
          </p>
          <PolicySummary json={review.policy.json} compact />
          <h6>Changes from saved policy</h6>
          {review.kind === "active" ? (
            <p>Saved policy unchanged.</p>
          ) : review.diff.length ? (
            <ul>
              {review.diff.map((line, index) => (
                <li key={index}>{line}</li>
              ))}
            </ul>
          ) : (
            <p>Review every parameter in this new draft.</p>
          )}
          <details>
            <summary>Exact generated policy JSON</summary>
            <pre>{review.policy.json}</pre>
          </details>
          <p>
            Policy {review.policy.version} · configuration {review.configurationRevision}.{" "}
            {review.kind === "draft"
              ? "Saving clears the old configuration review and recalibration grant. It does not activate Make."
              : "Reviewing this saved policy does not apply it again, change its recalibration grant or activate Make."}
          </p>
          {!reviewValid && !goLive ? <p role="alert">Policy or setup changed. Review the current policy again.</p> : null}
          {!snapshot.features.publication || !snapshot.features.recovery ? (
            <p>Go live review unavailable. Check exchange access and exchange sync; this policy review stays local.</p>
          ) : null}
          {!goLive ? (
            <div className="settings-actions">
              <button
                type="button"
                className="primary"
                disabled={
                  !reviewValid || blocked || !snapshot.features.publication || !snapshot.features.recovery
                }
                onClick={() => void activate()}
              >
                {review.kind === "draft" ? "Save policy and review Go live" : "Review Go live with saved policy"}
              </button>
              <button
                type="button"
                className="quiet"
                disabled={progress !== null}
                onClick={() => {
                  setReview(null);
                  setMessage(null);
                }}
              >
                Edit inputs
              </button>
            </div>
          ) : null}
        </section>
      ) : null}

      {review && goLive ? (
        <section aria-label="Guided Go live confirmation">
          <h5>Review exact activation</h5>
          <MakeSettingsSummary settings={goLive.settings} listed={listedSymbols(snapshot)} />
          <p>
            Configuration {goLive.configurationRevision} · policy {goLive.policyVersion}.
          </p>
          <ul>
            {goLive.subscriptionVersions.map((entry) => {
              const current = snapshot.subscriptions.find((subscription) => subscription.id === entry.id);
              const confirmed = current?.remoteState === "confirmed" && current.version === entry.version;
              return (
                <li key={entry.id}>
                  Subscription {entry.id} · version {entry.version} · {confirmed ? "Exchange confirmed" : "Confirmation unavailable"}
                </li>
              );
            })}
          </ul>
          <p>Confirm Go live starts quoting in this mode. No additional Resume is needed.</p>
          {!goLiveValid && snapshot.paused ? (
            <p role="alert">Activation review changed or readiness is blocked. Refresh and prepare a fresh review.</p>
          ) : null}
          <div className="settings-actions">
            <button
              type="button"
              className="quiet"
              disabled={busy || confirmations.tokens.has(goLive.token)}
              onClick={() => {
                setReview(null);
                setGoLive(null);
                setMessage(null);
              }}
            >
              Review policy again
            </button>
            <button
              type="button"
              className="primary"
              disabled={
                !goLiveValid || confirmations.tokens.has(goLive.token) || serverTime === null || busy || !active || progress !== null
              }
              onClick={() => void confirm()}
            >
              Confirm Go live
            </button>
          </div>
        </section>
      ) : null}
    </section>
  );
}
