// The Pricing policy tab of the Make workspace: the saved policy, the guided setup to Go live, the
// advanced JSON editor with its exact draft review, and the recalibration envelope. Typing, loading
// an example or validating never stages, applies or prices anything.
import { memo, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Chip } from "../components/Chip";
import { canonical } from "../take/requests";
import { InfoPopover } from "../components/InfoPopover";
import { createConfirmations, GuidedPricingSetup } from "./GuidedPricingSetup";
import { handlingModeLabel } from "./handling";
import type { MakeBridge } from "./MakeBridge";
import { setupContext, type MakeRun } from "./policyActivation";
import { EXAMPLE_POLICY_JSON, POLICY_MAX_BYTES, policyParameterPaths, utf8Bytes } from "./policyTemplate";
import { EnvelopeSummary, parsePolicy, PolicyCoverageTable, PolicyOverview, PolicySummary } from "./PolicyViews";
import type { MakeSnapshot, PolicyRevision } from "./types";

export interface PricingPolicyPanelProps {
  snapshot: MakeSnapshot;
  bridge: MakeBridge;
  run: MakeRun;
  busy: boolean;
  active: boolean;
  /** The application's safety context (JSON text); reviews made under another are void. */
  safetyContext: string;
  /** A ready agent program can draft a policy. */
  agentReady: boolean;
  /** A certified, signed-in agent program is selected, idle or not. */
  agentConnected: boolean;
  /** Opens the agent's settings, where a program is connected. */
  onConnectAgent?: () => void;
  /** The workspace's exchange time, or null while unavailable. */
  serverTime: number | null;
}

function firstReason(snapshot: MakeSnapshot, busy: boolean): string | null {
  if (busy) return "Operation pending";
  if (snapshot.corruptStore) return "Settings need recovery · Refresh";
  if (!snapshot.features.policy || !snapshot.policy.available) return "Policy validation and review unavailable";
  return null;
}

function ByteCounter({ text, label, children }: { text: string; label: string; children: ReactNode }) {
  return (
    <p className="hint">
      {utf8Bytes(text)}/{POLICY_MAX_BYTES} bytes <InfoPopover label={label}>{children}</InfoPopover>
    </p>
  );
}

// ---- Draft review ------------------------------------------------------------------------------

export interface PolicyDraftReviewProps {
  snapshot: MakeSnapshot;
  draft: PolicyRevision;
  focus: boolean;
  disabledReason: string | null;
  onApply(version: number): void;
}

export const PolicyDraftReview = memo(function PolicyDraftReview({
  snapshot,
  draft,
  focus,
  disabledReason,
  onApply,
}: PolicyDraftReviewProps) {
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    if (focus) heading.current?.focus();
  }, [focus, draft.version]);
  const diff = snapshot.policy.diff;
  return (
    <section className="policy-draft-review" aria-label="Policy draft review">
      <h4 ref={heading} tabIndex={-1}>
        Review policy draft {draft.version}
      </h4>
      <PolicyCoverageTable json={draft.json} assets={snapshot.assets} />
      <PolicySummary json={draft.json} compact />
      <h5>Reviewed changes</h5>
      {diff.length ? (
        <ul>
          {diff.map((line, index) => (
            <li key={index}>{line}</li>
          ))}
        </ul>
      ) : (
        <p>No change summary available.</p>
      )}
      <details>
        <summary>Exact staged policy JSON</summary>
        <pre>{draft.json}</pre>
      </details>
      <p>
        Apply exact policy {draft.version} · clears config review + recalibration grant · no activation{" "}
        <InfoPopover label="About exact policy Apply">
          Apply uses this exact saved draft revision. It invalidates the previous configuration review and recalibration
          grant. It never Goes live or Resumes trading.
        </InfoPopover>
      </p>
      {disabledReason ? <p className="hint">{disabledReason}</p> : null}
      <button type="button" className="primary" disabled={disabledReason !== null} onClick={() => onApply(draft.version)}>
        Apply policy revision {draft.version}
      </button>
    </section>
  );
});

// ---- Recalibration envelope --------------------------------------------------------------------

interface HeldEnvelope {
  text: string;
  anchor: number;
  configurationRevision: number;
}

