// "Loss, exposure and trade budgets": the maker loss limits the exchange enforces on both lanes.
// Read, edit, an exact review bound to a token, confirmation with the device key; resuming a
// latch and resetting a drawdown epoch go through the same review. Nothing here resumes quoting.
import { useEffect, useState } from "react";
import type { LossLimitsController, LossLimitsState } from "../risk/LossLimitsController";
import type { LossCapability, LossPolicy, LossPolicyControl, LossScope, MakerLossAction, MakerLossView } from "../model/limits";
import type { Json } from "../model/snapshots";
import {
  METRIC_GROUPS,
  addControl,
  allowedShapes,
  amountText,
  emptyLossPolicy,
  entryHorizons,
  isUsdMetric,
  limitText,
  localTime,
  metricOf,
  offeredMetrics,
  parseLimit,
  scopeLabel,
  sidesFor,
  windowChoices,
  type ScopeShape,
} from "./lossLimits";

interface Draft {
  policy: LossPolicy | null;
  /** The policy version the draft started from. */
  version: number;
  /** Each control's limit field as typed. */
  texts: string[];
}

export interface LossSettingsProps {
  controller: LossLimitsController | undefined;
  state: LossLimitsState | undefined;
  listed: readonly string[];
  /** Signed out or another action of the page runs. */
  disabled: boolean;
}

function draftOf(policy: LossPolicy | null, version: number): Draft {
  const copy = policy ? (structuredClone(policy) as LossPolicy) : null;
  return {
    policy: copy,
    version,
    texts: copy?.controls.map((control) => limitText(control.limit, isUsdMetric(control.metric))) ?? [],
  };
}

/** The draft's policy with every limit field read, or the first field's refusal. */
export function draftPolicy(draft: Draft): { policy: LossPolicy | null } | { error: string } {
  if (!draft.policy) return { policy: null };
  const controls: LossPolicyControl[] = [];
  for (const [index, control] of draft.policy.controls.entries()) {
    const parsed = parseLimit(draft.texts[index] ?? "", isUsdMetric(control.metric));
    if ("error" in parsed) return parsed;
    controls.push({ ...control, limit: parsed.limit });
  }
  return { policy: { ...draft.policy, controls } };
}

function controlLine(control: LossPolicyControl): string {
  const label = metricOf(control.metric)?.label ?? control.metric;
  const window = control.window_s !== undefined ? ` · ${control.window_s}s` : "";
  return `${label} · ${scopeLabel(control.scope)}${window}`;
}

const breachText = (action: string) => (action === "latch" ? "Latch maker activity" : "Refuse fill");

