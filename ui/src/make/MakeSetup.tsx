// The Setup tab of the Make workspace: the checklist, the capacity and exposure cards, the
// reviewed settings, the limits form with its draft review, and the activation review that ends
// in "Confirm Go live".
import { memo, useEffect, useRef, useState, type FormEvent, type RefObject } from "react";
import { Chip } from "../components/Chip";
import { InfoPopover } from "../components/InfoPopover";
import { Money } from "../components/Money";
import { shortName } from "../format/assets";
import { AllowedAssetsSummary } from "./AllowedAssetsSummary";
import { HANDLING_MODES } from "./handling";
import type { MakeSettings, MakeSnapshot } from "./types";
import {
  formValues,
  goLiveBlockers,
  maxLiveQuotesCap,
  memoryMb,
  msToMinutes,
  settingsFromForm,
  settingsReason,
  type LimitsFormValues,
} from "./workspaceModel";

/** The listed assets the Make lane knows: a box each in the form. */
export function offeredAssets(snapshot: MakeSnapshot, listed: readonly string[]): string[] {
  const known = new Set(snapshot.assets.map((asset) => asset.context.asset));
  return listed.filter((symbol) => known.has(symbol));
}

function modeText(mode: string | null | undefined): string {
  return HANDLING_MODES.find((entry) => entry.value === mode)?.label ?? "Unavailable";
}

export const MakeSettingsSummary = memo(function MakeSettingsSummary({
  settings,
  listed,
  onEditAssets,
}: {
  settings: MakeSettings;
  listed: readonly string[];
  onEditAssets?: () => void;
}) {
  const { limits } = settings;
  return (
    <dl className="settings-facts make-settings-summary">
      <dt>Handling</dt>
      <dd>{modeText(settings.mode)}</dd>
      <dt>Custom quotes assets</dt>
      <dd>
        <AllowedAssetsSummary listed={listed} allowed={limits.allowedAssets} onEdit={onEditAssets} />
      </dd>
      <dt>Per-request / aggregate limit</dt>
      <dd>
        {limits.perRfqBps / 100}% / {limits.aggregateBps / 100}% of fresh total balance
      </dd>
      <dt>Max live quotes</dt>
      <dd>{limits.maxLiveQuotes}</dd>
      <dt>Maximum size</dt>
      <dd>{limits.maxSize}</dd>
      <dt>Expiry range</dt>
      <dd>
        {msToMinutes(limits.minExpiryMs)}–{msToMinutes(limits.maxExpiryMs)} minutes
      </dd>
      <dt>AI concurrency</dt>
      <dd>{settings.concurrency}</dd>
      <dt>Calculation memory</dt>
      <dd>{settings.calculationMemoryMb} MB · monitored</dd>
    </dl>
  );
});

export const MakeChecklist = memo(function MakeChecklist({
  snapshot,
  onOpenAgentSettings,
  onOpenMarkets,
}: {
  snapshot: MakeSnapshot;
  onOpenAgentSettings?: () => void;
  /** Opens Settings → Markets, where assets are opened to custom quotes. */
  onOpenMarkets?: () => void;
}) {
  const { reconciliation, features } = snapshot;
  return (
    <section className="make-card make-checklist" aria-label="Make checklist">
      <h3>
        Make checklist{" "}
        <InfoPopover label="About independent Make setup">
          Custom quotes have their own setup. A quote sheet is not required.
        </InfoPopover>
      </h3>
      <ul>
        {snapshot.readiness.checks.map((check) => (
          <li key={check.id}>
            <span>{check.label}</span>{" "}
            {check.ready ? (
              <Chip tone="live" icon="✓">
                Ready
              </Chip>
            ) : check.blocking ? (
              <>
                <Chip tone="warning" icon="!">
                  Needs attention
                </Chip>
                <p className="hint">{check.detail}</p>
                {check.id === "assets" && onOpenMarkets ? (
                  <p className="hint">
                    Open assets to custom quotes in Settings → Markets, then choose the limits below.{" "}
                    <button type="button" onClick={onOpenMarkets}>
                      Open Markets settings
                    </button>
                  </p>
                ) : null}
              </>
            ) : (
              <>
                <Chip icon="○">Optional · unavailable</Chip>{" "}
                <InfoPopover label={`About ${check.label}`}>{check.detail}</InfoPopover>
              </>
            )}
          </li>
        ))}
      </ul>
      <p>
        <span title="Checks this app’s saved state against the exchange’s current records.">
          <Chip tone={reconciliation.status === "complete" ? "neutral" : "warning"}>
            Exchange sync: {reconciliation.status}
          </Chip>
        </span>
        {reconciliation.explicitResumeRequired ? (
          <>
            {" "}
            <Chip tone="warning" icon="!">
              An explicit Resume is required before publishing.
            </Chip>
          </>
        ) : null}
      </p>
      {!features.subscriptionTransport ? (
        <p className="hint">
          Subscriptions remain unpublished on the exchange.{" "}
          <InfoPopover label="About local subscription setup">
            Subscription Apply is local review and desired state only. Subscriptions remain unpublished on the exchange.
          </InfoPopover>
        </p>
      ) : null}
      {!features.policy ? <p className="hint">Pricing policy unavailable in this build.</p> : null}
      <button type="button" onClick={onOpenAgentSettings} disabled={!onOpenAgentSettings}>
        Open agent settings
      </button>
    </section>
  );
});

