// "App monitor": the limits this app itself watches while it quotes sheets. Opt in, per-asset
// caps, sizes, hourly budgets and floors, activity limits and quote constraints; "Recommended
// limits" derives a start from equity; every change is reviewed and saved against the workflow's
// revision. The current monitoring state is shown with a recheck. Saving never resumes quoting.
import { useEffect, useState } from "react";
import type { AgentBridge } from "../bridge/agent";
import type { MakerRiskMonitor, MonitorActivity } from "../model/limits";
import type { AgentSnapshot, WorkflowSnapshot } from "../model/snapshots";
import { rejectionText } from "../model/startup";
import {
  FILL_WINDOW_NAMES,
  HORIZON_NAMES,
  activityUsd,
  checkPolicy,
  curveText,
  greekText,
  localDateTime,
  policySummary,
  withActivity,
  withAsset,
  withAssetLimits,
  withAssetPoint,
  withConstraint,
  withoutAsset,
  type RiskPolicy,
  type ActivityScopeLimits,
} from "./makerRiskPolicy";

export const SAVED = "Maker risk settings saved. This does not resume quoting.";
export const SAVE_FAILED =
  "Could not save this review. Previous settings still apply; review again after checking the account and settings.";
export const RECOMMEND_FAILED = "Could not read current equity and sheet sizes. Existing saved limits are unchanged.";
export const RECHECKED = "Risk pauses rechecked. STOP is unchanged.";
export const RECHECK_FAILED = "Risk pauses remain; check live data and saved limits.";

const VEGA01_TEXT =
  "Volatility sensitivity (Vega01) estimates the USD change for a 1 percentage-point increase in annual volatility (for example, 40% to 41%). Limits use the absolute value of net sensitivity.";

type MakerRiskCalls = Pick<AgentBridge, "recommendMakerRisk" | "saveMakerRisk" | "resumeMakerRisk">;

export interface MakerRiskSettingsProps {
  workflow: WorkflowSnapshot | null | undefined;
  monitor: MakerRiskMonitor | null | undefined;
  accountId: string | null;
  signedIn: boolean;
  /** The page shell is running an action. */
  busy: boolean;
  listed: readonly string[];
  bridge: MakerRiskCalls | undefined;
  /** The agent snapshot a save answered with, for the page shell. */
  onAgentSnapshot(snapshot: AgentSnapshot): void;
}

interface Review {
  policy: RiskPolicy;
  revision: number;
  accountId: string;
}

/** A number field's value: empty is null. */
const numberOf = (text: string): number | null => (text.trim() === "" ? null : Number(text));
const fieldText = (value: number | null | undefined) => (value === null || value === undefined ? "" : String(value));