export function LossSettings({ controller, state, listed, disabled }: LossSettingsProps) {
  const view = state?.view;
  const capability = view?.capability ?? null;
  const settings = view?.settings ?? null;
  const busy = !!state?.busy;
  const [draft, setDraft] = useState<Draft | undefined>(undefined);
  const [localError, setLocalError] = useState<string | null>(null);
  const [sendingDraft, setSendingDraft] = useState(false);

  useEffect(() => {
    setDraft(undefined);
    setLocalError(null);
  }, [state?.accountId]);

  const readable = !!capability?.available && !!capability.read_allowed && !!settings && view?.current !== false;
  const writable = !!capability?.write_allowed;
  // The draft's fields stay open while another action is in flight (the refresh every 30 seconds,
  // the cancel of an open review that an edit sends): a key typed meanwhile is the user's. They
  // close while the draft is sent for review or confirmed. The buttons that send something wait for
  // any action in flight.
  const editLocked = disabled || sendingDraft || !readable || !writable;
  const locked = editLocked || busy;
  const savedPolicy = settings?.policy ?? null;
  const version = settings?.policy_version ?? 0;
  const edited: Draft = draft ?? draftOf(savedPolicy, version);
  const offered = offeredMetrics(capability);
  const review = view?.review ?? null;

  const run = (action: MakerLossAction) => controller?.run(action);
  /** An action that carries the draft: its fields wait for the answer. */
  const sendDraft = async (action: MakerLossAction) => {
    setSendingDraft(true);
    try {
      return await run(action);
    } finally {
      setSendingDraft(false);
    }
  };

  /** Every edit cancels an open review first. */
  const edit = (change: (current: Draft) => Draft) => {
    if (editLocked) return;
    if (review) void run({ type: "cancel" });
    setLocalError(null);
    setDraft(change(edited));
  };

  const startReview = () => {
    if (locked || !draft) return;
    const checked = draftPolicy(draft);
    if ("error" in checked) {
      setLocalError(checked.error);
      return;
    }
    setLocalError(null);
    void sendDraft({ type: "review_policy", policy: checked.policy, expected_policy_version: draft.version });
  };

  const confirm = async () => {
    if (!review) return;
    const answer = await sendDraft({ type: "confirm", token: review.token });
    if (answer) setDraft(undefined);
  };

  const refresh = () => {
    setDraft(undefined);
    setLocalError(null);
    void run({ type: "refresh" });
  };

  const statusLine = localError ?? state?.error ?? view?.message ?? null;

  return (
    <section className="limits-panel" aria-label="Exchange loss and exposure limits">
      <h4>Loss, exposure and trade budgets</h4>
      <p className="hint">maker activity only; Take losses not included; carried positions count in full after the UTC rollover</p>
      {!readable ? <p>Not available yet</p> : null}
      <LossStatus view={view} busy={busy || disabled} onResume={(id) => void run({ type: "review_resume", incident_ids: [id] })} />
      <button type="button" disabled={!controller || busy} onClick={refresh}>
        Refresh exchange budgets
      </button>
      {writable && savedPolicy && !draft && readable ? (
        <>
          <button type="button" disabled={editLocked} onClick={() => edit(() => draftOf(savedPolicy, version))}>
            Re-apply current limits
          </button>
          <p className="hint">Re-sends your current exchange limits for review; nothing is sent until you confirm.</p>
        </>
      ) : null}
      {readable ? (
        <>
          {!edited.policy || edited.policy.controls.length === 0 ? (
            <button
              type="button"
              disabled={editLocked}
              onClick={() => edit((d) => ({ ...d, policy: d.policy ?? emptyLossPolicy() }))}
            >
              Enable exchange maker budgets
            </button>
          ) : null}
          <p className="hint">
            Blank limits are off. Zero permits no new usage. Saving never resumes a latch. All maker keys share these
            limits.
          </p>
          {METRIC_GROUPS.filter((group) => offered.some((metric) => metric.group === group)).map((group) => {
            const controls = (edited.policy?.controls ?? [])
              .map((control, index) => ({ control, index }))
              .filter(({ control }) => metricOf(control.metric)?.group === group);
            return (
              <fieldset key={group} className="limits-group">
                <legend>{group}</legend>
                {controls.length === 0 ? <p className="hint">No limits set.</p> : null}
                {controls.map(({ control, index }) => {
                  const metric = metricOf(control.metric);
                  const label = metric?.label ?? control.metric;
                  const scope = scopeLabel(control.scope);
                  const usd = isUsdMetric(control.metric);
                  return (
                    <div key={index} className="limits-row">
                      <span>
                        {label} · {scope}
                        {control.window_s !== undefined ? ` · ${control.window_s}s` : ""}
                      </span>
                      <input
                        type="number"
                        min={0}
                        step={usd ? 0.000001 : 1}
                        placeholder="Off"
                        aria-label={`${label} ${scope} limit`}
                        value={edited.texts[index] ?? ""}
                        disabled={editLocked}
                        onChange={(event) => {
                          const value = event.target.value;
                          edit((d) => ({ ...d, texts: d.texts.map((text, at) => (at === index ? value : text)) }));
                        }}
                      />
                      <span>{usd ? "USD" : metric?.unit}</span>
                      <label>
                        Breach action
                        <select
                          value={control.breach_action}
                          disabled={editLocked}
                          onChange={(event) => {
                            const action = event.target.value as LossPolicyControl["breach_action"];
                            edit((d) => ({
                              ...d,
                              policy: d.policy && {
                                ...d.policy,
                                controls: d.policy.controls.map((c, at) => (at === index ? { ...c, breach_action: action } : c)),
                              },
                            }));
                          }}
                        >
                          <option value="latch">Latch maker activity</option>
                          <option value="refuse">Refuse fill</option>
                        </select>
                      </label>
                      <button
                        type="button"
                        disabled={editLocked}
                        onClick={() =>
                          edit((d) => ({
                            ...d,
                            policy: d.policy && { ...d.policy, controls: d.policy.controls.filter((_, at) => at !== index) },
                            texts: d.texts.filter((_, at) => at !== index),
                          }))
                        }
                      >
                        Remove {label} · {scope}
                      </button>
                    </div>
                  );
                })}
              </fieldset>
            );
          })}
          <AddControl
            capability={capability}
            listed={listed}
            locked={editLocked}
            onAdd={(choice) => {
              const added = addControl(edited.policy, choice, capability);
              if ("error" in added) {
                setLocalError(added.error);
                return;
              }
              edit((d) => ({ ...d, policy: added.policy, texts: [...d.texts, ""] }));
            }}
          />
          {capability?.reset_allowed
            ? (settings?.utilization?.drawdown_epochs ?? []).map((epoch, at) => (
                <button
                  key={at}
                  type="button"
                  disabled={locked}
                  onClick={() =>
                    void run({ type: "review_reset", resets: [{ scope: epoch.scope, expected_epoch: epoch.epoch }] })
                  }
                >
                  Review drawdown reset · {scopeLabel(epoch.scope)} · epoch {epoch.epoch}
                </button>
              ))
            : null}
        </>
      ) : null}
      {review ? (
        <LossReview
          review={review}
          busy={busy}
          unavailable={!readable}
          onConfirm={() => void confirm()}
          onBack={() => void run({ type: "cancel" })}
        />
      ) : (
        <button type="button" disabled={locked || !draft} onClick={startReview}>
          Review exchange budgets
        </button>
      )}
      {statusLine ? <p role="status">{statusLine}</p> : null}
    </section>
  );
}