export interface RecalibrationEnvelopeProps {
  snapshot: MakeSnapshot;
  busy: boolean;
  onConfirm(json: string): void;
}

export function RecalibrationEnvelope({ snapshot, busy, onConfirm }: RecalibrationEnvelopeProps) {
  const reviewedJson = snapshot.policy.recalibrationBoundsJson;
  const activePolicy = snapshot.policy.active;
  const [text, setText] = useState(reviewedJson ?? "");
  const [held, setHeld] = useState<HeldEnvelope | null>(null);
  const mode = snapshot.settings.mode;
  const parsed = parsePolicy(text);
  const anchor = parsed?.anchorPolicyVersion;
  const bytes = utf8Bytes(text);
  const reason =
    bytes > POLICY_MAX_BYTES
      ? `Recalibration JSON exceeds ${POLICY_MAX_BYTES} bytes`
      : !parsed
        ? "Enter a JSON object to review recalibration bounds"
        : snapshot.corruptStore
          ? "Settings need recovery · Refresh"
          : busy
            ? "Operation pending"
            : null;
  const canReview = !!activePolicy && reason === null && anchor === activePolicy.version;
  const heldStale =
    held !== null &&
    (held.anchor !== activePolicy?.version ||
      held.configurationRevision !== snapshot.configurationRevision ||
      held.text !== text);
  return (
    <section className="recalibration-envelope" aria-label="Recalibration envelope">
      <h4>
        Recalibration envelope{" "}
        <InfoPopover label="About recalibration permission">
          Automatic recalibration applies only in global Automatic mode, within the reviewed envelope, with STOP clear
          and explicit Resume. Other valid proposals are staged for human review. Saving bounds does not change the
          handling mode or start recalibration.
        </InfoPopover>
      </h4>
      <p>
        Global mode: {handlingModeLabel(mode)}.{" "}
        {mode === "automatic"
          ? "Automatic mode alone is not permission to bypass STOP, Resume, limits or the rate budget."
          : "Automatic recalibration is inactive in this mode."}
      </p>
      {snapshot.paused ? <p>Make is paused. An enabled envelope does not Resume or Go live.</p> : null}
      {reviewedJson ? (
        <section aria-label="Reviewed recalibration envelope">
          <h5>Currently reviewed envelope</h5>
          <EnvelopeSummary json={reviewedJson} />
          <details>
            <summary>Exact reviewed envelope JSON</summary>
            <pre>{reviewedJson}</pre>
          </details>
        </section>
      ) : (
        <p>No recalibration envelope is currently granted. Human Apply clears the prior grant.</p>
      )}
      <label>
        Recalibration bounds JSON
        <textarea
          rows={8}
          value={text}
          disabled={busy || !activePolicy || snapshot.corruptStore}
          onChange={(event) => setText(event.target.value)}
        />
      </label>
      <ByteCounter text={text} label="About recalibration bounds">
        The anchor must be the current reviewed policy version. Known paths use vol/ASSET/horizonMs, rho/ASSET1/ASSET2
        or edge/block_kind. Minimum interval 60 s; at most 60 updates per hour. Only explicitly bounded parameters may
        change.
      </ByteCounter>
      {reason ? <p className="hint">{reason}</p> : null}
      {activePolicy ? (
        <details>
          <summary>Known parameter paths for reviewed policy {activePolicy.version}</summary>
          <ul>
            {policyParameterPaths(activePolicy.json).map((path) => (
              <li key={path}>{path}</li>
            ))}
          </ul>
        </details>
      ) : (
        <p>Apply a reviewed policy before granting recalibration bounds.</p>
      )}
      {activePolicy && parsed && anchor !== activePolicy.version ? (
        <p className="hint">
          Envelope anchor must match current policy version {activePolicy.version}. Review the current policy before
          changing it.
        </p>
      ) : null}
      <button
        type="button"
        disabled={!canReview}
        onClick={() =>
          setHeld({ text, anchor: activePolicy!.version, configurationRevision: snapshot.configurationRevision })
        }
      >
        Review recalibration envelope
      </button>
      {held ? (
        <section aria-label="Envelope confirmation">
          <h5>Confirm exact envelope</h5>
          <EnvelopeSummary json={held.text} />
          <p>
            Preview only · app validation on Confirm · policy {held.anchor}{" "}
            <InfoPopover label="About envelope confirmation">
              This is a local preview, not app validation. Confirmation asks the app to validate and save these exact
              bounds against policy {held.anchor}.
            </InfoPopover>
          </p>
          {heldStale ? <p role="alert">Policy or configuration changed. Review the envelope again.</p> : null}
          <button
            type="button"
            className="primary"
            disabled={busy || heldStale}
            onClick={() => {
              onConfirm(held.text);
              setHeld(null);
            }}
          >
            Confirm recalibration envelope
          </button>
        </section>
      ) : null}
    </section>
  );
}