export function MakerRiskSettings(props: MakerRiskSettingsProps) {
  const { workflow, monitor, accountId, listed, bridge } = props;
  const saved = (workflow?.makerRisk as RiskPolicy | null | undefined) ?? null;
  const [draft, setDraft] = useState<RiskPolicy | undefined>(undefined);
  const [review, setReview] = useState<Review | null>(null);
  const [running, setRunning] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    setDraft(undefined);
    setReview(null);
    setStatus(null);
  }, [accountId]);

  const workflowError = !!workflow?.error;
  const locked = props.busy || running || !saved || !props.signedIn || !accountId || workflowError;
  const policy = draft ?? saved;
  const monitorAvailable = workflow?.riskMonitorAvailable === true;

  const edit = (change: (current: RiskPolicy) => RiskPolicy) => {
    if (locked || !policy) return;
    setDraft(change(structuredClone(policy)));
  };

  /** One command at a time; a second while one runs is dropped. */
  const command = async (work: () => Promise<void>) => {
    if (running) return;
    setRunning(true);
    try {
      await work();
    } finally {
      setRunning(false);
    }
  };

  const startReview = () => {
    if (locked || !draft || !accountId) return;
    const problem = checkPolicy(draft);
    if (problem) {
      setStatus(problem);
      return;
    }
    setStatus(null);
    setReview({ policy: structuredClone(draft), revision: workflow?.revision ?? 0, accountId });
  };

  const save = () =>
    command(async () => {
      if (!review || !bridge?.saveMakerRisk) return;
      setSaving(true);
      try {
        const snapshot = await bridge.saveMakerRisk(review.policy, review.revision, review.accountId);
        props.onAgentSnapshot(snapshot);
        setDraft(undefined);
        setReview(null);
        setStatus(SAVED);
      } catch {
        setReview(null);
        setStatus(SAVE_FAILED);
      } finally {
        setSaving(false);
      }
    });

  const recommend = () =>
    command(async () => {
      if (!bridge?.recommendMakerRisk) return;
      try {
        const recommended = await bridge.recommendMakerRisk();
        setDraft(recommended);
        setReview(null);
        setStatus(null);
      } catch {
        setStatus(RECOMMEND_FAILED);
      }
    });

  const recheck = () =>
    command(async () => {
      if (!bridge?.resumeMakerRisk || !accountId) return;
      try {
        await bridge.resumeMakerRisk(accountId, workflow?.revision ?? 0);
        setStatus(RECHECKED);
      } catch {
        setStatus(RECHECK_FAILED);
      }
    });

  const header = (
    <>
      <p>
        <strong>Monitored by this app (best effort)</strong>
      </p>
      <p>Limits for your sheet quoting.</p>
    </>
  );
  if (workflowError) {
    return (
      <section className="limits-panel" aria-label="App maker risk monitor">
        {header}
        <p role="alert">Saved settings could not be read. Monitoring cannot be enabled.</p>
      </section>
    );
  }
  if (!policy) {
    return (
      <section className="limits-panel" aria-label="App maker risk monitor">
        {header}
        <p>Loading maker risk settings…</p>
      </section>
    );
  }

  const configured = listed.filter((symbol) => policy.assets[symbol]);
  const addable = listed.filter((symbol) => !policy.assets[symbol]);
  const constraintsOn = !!policy.quoteProfile?.enabled;
  const anyPaused = Object.values(monitor?.assets ?? {}).some((asset) => asset?.paused);

  return (
    <section className="limits-panel" aria-label="App maker risk monitor">
      {header}
      <p>
        Saved monitoring: {saved?.enabled ? "On" : "Off"}. {monitorAvailable ? "" : "Unavailable for this connection."}
      </p>
      <label className="check">
        <input
          type="checkbox"
          checked={policy.enabled}
          disabled={locked || (!policy.enabled && !monitorAvailable)}
          onChange={(event) => {
            const enabled = event.target.checked;
            edit((p) => ({ ...p, enabled }));
          }}
        />
        Enable maker risk monitoring
      </label>
      <QuoteConstraintsFields policy={policy} listed={configured} locked={locked} edit={edit} />
      <button type="button" disabled={locked || !bridge?.recommendMakerRisk} onClick={() => void recommend()}>
        Recommended limits
      </button>
      {policy.presetBasis ? <p className="hint">{presetText(policy.presetBasis)}</p> : null}
      <label>
        Total net volatility sensitivity (absolute) · USD per vol point
        <input
          type="number"
          min={0}
          title={VEGA01_TEXT}
          value={fieldText(policy.totalVega01Usd)}
          disabled={locked}
          onChange={(event) => {
            const value = numberOf(event.target.value);
            edit((p) => ({ ...p, totalVega01Usd: value }));
          }}
        />
      </label>
      <p className="hint">Daily loss and fill counts: maker activity only; Take losses not included.</p>
      <p className="hint">Carried positions count in full after the UTC rollover. Reset times are shown in local time.</p>
      <p className="hint">Empty turns an activity limit off; 0 stops new quoting.</p>
      <ActivityLimitsFields
        name="Total"
        scope={policy.activityLimits?.total}
        locked={locked}
        onChange={(change) => edit((p) => withActivity(p, null, change))}
      />
      <p className="hint">
        A smaller horizon cap lowers the published size for all horizons. Per-batch caps are exchange-enforced only.
      </p>
      <details>
        <summary>How monitoring works</summary>
        <p>{VEGA01_TEXT}</p>
        <p>
          Monitors this app’s sheet quotes. Other devices and fills already clearing can exceed these limits. Custom
          quotes use separate controls.
        </p>
        <p>
          Recommended limits capture equity now: 25% for each asset’s dollar delta, 1% for each asset’s volatility
          sensitivity, 2% for total net volatility sensitivity, and hourly fill budgets of 10 times current sheet size.
          Values never rescale automatically.
        </p>
        <p>
          Risk volatility uses the higher of the exchange’s observed 1-hour volatility and your floor at each horizon. No
          floor means exchange volatility only. Missing live prices or volatility pauses the whole asset.
        </p>
        <p>
          One size covers all horizons and both directions. Tapering also reduces risk-reducing fills. The smallest
          horizon allowance applies to the whole asset; an exhausted budget or zero allowance pauses both directions.
          Recovery requires a human recheck.
        </p>
        <p>Unconfigured assets stay paused, including future listings. Removing limits never grants unlimited quoting.</p>
      </details>
      {saved?.enabled || anyPaused ? (
        <CurrentMakerRisk
          monitor={monitor}
          busy={locked || !bridge?.resumeMakerRisk}
          onRecheck={() => void recheck()}
        />
      ) : null}
      <label>
        Add asset
        <select
          value=""
          disabled={locked || addable.length === 0}
          onChange={(event) => {
            const symbol = event.target.value;
            if (symbol) edit((p) => withAsset(p, symbol));
          }}
        >
          <option value="">Choose an asset…</option>
          {addable.map((symbol) => (
            <option key={symbol} value={symbol}>
              {symbol}
            </option>
          ))}
        </select>
      </label>
      {configured.map((symbol) => (
        <AssetFields key={symbol} symbol={symbol} policy={policy} locked={locked} edit={edit} />
      ))}
      {review ? (
        <section className="limits-review" aria-label="Review maker risk limits">
          <p>
            Monitoring after save: {review.policy.enabled ? "On" : "Off"}. Total net volatility sensitivity (absolute):{" "}
            {review.policy.totalVega01Usd ?? "Not set"} USD per vol point.
          </p>
          <p>Quote constraints after save: {review.policy.quoteProfile?.enabled ? "On" : "Off"}.</p>
          {review.policy.quoteProfile?.enabled
            ? listed
                .filter((symbol) => review.policy.assets[symbol])
                .map((symbol) => {
                  const constraint = review.policy.quoteProfile?.assets[symbol];
                  return (
                    <p key={symbol}>
                      {symbol}: quote floor {curveText(review.policy.assets[symbol].floorVol)}; minimum edge{" "}
                      {constraint?.minEdge ?? "No additional floor"} USD per $1 contract; size taper starts at{" "}
                      {constraint?.sizeTaperStartPct ?? 50}% of cap.
                    </p>
                  );
                })
            : null}
          <MakerRiskPolicySummary policy={review.policy} listed={listed} />
          <p>Save these values; paused quoting stays paused.</p>
          <button type="button" disabled={running || !bridge?.saveMakerRisk} onClick={() => void save()}>
            {saving ? "Saving…" : "Save reviewed maker risk limits"}
          </button>
          <button type="button" disabled={running} onClick={() => setReview(null)}>
            Back to editing
          </button>
        </section>
      ) : (
        <button type="button" disabled={locked || !draft} onClick={startReview}>
          Review maker risk limits
        </button>
      )}
      {status ? <p role="status">{status}</p> : null}
    </section>
  );
}