const SANDBOX_LABELS: Record<string, string> = {
  notChecked: "Not checked",
  checking: "Checking",
  ready: "Ready",
  inconclusive: "Inconclusive under load; retrying on next job",
  unavailable: "Unavailable",
};

const SYNC_NOTES: Record<string, (pending: string) => string> = {
  localOnly: () => "Exchange capacity sync is not available on this server.",
  notSynced: () => "Local limit not synced. Review and Apply settings to sync it.",
  credentialChanged: () =>
    "The earlier capacity update used a replaced device key. Review and Apply settings to check current exchange state; the earlier update will not be replayed.",
  unconfirmed: (pending) =>
    `Earlier limit ${pending} is unconfirmed. Review and Apply that value to confirm before syncing another.`,
  unavailable: () => "Could not read exchange capacity; new requests wait. Last known settings are kept.",
};

export const MakeCapacityCards = memo(function MakeCapacityCards({
  snapshot,
  busy,
  checking,
  onPrepareCalculation,
}: {
  snapshot: MakeSnapshot;
  busy: boolean;
  /** A "prepareCalculation" is running. */
  checking: boolean;
  onPrepareCalculation(): void;
}) {
  const { quoteCapacity: capacity, pool, calculation, exposure } = snapshot;
  const full = capacity.used >= capacity.limit;
  const sandboxState = checking ? "checking" : calculation.sandboxReady ? "ready" : calculation.checkStatus;
  const sandboxLabel = SANDBOX_LABELS[sandboxState] ?? sandboxState;
  const anyProgram = snapshot.cliAvailability.some((cli) => cli.enabled);
  const readyCapacity = calculation.sandboxReady && anyProgram ? pool.configuredCapacity : 0;
  const prepareReason = snapshot.corruptStore
    ? "Settings need recovery · Refresh"
    : checking
      ? "Calculation check pending"
      : busy
        ? "Operation pending"
        : null;
  const syncNote = SYNC_NOTES[capacity.syncStatus]?.(String(capacity.pendingLimit ?? "update"));
  const exact: [string, string | null][] = [
    ["Total balance", exposure.totalBalanceUsd],
    ["Aggregate exposure", exposure.aggregateExposureUsd],
    ["Per-request limit", exposure.perRfqLimitUsd],
    ["Aggregate limit", exposure.aggregateLimitUsd],
  ];
  return (
    <section className="make-capacity" aria-label="Make capacity and exposure">
      <article className="make-card">
        <h3>
          Live quote capacity{" "}
          <InfoPopover label="About live quote capacity">
            <p>
              Includes published quotes, pending accepts, pricing and pending approvals. Waiting requests are skipped
              when their window ends.
            </p>
            <p>
              Local enforcement stays on.
              {capacity.serverCap !== null ? ` Exchange cap: ${capacity.serverCap}` : null}
            </p>
          </InfoPopover>
        </h3>
        <p role="status">
          {capacity.used}/{capacity.limit} live quotes{full ? "; new requests wait" : ""}
        </p>
        <meter
          min={0}
          max={Math.max(1, capacity.limit)}
          value={capacity.used}
          aria-label={`Live quotes: ${capacity.used} used of local limit ${capacity.limit}`}
        />
        <p>
          <Chip>Local enforcement on</Chip>{" "}
          <Chip>
            {capacity.serverLimit !== null
              ? `Exchange: ${capacity.serverLive ?? "Unavailable"}/${capacity.serverLimit} live quotes.`
              : "Exchange limit unavailable"}
          </Chip>
          {capacity.serverCap !== null ? (
            <>
              {" "}
              <Chip>Exchange cap {capacity.serverCap}</Chip>
            </>
          ) : null}
          {capacity.waiting > 0 ? (
            <>
              {" "}
              <Chip tone="warning" icon="!">
                {capacity.waiting} waiting
              </Chip>
            </>
          ) : null}
        </p>
        {syncNote ? <p className="hint">{syncNote}</p> : null}
      </article>
      <article className="make-card">
        <h3>
          AI pricing capacity{" "}
          <InfoPopover label="About AI pricing capacity">
            <p>
              Only active AI pricing counts. Policy evaluations and requests waiting for human approval do not use a
              slot. Requests over capacity are declined, not queued.
            </p>
            <p>Calculation sandbox: {sandboxLabel}. Memory is monitored, not a hard limit.</p>
            <p>Checking prepares local calculations only. Go live or Resume is still required to price and publish.</p>
          </InfoPopover>
        </h3>
        <p>
          {pool.active}/{pool.effectiveCapacity} pricing · configured {pool.configuredCapacity}
        </p>
        <meter
          min={0}
          max={Math.max(1, pool.effectiveCapacity)}
          value={pool.active}
          aria-label={`AI pricing slots: ${pool.active} active of ${pool.effectiveCapacity}`}
        />
        <p>
          {sandboxState === "ready" ? (
            <Chip tone="live" icon="✓">
              Sandbox: {sandboxLabel}
            </Chip>
          ) : (
            <Chip tone="warning" icon="!">
              Sandbox: {sandboxLabel}
            </Chip>
          )}{" "}
          <Chip>Memory {calculation.memoryMb} MB · monitored, not capped</Chip>
        </p>
        <p>
          Ready AI capacity: {readyCapacity}
          {snapshot.paused ? " · Make is paused" : ""}
        </p>
        <ul>
          {snapshot.cliAvailability.map((cli) => (
            <li key={cli.kind}>
              {cli.kind === "claude" ? "Claude Code" : "Codex"}:{" "}
              {cli.enabled ? "Available" : `Unavailable: ${cli.reason || "Readiness check required"}`}
            </li>
          ))}
        </ul>
        {calculation.checkReason && !checking ? <p className="make-blocker">{calculation.checkReason}</p> : null}
        {sandboxState !== "ready" ? (
          <>
            <button
              type="button"
              disabled={prepareReason !== null}
              onClick={onPrepareCalculation}
            >
              {checking ? "Checking…" : sandboxState === "notChecked" ? "Enable AI pricing" : "Check again"}
            </button>
            {prepareReason ? <p className="hint">{prepareReason}</p> : null}
          </>
        ) : null}
      </article>
      <article className="make-card">
        <h3>
          Custom quotes exposure{" "}
          <InfoPopover label="About custom quotes exposure">
            Limits use a fresh total balance, including locked collateral. Quote reservations include the maker fee;
            live reservations and collateral in open custom trades share the aggregate limit.
          </InfoPopover>
        </h3>
        {exposure.available ? (
          <>
            <dl className="settings-facts">
              {exact.map(([label, value]) => (
                <div key={label}>
                  <dt>{label}</dt>
                  <dd title={value ?? undefined}>{value === null ? "Unavailable" : <Money value={value} />}</dd>
                </div>
              ))}
            </dl>
            <details>
              <summary>Exact exposure amounts</summary>
              <ul>
                {exact.map(([label, value]) => (
                  <li key={label}>
                    {label}: {value === null ? "Unavailable" : `${value} USD`}
                  </li>
                ))}
              </ul>
            </details>
          </>
        ) : (
          <p>Exposure unavailable. {exposure.reason}</p>
        )}
      </article>
    </section>
  );
});