// ---- Advanced editor ---------------------------------------------------------------------------

interface HeldValidation {
  text: string;
  configurationRevision: number;
  assets: string;
  errors: string[];
}

export interface AdvancedPolicyEditorProps {
  snapshot: MakeSnapshot;
  bridge: MakeBridge;
  run: MakeRun;
  busy: boolean;
  open: boolean;
  onOpenChange(open: boolean): void;
  /** Focus the text now (a counter: each new value focuses once). */
  focusText: number;
  onApplied(version: number): void;
}

export function AdvancedPolicyEditor({
  snapshot,
  bridge,
  run,
  busy,
  open,
  onOpenChange,
  focusText,
  onApplied,
}: AdvancedPolicyEditorProps) {
  const draft = snapshot.policy.draft;
  const [text, setText] = useState(() => draft?.json ?? snapshot.policy.active?.json ?? "");
  const [validation, setValidation] = useState<HeldValidation | null>(null);
  const [stagedFocus, setStagedFocus] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  const revision = useRef(snapshot.revision);
  revision.current = snapshot.revision;
  useEffect(() => {
    if (focusText > 0) area.current?.focus();
  }, [focusText]);
  const assetsKey = canonical(snapshot.assets);
  const bytes = utf8Bytes(text);
  const reason =
    firstReason(snapshot, busy) ??
    (text.trim() === ""
      ? "Enter policy JSON or load an example before Validate or Stage"
      : bytes > POLICY_MAX_BYTES
        ? `Policy JSON exceeds ${POLICY_MAX_BYTES} bytes`
        : null);
  const validate = async () => {
    if (reason) return;
    const sent = text;
    const reply = await run(() => bridge.validatePolicy(revision.current, sent));
    if (reply) {
      setValidation({
        text: sent,
        configurationRevision: reply.configurationRevision,
        assets: canonical(reply.assets),
        errors: reply.policy.validationErrors,
      });
    }
  };
  const stage = async () => {
    if (reason) return;
    const sent = text;
    const reply = await run(() => bridge.stagePolicy(revision.current, sent));
    if (reply?.policy.draft) {
      setText(reply.policy.draft.json);
      setStagedFocus(true);
    }
  };
  const current =
    validation !== null &&
    validation.text === text &&
    validation.configurationRevision === snapshot.configurationRevision &&
    validation.assets === assetsKey;
  const unstaged = draft !== null && text !== draft.json;
  const applyReason =
    firstReason(snapshot, busy) === "Policy validation and review unavailable"
      ? "Policy review unavailable"
      : (firstReason(snapshot, busy) ??
        (unstaged
          ? "Unstaged edits · Stage again"
          : snapshot.policy.validationErrors.length
            ? "App validation refused · inspect errors"
            : null));
  const apply = async (version: number) => {
    const reply = await run(() => bridge.applyPolicy(revision.current, version));
    if (reply?.policy.active?.version === version) onApplied(version);
  };
  return (
    <details
      className="advanced-policy-editor"
      open={open}
      onToggle={(event) => {
        const isOpen = (event.currentTarget as HTMLDetailsElement).open;
        if (isOpen !== open) onOpenChange(isOpen);
      }}
    >
      <summary>Advanced · policy JSON</summary>
      <label>
        Policy JSON
        <textarea ref={area} rows={14} value={text} disabled={busy} onChange={(event) => setText(event.target.value)} />
      </label>
      <ByteCounter text={text} label="About policy editor data">
        Declarative policy/v1 data, never executable code. The example is a starting document, not a live model or a
        recommendation. App validation checks the current listed contexts and your Custom quotes limits. Typing and
        loading an example never stage, Apply or price anything.
      </ByteCounter>
      {reason ? <p className="hint">{reason}</p> : null}
      <div className="settings-actions">
        <button type="button" disabled={busy} onClick={() => setText(EXAMPLE_POLICY_JSON)}>
          Load example policy
        </button>
        <button type="button" disabled={reason !== null} onClick={() => void validate()}>
          Validate policy
        </button>
        <button type="button" className="primary" disabled={reason !== null} onClick={() => void stage()}>
          Stage policy for review
        </button>
        <button type="button" disabled={busy || !draft} onClick={() => draft && setText(draft.json)}>
          Use staged policy JSON
        </button>
        <button
          type="button"
          disabled={busy || !snapshot.policy.active}
          onClick={() => snapshot.policy.active && setText(snapshot.policy.active.json)}
        >
          Use reviewed policy JSON
        </button>
      </div>
      {validation && current ? (
        validation.errors.length ? (
          <div role="alert">
            App validation refused this editor text:
            <ul>
              {validation.errors.map((error, index) => (
                <li key={index}>{error}</li>
              ))}
            </ul>
          </div>
        ) : (
          <p role="status">App validation passed for this editor text. This is not approval or a freshness check.</p>
        )
      ) : validation ? (
        <p>Editor or policy context changed. Validate again for a current result.</p>
      ) : snapshot.policy.validationErrors.length ? (
        <div role="alert">
          Policy validation:
          <ul>
            {snapshot.policy.validationErrors.map((error, index) => (
              <li key={index}>{error}</li>
            ))}
          </ul>
        </div>
      ) : null}
      {unstaged ? <p>Editor changes are not staged. Stage them and review the new draft revision before Apply.</p> : null}
      <RecalibrationEnvelope
        key={snapshot.policy.active?.version ?? "none"}
        snapshot={snapshot}
        busy={busy}
        onConfirm={(json) => void run(() => bridge.setRecalibrationBounds(revision.current, json))}
      />
      {draft ? (
        <PolicyDraftReview
          snapshot={snapshot}
          draft={draft}
          focus={stagedFocus}
          disabledReason={applyReason}
          onApply={(version) => void apply(version)}
        />
      ) : null}
    </details>
  );
}