function presetText(basis: { equityUsd: string; asOfMs: number }): string {
  const equity = Number(basis.equityUsd);
  const amount = Number.isFinite(equity)
    ? equity.toLocaleString("en-US", { minimumFractionDigits: 2, maximumFractionDigits: 2 })
    : basis.equityUsd;
  const date = new Date(basis.asOfMs);
  const when = Number.isNaN(date.getTime()) ? "an unknown time" : date.toISOString().slice(0, 16).replace("T", " ");
  return `Based on equity $${amount} at ${when} UTC.`;
}

type Edit = (change: (current: RiskPolicy) => RiskPolicy) => void;

export function QuoteConstraintsFields({
  policy,
  listed,
  locked,
  edit,
}: {
  policy: RiskPolicy;
  /** The listed assets with limits. */
  listed: readonly string[];
  locked: boolean;
  edit: Edit;
}) {
  const on = !!policy.quoteProfile?.enabled;
  return (
    <fieldset className="limits-group">
      <legend>Quote constraints</legend>
      <label className="check">
        <input
          type="checkbox"
          checked={on}
          disabled={locked || (!on && !policy.enabled)}
          onChange={(event) => {
            const enabled = event.target.checked;
            edit((p) => ({ ...p, quoteProfile: { assets: {}, ...p.quoteProfile, enabled } }));
          }}
        />
        Use quote constraints
      </label>
      <p className="hint">
        Opt in to quote volatility floors, minimum edges and earlier size taper. Cap monitoring must be enabled. Existing
        risk floors affect quote volatility only while this is on.
      </p>
      {listed.map((symbol) => {
        const constraint = policy.quoteProfile?.assets[symbol];
        return (
          <div key={symbol} className="limits-row">
            <p>
              {symbol} · Quote volatility floor: {curveText(policy.assets[symbol]?.floorVol)} (annual decimal, 1m → 1d).
            </p>
            <label>
              Minimum edge {symbol} · USD per $1 contract
              <input
                type="number"
                min={0}
                max={0.999}
                step={0.001}
                placeholder="None"
                value={fieldText(constraint?.minEdge)}
                disabled={locked || !on}
                onChange={(event) => {
                  const minEdge = numberOf(event.target.value);
                  edit((p) => withConstraint(p, symbol, { minEdge }));
                }}
              />
            </label>
            <label>
              Size taper starts at {symbol} · % of cap
              <input
                type="number"
                min={0}
                max={50}
                value={fieldText(constraint?.sizeTaperStartPct ?? 50)}
                disabled={locked || !on}
                onChange={(event) => {
                  const sizeTaperStartPct = numberOf(event.target.value);
                  edit((p) => withConstraint(p, symbol, { sizeTaperStartPct }));
                }}
              />
            </label>
          </div>
        );
      })}
      <p className="hint">
        0.01 edge is 1¢ per contract. Taper start is 0–50%; 50% preserves the current behavior. One shared size covers
        both directions; taper also suppresses risk-reducing fills. Saving never resumes quoting.
      </p>
    </fieldset>
  );
}