function AddControl({
  capability,
  listed,
  locked,
  onAdd,
}: {
  capability: LossCapability | null;
  listed: readonly string[];
  locked: boolean;
  onAdd(choice: Parameters<typeof addControl>[1]): void;
}) {
  const offered = offeredMetrics(capability);
  const [metricName, setMetricName] = useState<string>("");
  const metric = offered.find((entry) => entry.metric === metricName) ?? offered[0];
  const shapes = metric ? allowedShapes(metric, capability) : [];
  const [shapeChoice, setShape] = useState<string>("");
  const shape = (shapes.includes(shapeChoice as ScopeShape) ? shapeChoice : shapes[0]) as ScopeShape | undefined;
  const [asset, setAsset] = useState("");
  const horizons = shape ? entryHorizons(shape, capability) : [];
  const [horizonChoice, setHorizon] = useState("");
  const horizon = horizons.find((h) => String(h) === horizonChoice) ?? horizons[0];
  const sides = shape ? sidesFor(shape) : [];
  const [sideChoice, setSide] = useState("");
  const side = sides.includes(sideChoice) ? sideChoice : sides[0];
  const windows = metric ? windowChoices(metric, capability) : [];
  const [windowChoice, setWindow] = useState("");
  const window = windows.find((w) => String(w) === windowChoice) ?? windows[0];
  if (!metric || !shape) return null;
  const bucket = shape.includes("bucket");
  return (
    <details className="limits-add">
      <summary>Add a control</summary>
      <label>
        Control
        <select value={metric.metric} disabled={locked} onChange={(event) => setMetricName(event.target.value)}>
          {offered.map((entry) => (
            <option key={entry.metric} value={entry.metric}>
              {entry.group} · {entry.label}
            </option>
          ))}
        </select>
      </label>
      <label>
        Scope
        <select value={shape} disabled={locked} onChange={(event) => setShape(event.target.value)}>
          {shapes.map((entry) => (
            <option key={entry} value={entry}>
              {entry.replaceAll("_", " ")}
            </option>
          ))}
        </select>
      </label>
      {shape !== "account" ? (
        <label>
          Asset
          <select value={asset} disabled={locked} onChange={(event) => setAsset(event.target.value)}>
            <option value="">Choose asset…</option>
            {listed.map((symbol) => (
              <option key={symbol} value={symbol}>
                {symbol}
              </option>
            ))}
          </select>
        </label>
      ) : null}
      {bucket ? (
        <label>
          Entry horizon
          <select value={String(horizon)} disabled={locked} onChange={(event) => setHorizon(event.target.value)}>
            {horizons.map((entry) => (
              <option key={entry} value={String(entry)}>
                {typeof entry === "number" ? `${entry}s` : "Custom >1d"}
              </option>
            ))}
          </select>
        </label>
      ) : null}
      {sides.length ? (
        <label>
          Side
          <select value={side} disabled={locked} onChange={(event) => setSide(event.target.value)}>
            {sides.map((entry) => (
              <option key={entry} value={entry}>
                {entry}
              </option>
            ))}
          </select>
        </label>
      ) : null}
      {windows.length ? (
        <label>
          Window
          <select value={String(window)} disabled={locked} onChange={(event) => setWindow(event.target.value)}>
            {windows.map((entry) => (
              <option key={entry} value={String(entry)}>
                {entry}s
              </option>
            ))}
          </select>
        </label>
      ) : null}
      <button
        type="button"
        disabled={locked}
        onClick={() =>
          onAdd({
            metric,
            shape,
            asset: listed.includes(asset) ? asset : "",
            entryHorizon: horizon ?? 60,
            side: side ?? "",
            window,
          })
        }
      >
        Add limit (off until set)
      </button>
    </details>
  );
}