// ---- Panel -------------------------------------------------------------------------------------

export const PricingPolicyPanel = memo(function PricingPolicyPanel({
  snapshot,
  bridge,
  run,
  busy,
  active,
  safetyContext,
  agentReady,
  agentConnected,
  onConnectAgent,
  serverTime,
}: PricingPolicyPanelProps) {
  const confirmations = useRef(createConfirmations()).current;
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const [focusText, setFocusText] = useState(0);
  const [focusGuided, setFocusGuided] = useState(0);
  const [appliedVersion, setAppliedVersion] = useState<number | null>(null);
  const currentHeading = useRef<HTMLHeadingElement>(null);
  const activePolicy = snapshot.policy.active;
  const usable = snapshot.features.policy && snapshot.policy.available;
  const live =
    !snapshot.paused &&
    snapshot.features.publication &&
    snapshot.features.recovery &&
    snapshot.reconciliation.status === "complete" &&
    !snapshot.reconciliation.explicitResumeRequired;
  const context = useMemo(() => setupContext(snapshot, safetyContext), [snapshot, safetyContext]);
  useEffect(() => {
    if (appliedVersion !== null && activePolicy?.version === appliedVersion) currentHeading.current?.focus();
  }, [appliedVersion, activePolicy?.version]);
  const setUp = useCallback(() => {
    if (snapshot.paused) {
      setAdvancedOpen(false);
      setFocusGuided((count) => count + 1);
    } else {
      setAdvancedOpen(true);
      setFocusText((count) => count + 1);
    }
  }, [snapshot.paused]);
  const reasons = snapshot.inbox.flatMap(({ rfqId, reason }) => (reason ? [`${rfqId}: ${reason}`] : []));
  return (
    <section className="make-pricing-policy" aria-label="Pricing policy">
      <PolicyOverview snapshot={snapshot} onSetUp={setUp} />
      {!usable ? (
        <p>Policy validation and review unavailable in this build.</p>
      ) : (
        <section aria-label="Policy coverage and refusals">
          <Chip tone="warning" icon="!">
            Joint conditions: AI only
          </Chip>
          <details>
            <summary>What a policy can’t do</summary>
            <p>
              Validate, stage and review a bounded declarative policy. Policies are data, not executable code; the app
              checks them and calculates prices. Applying a policy saves a reviewed local version; trading still
              requires exchange sync and explicit Resume.
            </p>
            <p>
              Joint conditions are AI-only. Additive multi-asset sums may use marginal policy expectations; joint AND/OR
              payoffs never receive an independence approximation.
            </p>
            <p>
              Policy use is refused outside declared asset, block, horizon, size or backend-payout coverage, with no
              volatility extrapolation. Old models may need eligible AI pricing; stale, paused or future-dated prices,
              source/settlement mismatch, non-tick strikes, STOP, missing Resume and hard limits remain common refusal
              gates.
            </p>
            <p>
              Current model age and evaluation outcomes are unavailable in this view. A reviewed version is not a
              freshness certificate. Model intervals are quantization intervals, not confidence intervals or bounds on
              floating-point or statistical model error.
            </p>
          </details>
          {!snapshot.features.pricing ? (
            <>
              <Chip tone="warning" icon="!">
                Policy evaluation unavailable
              </Chip>{" "}
              <InfoPopover label="About policy evaluation">
                Per-RFQ policy evaluation and refusal results are unavailable until pricing is connected.
              </InfoPopover>
            </>
          ) : null}
          {reasons.length ? (
            <>
              <h4>Request status reasons</h4>
              <ul>
                {reasons.map((line, index) => (
                  <li key={index}>{line}</li>
                ))}
              </ul>
            </>
          ) : null}
        </section>
      )}
      {activePolicy ? (
        <section aria-label="Current policy">
          <h4 ref={currentHeading} tabIndex={-1}>
            Current policy version {activePolicy.version}{" "}
            <InfoPopover label="About the current policy version">
              The current version may include changes under a reviewed recalibration envelope. The envelope identifies
              its human-reviewed anchor.
            </InfoPopover>
          </h4>
          <details>
            <summary>Reviewed policy details</summary>
            <PolicySummary json={activePolicy.json} />
          </details>
          <details>
            <summary>Exact current policy JSON</summary>
            <pre>{activePolicy.json}</pre>
          </details>
          <EnvelopeChips snapshot={snapshot} />
        </section>
      ) : null}
      {!advancedOpen ? (
        <GuidedPricingSetup
          key={context}
          snapshot={snapshot}
          bridge={bridge}
          run={run}
          busy={busy}
          active={active}
          context={context}
          safetyContext={safetyContext}
          agentReady={agentReady}
          agentConnected={agentConnected}
          onConnectAgent={onConnectAgent}
          serverTime={serverTime}
          live={live}
          focus={focusGuided}
          confirmations={confirmations}
        />
      ) : null}
      <AdvancedPolicyEditor
        snapshot={snapshot}
        bridge={bridge}
        run={run}
        busy={busy}
        open={advancedOpen}
        onOpenChange={setAdvancedOpen}
        focusText={focusText}
        onApplied={setAppliedVersion}
      />
    </section>
  );
});

function EnvelopeChips({ snapshot }: { snapshot: MakeSnapshot }) {
  const envelope = parsePolicy(snapshot.policy.recalibrationBoundsJson);
  return (
    <p>
      {envelope ? (
        <Chip tone={envelope.enabled === true ? "live" : "neutral"}>
          Envelope {envelope.enabled === true ? "enabled" : "disabled"} · anchor {String(envelope.anchorPolicyVersion)}
        </Chip>
      ) : (
        <Chip>No envelope granted</Chip>
      )}{" "}
      {snapshot.settings.mode !== "automatic" ? <Chip>Recalibration inactive in this mode</Chip> : null}{" "}
      {snapshot.paused ? <Chip icon="Ⅱ">Paused · envelope does not Resume</Chip> : null}
    </p>
  );
}