/** The memory field: its own text; a value reaches the form only when whole and within range. */
function MemoryBudgetField({
  value,
  disabled,
  onChange,
}: {
  value: string;
  disabled: boolean;
  onChange(text: string): void;
}) {
  return (
    <label>
      Calculation memory budget (MB)
      <input
        type="text"
        inputMode="numeric"
        required
        disabled={disabled}
        value={value}
        aria-invalid={memoryMb(value) === null}
        onChange={(event) => onChange(event.target.value)}
      />
      <span className="hint">Monitored, not capped · 32–2048 MB</span>{" "}
      <InfoPopover label="About calculation memory">
        Memory is monitored, not a hard limit. Default 512 MB; maximum 2048 MB.
      </InfoPopover>
    </label>
  );
}

export function MakeLimitsForm({
  snapshot,
  listed,
  busy,
  firstAssetRef,
  onStage,
}: {
  snapshot: MakeSnapshot;
  /** The tradable symbols, in catalog order. */
  listed: readonly string[];
  busy: boolean;
  firstAssetRef: RefObject<HTMLInputElement | null>;
  onStage(settings: MakeSettings): void;
}) {
  const start = snapshot.settingsDraft?.settings ?? snapshot.settings;
  const [values, setValues] = useState<LimitsFormValues>(() => formValues(start));
  const [problems, setProblems] = useState<string[]>([]);
  const offered = offeredAssets(snapshot, listed);
  const cap = maxLiveQuotesCap(snapshot);
  const reason = settingsReason(snapshot, busy);
  const disabled = reason !== null;
  const set = <K extends keyof LimitsFormValues>(key: K, value: LimitsFormValues[K]) => {
    setValues((current) => ({ ...current, [key]: value }));
    setProblems([]);
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (disabled) return;
    const result = settingsFromForm(values, start, offered, cap);
    if (result.settings === null) {
      setProblems(result.problems);
      return;
    }
    onStage(result.settings);
  };

  const text = (label: string, key: keyof LimitsFormValues, extra: Record<string, string | number> = {}) => (
    <label>
      {label}
      <input
        type="text"
        required
        disabled={disabled}
        value={values[key] as string}
        onChange={(event) => set(key, event.target.value as never)}
        {...extra}
      />
    </label>
  );

  return (
    <form className="make-card make-limits-form" aria-label="Handling and limits" noValidate onSubmit={submit}>
      <fieldset disabled={disabled}>
        <legend>
          Handling mode{" "}
          <InfoPopover label="About handling approval scope">
            <ul>
              {HANDLING_MODES.map((mode) => (
                <li key={mode.value}>
                  {mode.label}: {mode.explanation}
                </li>
              ))}
            </ul>
          </InfoPopover>
        </legend>
        {HANDLING_MODES.map((mode) => (
          <label key={mode.value} className="make-mode">
            <input
              type="radio"
              name="make-handling-mode"
              value={mode.value}
              checked={values.mode === mode.value}
              onChange={() => set("mode", mode.value)}
            />
            {mode.label} <span className="hint">{mode.caption}</span>
          </label>
        ))}
      </fieldset>
      <fieldset disabled={disabled}>
        <legend>
          Custom quotes limits{" "}
          <InfoPopover label="About independent limits">
            Quote sheets asset selections are not inherited. Limits are checked again before every quote submission or
            update.
          </InfoPopover>
        </legend>
        {offered.length === 0 ? <p className="hint">No listed Custom quotes assets available.</p> : null}
        {offered.map((symbol, index) => (
          <label key={symbol}>
            <input
              ref={index === 0 ? firstAssetRef : undefined}
              type="checkbox"
              checked={values.assets.includes(symbol)}
              onChange={(event) =>
                set(
                  "assets",
                  event.target.checked
                    ? [...values.assets, symbol]
                    : values.assets.filter((entry) => entry !== symbol),
                )
              }
            />
            {shortName(symbol)}
          </label>
        ))}
        {text("Per-request limit (% of total balance)", "perRfq", {
          pattern: "(?:0|[1-9][0-9]{0,2})(?:[.][0-9]{1,2})?",
          inputMode: "decimal",
        })}
        {text("Aggregate limit (% of total balance)", "aggregate", {
          pattern: "(?:0|[1-9][0-9]{0,2})(?:[.][0-9]{1,2})?",
          inputMode: "decimal",
        })}
        {text("Max live quotes", "maxLiveQuotes", { inputMode: "numeric", min: 1, max: cap })}
        {text("Maximum size", "maxSize", {
          pattern: "(?:0|[1-9][0-9]*)(?:[.][0-9]+)?",
          maxLength: 32,
          inputMode: "decimal",
        })}
        {text("Minimum expiry (minutes)", "minExpiry", { inputMode: "numeric", min: 15, max: 43200 })}
        {text("Maximum expiry (minutes)", "maxExpiry", { inputMode: "numeric", min: 15, max: 43200 })}
      </fieldset>
      <fieldset disabled={disabled}>
        <legend>AI capacity</legend>
        {text("Concurrent AI pricing limit", "concurrency", { inputMode: "numeric", min: 1, max: 50 })}
        <MemoryBudgetField value={values.memory} disabled={disabled} onChange={(memory) => set("memory", memory)} />
      </fieldset>
      <p className="hint">
        Draft → Review → Apply · syncs Max live quotes when supported · no activation{" "}
        <InfoPopover label="About applying settings">
          Changes remain a draft until you review and Apply local settings. Applying syncs Max live quotes with the
          exchange when supported. It does not publish subscriptions, quotes or a policy, or Go live or Resume.
        </InfoPopover>
      </p>
      {problems.length ? (
        <div role="alert">
          <p>Correct the highlighted settings before staging:</p>
          <ul>
            {problems.map((problem) => (
              <li key={problem}>{problem}</li>
            ))}
          </ul>
        </div>
      ) : null}
      {reason ? <p className="hint">{reason}</p> : null}
      <button type="submit" className="primary" disabled={disabled}>
        Stage settings for review
      </button>
    </form>
  );
}