const REVIEW_TEXT: Record<string, string> = {
  resume: "Selected incidents will be acknowledged. Existing live sheets may become eligible; STOP remains unchanged.",
  reset: "Resets only the selected drawdown epochs. Open exposure and daily loss history remain. No incidents are resumed.",
  settings: "Replace the complete policy with exactly these values. Saving does not resume quoting.",
};

function field(request: Json, key: string): Json | undefined {
  return request && typeof request === "object" && !Array.isArray(request) ? request[key] : undefined;
}

function LossReview({
  review,
  busy,
  unavailable,
  onConfirm,
  onBack,
}: {
  review: NonNullable<MakerLossView["review"]>;
  busy: boolean;
  unavailable: boolean;
  onConfirm(): void;
  onBack(): void;
}) {
  const { operation, request } = review;
  const stateVersion = field(request, "expected_state_version");
  const policy = field(request, "policy") as LossPolicy | null | undefined;
  const incidents = field(request, "incident_ids");
  const resets = field(request, "resets") as { scope: LossScope; expected_epoch: number }[] | undefined;
  return (
    <section className="limits-review" aria-label="Review exchange operation">
      <h5>Review {operation}</h5>
      <p>{REVIEW_TEXT[operation] ?? REVIEW_TEXT.settings}</p>
      <p>
        Policy version: {String(field(request, "expected_policy_version") ?? "")}
        {stateVersion !== undefined && stateVersion !== null ? ` · state version: ${String(stateVersion)}` : ""}
      </p>
      {operation === "settings" ? (
        <>
          <p>After save: {policy ? "On" : "Off (policy removed)"}</p>
          <ul>
            {(policy?.controls ?? []).map((control, at) => (
              <li key={at}>
                {controlLine(control)} ·{" "}
                {control.limit === null ? "Off" : amountText(control.limit, control.metric)} · {breachText(control.breach_action)}
              </li>
            ))}
          </ul>
        </>
      ) : null}
      {operation === "resume" ? (
        <p>Selected incidents: {Array.isArray(incidents) ? incidents.join(", ") : ""}</p>
      ) : null}
      {operation === "reset" ? (
        <ul>
          {(resets ?? []).map((reset, at) => (
            <li key={at}>
              {scopeLabel(reset.scope)} · reset epoch {reset.expected_epoch}
            </li>
          ))}
        </ul>
      ) : null}
      <details>
        <summary>Exact request · USD in millionths</summary>
        <pre>{JSON.stringify(request, null, 2)}</pre>
      </details>
      <button type="button" disabled={busy || unavailable} onClick={onConfirm}>
        Confirm {operation} with device key
      </button>
      <button type="button" disabled={busy} onClick={onBack}>
        Back to editing
      </button>
    </section>
  );
}