export function ActivityLimitsFields({
  name,
  scope,
  locked,
  onChange,
}: {
  name: string;
  scope: ActivityScopeLimits | null | undefined;
  locked: boolean;
  onChange(change: Partial<ActivityScopeLimits>): void;
}) {
  const counts = scope?.fillCountLimits ?? [null, null, null, null];
  return (
    <fieldset className="limits-group">
      <legend>{name} maker activity</legend>
      <label>
        Daily loss limit · USD
        <input
          type="text"
          inputMode="decimal"
          placeholder="Off"
          aria-label={`${name} daily maker loss limit USD`}
          value={scope?.dailyLossLimitUsd ?? ""}
          disabled={locked}
          onChange={(event) => onChange({ dailyLossLimitUsd: event.target.value === "" ? null : event.target.value })}
        />
      </label>
      <table>
        <thead>
          <tr>
            <th>Rolling window</th>
            <th>Max fills</th>
          </tr>
        </thead>
        <tbody>
          {FILL_WINDOW_NAMES.map((window, at) => (
            <tr key={window}>
              <th scope="row">{window}</th>
              <td>
                <input
                  type="number"
                  min={0}
                  step={1}
                  placeholder="Off"
                  aria-label={`${name} maker fills per ${window}`}
                  value={fieldText(counts[at])}
                  disabled={locked}
                  onChange={(event) => {
                    const value = numberOf(event.target.value);
                    onChange({ fillCountLimits: counts.map((count, i) => (i === at ? value : count)) });
                  }}
                />
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </fieldset>
  );
}

function AssetFields({ symbol, policy, locked, edit }: { symbol: string; policy: RiskPolicy; locked: boolean; edit: Edit }) {
  const limits = policy.assets[symbol];
  const point = (list: "maxSizes" | "filledPerHour" | "floorVol", at: number, label: string, placeholder?: string) => (
    <td>
      <input
        type="number"
        min={0}
        max={list === "floorVol" ? 10 : undefined}
        step={list === "floorVol" ? "any" : 1}
        placeholder={placeholder}
        aria-label={`${symbol} ${HORIZON_NAMES[at]} ${label}`}
        value={fieldText(limits[list]?.[at])}
        disabled={locked}
        onChange={(event) => {
          const value = numberOf(event.target.value);
          edit((p) => withAssetPoint(p, symbol, list, at, value));
        }}
      />
    </td>
  );
  return (
    <fieldset className="limits-group">
      <legend>{symbol}</legend>
      <label>
        Max |net dollar delta| {symbol}
        <input
          type="number"
          min={0}
          value={fieldText(limits.deltaUsd)}
          disabled={locked}
          onChange={(event) => {
            const deltaUsd = numberOf(event.target.value);
            edit((p) => withAssetLimits(p, symbol, { deltaUsd }));
          }}
        />
      </label>
      <label>
        Max |net volatility sensitivity| {symbol} · USD per vol point
        <input
          type="number"
          min={0}
          title={VEGA01_TEXT}
          value={fieldText(limits.vega01Usd)}
          disabled={locked}
          onChange={(event) => {
            const vega01Usd = numberOf(event.target.value);
            edit((p) => withAssetLimits(p, symbol, { vega01Usd }));
          }}
        />
      </label>
      <table>
        <thead>
          <tr>
            <th>Horizon</th>
            <th>Max size</th>
            <th>Max filled / rolling 1h</th>
            <th>Floor vol (annual decimal)</th>
          </tr>
        </thead>
        <tbody>
          {HORIZON_NAMES.map((horizon, at) => (
            <tr key={horizon}>
              <th scope="row">{horizon}</th>
              {point("maxSizes", at, "max size")}
              {point("filledPerHour", at, "hourly fill budget")}
              {point("floorVol", at, "floor vol", "Exchange vol")}
            </tr>
          ))}
        </tbody>
      </table>
      <ActivityLimitsFields
        name={symbol}
        scope={policy.activityLimits?.assets?.[symbol]}
        locked={locked}
        onChange={(change) => edit((p) => withActivity(p, symbol, change))}
      />
      {limits.floorVol ? (
        <button type="button" disabled={locked} onClick={() => edit((p) => withAssetLimits(p, symbol, { floorVol: null }))}>
          Clear {symbol} floor curve
        </button>
      ) : null}
      <button type="button" disabled={locked} onClick={() => edit((p) => withoutAsset(p, symbol))}>
        Remove {symbol} limits
      </button>
    </fieldset>
  );
}

export function MakerRiskPolicySummary({ policy, listed }: { policy: RiskPolicy; listed: readonly string[] }) {
  return (
    <ul className="limits-summary">
      {policySummary(policy, listed).map((line) => (
        <li key={line}>{line}</li>
      ))}
    </ul>
  );
}

const BASIS: Record<string, string> = {
  mixed: "Exchange volatility + floor",
  floor: "Human floor",
  rv1h: "Exchange volatility",
  none: "No open positions",
};

function overLimit(value: unknown, limit: unknown): boolean {
  return typeof value === "number" && typeof limit === "number" && Math.abs(value) > limit;
}

function pair(value: unknown, limit: unknown): string {
  const text = `${greekText(value as number)} / ${greekText(limit as number)}`;
  return overLimit(value, limit) ? `${text} Over limit` : text;
}

export function CurrentMakerRisk({
  monitor,
  busy,
  onRecheck,
}: {
  monitor: MakerRiskMonitor | null | undefined;
  busy: boolean;
  onRecheck(): void;
}) {
  return (
    <section className="limits-status" aria-label="Current maker risk">
      <h5>Current risk</h5>
      {!monitor ? (
        <p>Monitoring state unavailable.</p>
      ) : (
        <>
          {monitor.reason ? <p>{monitor.reason}</p> : null}
          {monitor.totalActivity ? <ActivityView name="Total" activity={monitor.totalActivity} /> : null}
          <p>
            Total net volatility sensitivity · USD/vol point {pair(monitor.totalVega01Usd, monitor.totalLimitUsd)}
          </p>
          {Object.entries(monitor.assets ?? {}).map(([symbol, asset]) => {
            const a = asset as Record<string, unknown>;
            const state = a.withdrawalPending ? "Pausing · withdrawal pending" : a.paused ? "Paused" : "Monitored";
            const counts = (a.filledPerHour as (number | null)[] | undefined) ?? [];
            const budgets = (a.fillBudgets as (number | null)[] | undefined) ?? [];
            const remaining = (a.remaining as (number | null)[] | undefined) ?? [];
            const curve = (a.curve as (number | null)[] | undefined) ?? [];
            const sources = (a.curveSources as (string | null)[] | undefined) ?? [];
            const countsKnown = a.countsAvailable !== false;
            const count = (value: number | null | undefined) =>
              countsKnown && typeof value === "number" ? String(value) : "Unavailable";
            return (
              <article key={symbol} className="limits-card" aria-label={`${symbol} risk`}>
                <h6>
                  {symbol} · {state}
                </h6>
                {a.reason ? <p>{String(a.reason)}</p> : null}
                <p>Dollar delta · USD {pair(a.deltaUsd, a.deltaLimitUsd)}</p>
                <p>Volatility sensitivity · USD/vol point {pair(a.vega01Usd, a.vega01LimitUsd)}</p>
                <p>
                  Size · baseline → allowed{" "}
                  {typeof a.baselineSize === "number" ? a.baselineSize : "No sheet"} →{" "}
                  {typeof a.effectiveSize === "number" ? a.effectiveSize : "Unavailable"}
                </p>
                <p>Delta / volatility sensitivity basis {BASIS[String(a.greekBasis)] ?? "Unavailable"}</p>
                {a.activity ? <ActivityView name={symbol} activity={a.activity as MonitorActivity} /> : null}
                <details>
                  <summary>Hourly budgets and volatility</summary>
                  <p>{VEGA01_TEXT}</p>
                  <table>
                    <thead>
                      <tr>
                        <th>Horizon at fill</th>
                        <th>Filled / budget</th>
                        <th>Remaining</th>
                        <th>Risk vol · basis</th>
                      </tr>
                    </thead>
                    <tbody>
                      {HORIZON_NAMES.map((horizon, at) => (
                        <tr key={horizon}>
                          <th scope="row">{horizon}</th>
                          <td>
                            {count(counts[at])} / {count(budgets[at])}
                          </td>
                          <td>{count(remaining[at])}</td>
                          <td>
                            {typeof curve[at] === "number" ? greekText(curve[at]) : "Unavailable"} ·{" "}
                            {sources[at] === "floor" ? "Floor" : "Exchange"}
                          </td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                </details>
              </article>
            );
          })}
        </>
      )}
      <button type="button" disabled={busy} onClick={onRecheck}>
        {monitor?.available ? "Recheck and allow quoting" : "Recheck data"}
      </button>
      <p className="hint">Reuses the existing sheet within limits; STOP stays active.</p>
    </section>
  );
}

function windowLabel(seconds: number): string {
  if (seconds === 86_400) return "1 day";
  if (seconds === 3_600) return "1 hour";
  return `${Math.round(seconds / 60)} min`;
}

export function ActivityView({ name, activity }: { name: string; activity: MonitorActivity }) {
  const loss = activity.dailyLoss as (MonitorActivity["dailyLoss"] & { realisedLossUsd?: string | null; openWorstCaseUsd?: string | null }) | null | undefined;
  return (
    <section className="limits-activity" aria-label={`${name} maker activity`}>
      {activity.reason ? <p>{activity.reason}</p> : null}
      {loss ? (
        <dl>
          <dt>Daily loss used / limit</dt>
          <dd>
            {activityUsd(loss.usedUsd, true)} / {activityUsd(loss.limitUsd, false)}
          </dd>
          <dt>Realised loss / open worst case</dt>
          <dd>
            {activityUsd(loss.realisedLossUsd, true)} / {activityUsd(loss.openWorstCaseUsd, true)}
          </dd>
          <dt>Daily loss remaining</dt>
          <dd>{activityUsd(loss.remainingUsd, false)}</dd>
          <dt>Resets</dt>
          <dd>{localDateTime(loss.resetsAtMs) ? `${localDateTime(loss.resetsAtMs)} (local time)` : "Unavailable"}</dd>
        </dl>
      ) : null}
      {(activity.fillCounts ?? []).map((entry) => {
        const reset = localDateTime(entry.resetsAtMs);
        const tail = reset
          ? `Next reset ${reset} (local time).`
          : typeof entry.used === "number"
            ? "Window empty."
            : "Reset time unavailable.";
        return (
          <p key={entry.windowS}>
            Maker fills / {windowLabel(entry.windowS)}: {entry.used ?? "Unavailable"} / {entry.limit ?? "Off"} · remaining{" "}
            {entry.remaining ?? "Unavailable"}. {tail}
          </p>
        );
      })}
    </section>
  );
}