export function SettingsDraftReview({
  snapshot,
  listed,
  busy,
  available,
  focusRequest,
  onApply,
  onDiscard,
}: {
  snapshot: MakeSnapshot;
  listed: readonly string[];
  busy: boolean;
  available: boolean;
  /** Each change moves the focus to the heading. */
  focusRequest: number;
  onApply(draftVersion: number): void;
  onDiscard(draftVersion: number): void;
}) {
  const heading = useRef<HTMLHeadingElement>(null);
  const draft = snapshot.settingsDraft;
  useEffect(() => {
    if (focusRequest > 0) heading.current?.focus();
  }, [focusRequest]);
  if (!draft) return null;
  const reason = !available ? "Unavailable · disarmed" : settingsReason(snapshot, busy);
  return (
    <section className="make-card" aria-label="Settings draft review">
      <h3 ref={heading} tabIndex={-1}>
        Review settings draft {draft.revision}
      </h3>
      <MakeSettingsSummary settings={draft.settings} listed={offeredAssets(snapshot, listed)} />
      <p>
        Apply draft {draft.revision} · syncs Max live quotes when supported · no activation{" "}
        <InfoPopover label="About exact settings Apply">
          Apply records these settings and syncs Max live quotes with the exchange when supported. Make stays paused
          until you explicitly Go live or Resume.
        </InfoPopover>
      </p>
      {reason ? <p className="hint">{reason}</p> : null}
      <div className="settings-actions">
        <button
          type="button"
          className="primary"
          disabled={busy || snapshot.corruptStore}
          onClick={() => onApply(draft.revision)}
        >
          Apply local settings
        </button>
        <button type="button" disabled={busy} onClick={() => onDiscard(draft.revision)}>
          Discard settings draft
        </button>
      </div>
    </section>
  );
}