/** "Exchange maker budgets": the utilization, its latches and breaches, and every control's usage. */
export function LossStatus({
  view,
  busy,
  onResume,
}: {
  view: MakerLossView | undefined;
  busy: boolean;
  onResume(incidentId: string): void;
}) {
  const utilization = view?.settings?.utilization;
  if (!utilization) return null;
  const latches = utilization.latches ?? [];
  const controls = utilization.controls ?? [];
  const blocked = latches.length > 0 || utilization.enforcement === "blocked";
  const breached = controls.filter((control) => control.breached || control.reason);
  const alert = blocked || utilization.enforcement === "fault" || breached.length > 0;
  const resumeAllowed = !!view?.capability?.available && !!view.capability.resume_allowed;
  const reason = typeof utilization.reason === "string" ? utilization.reason : null;
  const asOf = utilization.as_of;
  return (
    <section className="limits-status" aria-label="Exchange maker budgets">
      {alert ? (
        <div role="alert">
          <p>Exchange maker activity {blocked ? "blocked" : "breach"}</p>
          {reason ? <p>{reason}</p> : null}
          {breached.map((control, at) => (
            <p key={`b${at}`}>
              {scopeLabel(control.scope)} · {control.reason ?? control.metric}
            </p>
          ))}
          {latches.map((latch, at) => (
            <p key={`l${at}`}>
              {scopeLabel(latch.scope)} · {latch.reason}{" "}
              {latch.can_resume && resumeAllowed && latch.incident_id ? (
                <button
                  type="button"
                  disabled={busy || view?.current === false}
                  onClick={() => onResume(latch.incident_id as string)}
                >
                  Review Resume · {latch.incident_id}
                </button>
              ) : null}
            </p>
          ))}
          <p>Existing positions stay open and settlement continues. STOP is unchanged.</p>
        </div>
      ) : null}
      <ul>
        {controls.map((control, at) => {
          const label = metricOf(control.metric)?.label ?? control.metric;
          const remaining =
            control.remaining !== null && control.remaining !== undefined
              ? ` · ${amountText(control.remaining, control.metric, control.unit)} remaining`
              : "";
          const resets = localTime(control.resets_at) ? ` · resets ${localTime(control.resets_at)}` : "";
          const meter =
            typeof control.used === "number" && typeof control.limit === "number" && control.status === "enforced";
          const max = Math.max(1, control.limit ?? 0);
          return (
            <li key={at}>
              <span>
                {label} · {scopeLabel(control.scope)}
              </span>{" "}
              <span>
                {typeof control.used === "number"
                  ? `Used ${amountText(control.used, control.metric, control.unit)}`
                  : "Usage unavailable"}
                {" / "}
                {control.limit === null || control.limit === undefined
                  ? "Off"
                  : amountText(control.limit, control.metric, control.unit)}
                {remaining}
                {resets}
              </span>
              {meter ? <meter min={0} max={max} value={Math.min(control.used as number, max)} /> : null}
            </li>
          );
        })}
      </ul>
      {typeof asOf === "number" ? <p className="hint">Last read {new Date(asOf).toLocaleString()}</p> : null}
    </section>
  );
}