export function MakeSetupReasons({
  snapshot,
  busy,
  available,
}: {
  snapshot: MakeSnapshot;
  busy: boolean;
  available: boolean;
}) {
  const first = !available ? "Unavailable · disarmed" : busy ? "Operation pending" : snapshot.corruptStore ? "Settings need recovery · Refresh" : null;
  const blockers = goLiveBlockers(snapshot);
  return (
    <div className="make-setup-reasons">
      {first ? <p className="hint">{first}</p> : null}
      {snapshot.settingsDraft ? (
        <p className="hint">Configuration review: Apply or discard the settings draft first</p>
      ) : null}
      {blockers.length ? (
        <div>
          <p>Go live blocked</p>
          <ul>
            {blockers.map((blocker) => (
              <li key={blocker}>{blocker}</li>
            ))}
          </ul>
        </div>
      ) : !snapshot.readiness.canGoLive ? (
        <p className="hint">Go live: setup checks are not complete</p>
      ) : null}
    </div>
  );
}

export function ActivationReview({
  snapshot,
  listed,
  busy,
  available,
  onReviewConfiguration,
  onReviewGoLive,
  onResume,
  onGoLive,
}: {
  snapshot: MakeSnapshot;
  listed: readonly string[];
  busy: boolean;
  available: boolean;
  onReviewConfiguration(): void;
  onReviewGoLive(): void;
  onResume(): void;
  onGoLive(token: string): void;
}) {
  const { features, reconciliation } = snapshot;
  const subscriptions = snapshot.subscriptions.filter((subscription) => !subscription.archived);
  const enabled = subscriptions.filter((subscription) => subscription.desiredEnabled).length;
  const policy = snapshot.policy.active ? `version ${snapshot.policy.active.version}` : "No active policy";
  const reviewGoLiveDisabled = busy || !features.publication || !features.recovery || !snapshot.readiness.canGoLive;
  const review = snapshot.goLiveReview;
  return (
    <section className="make-card" aria-label="Make activation review">
      <h3>Before Go live</h3>
      <p>
        <Chip>Local desired on: {enabled}</Chip> <Chip>Policy: {policy}</Chip>{" "}
        <InfoPopover label="About activation state">
          {enabled} locally enabled subscription(s); review each exchange state separately. Policy: {policy}.
        </InfoPopover>
      </p>
      <ul>
        {subscriptions.map((subscription) => (
          <li key={subscription.id}>
            {subscription.reviewed?.description ?? subscription.draft?.description ?? "Subscription"} ·{" "}
            {subscription.remoteState} on exchange ·{" "}
            {subscription.desiredEnabled ? "desired enabled locally" : "desired disabled locally"}
          </li>
        ))}
      </ul>
      <MakeSetupReasons snapshot={snapshot} busy={busy} available={available} />
      <div className="settings-actions">
        <button
          type="button"
          disabled={busy || snapshot.settingsDraft !== null || snapshot.corruptStore}
          onClick={onReviewConfiguration}
        >
          Review local configuration
        </button>
        <button type="button" disabled={reviewGoLiveDisabled} onClick={onReviewGoLive}>
          Review Go live
        </button>
        {!snapshot.paused && !reconciliation.explicitResumeRequired ? (
          <button
            type="button"
            disabled={busy || !features.recovery || reconciliation.status !== "complete"}
            onClick={onResume}
          >
            Resume Make
          </button>
        ) : null}
      </div>
      {!features.publication ? <p className="hint">Go live needs exchange access and completed reconciliation.</p> : null}
      {!features.recovery ? <p className="hint">Resume unavailable. Reconciliation must complete first.</p> : null}
      {review ? (
        <section aria-label="Go live confirmation">
          <h4>Review exact activation</h4>
          <MakeSettingsSummary settings={review.settings} listed={offeredAssets(snapshot, listed)} />
          <p>
            Configuration {review.configurationRevision} · policy {review.policyVersion} · subscriptions{" "}
            {review.subscriptionVersions.length
              ? review.subscriptionVersions.map((entry) => `${entry.id} version ${entry.version}`).join(", ")
              : "None"}
            .
          </p>
          <button
            type="button"
            className="primary"
            disabled={reviewGoLiveDisabled}
            onClick={() => onGoLive(review.token)}
          >
            Confirm Go live
          </button>
        </section>
      ) : null}
    </section>
  );
}
