// "Size and fills": the exchange's size and fill limits of the sheet lane. Opt in, per-asset
// sizes and gross-fill quotas by horizon, an exact review, then a compare-and-set save on the
// version the review was made from. Nothing here resumes quoting or clears STOP.
import { useEffect, useRef, useState } from "react";
import type { ExchangeRiskController, ExchangeRiskState } from "../risk/ExchangeRiskController";
import { windowName } from "../risk/riskFormat";
import type { ExchangeRiskPolicy, ExchangeRiskView } from "../model/limits";
import {
  HORIZONS_S,
  REFRESH_FAILED,
  ROLLING_WINDOWS_S,
  SAVE_FAILED,
  VERSION_CHANGED,
  draftFromPolicy,
  emptyDraft,
  exchangeRiskNotice,
  policyFromDraft,
  rollingWindowName,
  saveMessage,
  withAsset,
  withBucketField,
  withoutAsset,
  type BucketFields,
  type ExchangeDraft,
} from "./exchangeLimits";

interface Review {
  policy: ExchangeRiskPolicy | null;
  version: number;
  accountId: string;
}

export interface ExchangeRiskSettingsProps {
  controller: ExchangeRiskController | undefined;
  state: ExchangeRiskState | undefined;
  /** The listed symbols, in catalog order. */
  listed: readonly string[];
  /** Signed out or another action of the page runs. */
  disabled?: boolean;
}

const counts = new Intl.NumberFormat("en-US");
/** A count of the utilization; a missing one (no quota, so nothing is left to count) reads "—". */
const countText = (value: number | null | undefined) => (typeof value === "number" ? counts.format(value) : "—");

function utcTime(ms: number | null | undefined): string {
  if (typeof ms !== "number" || !Number.isFinite(ms)) return "Time unavailable";
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return "Time unavailable";
  return `${date.toISOString().slice(11, 19)} UTC`;
}

/** The notice as a status line. */
export function ExchangeRiskNotice({ view }: { view: ExchangeRiskView | undefined }) {
  const notice = exchangeRiskNotice(view);
  return notice ? (
    <p className="limits-notice" role="status">
      {notice}
    </p>
  ) : null;
}

export function ExchangeRiskSettings({ controller, state, listed, disabled = false }: ExchangeRiskSettingsProps) {
  const view = state?.view;
  const accountId = state?.accountId ?? null;
  const [draft, setDraft] = useState<ExchangeDraft | null | undefined>(undefined);
  const [review, setReview] = useState<Review | null>(null);
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const reviewRef = useRef<HTMLElement>(null);

  // Another account starts over.
  useEffect(() => {
    setDraft(undefined);
    setReview(null);
    setMessage(null);
  }, [accountId]);

  useEffect(() => {
    if (!review) return;
    reviewRef.current?.scrollIntoView?.({ block: "nearest" });
    reviewRef.current?.focus();
  }, [review]);

  const notAvailable = !view || view.readState === "notAvailableYet";
  const settings = view?.settings ?? null;
  const currentVersion = settings?.policy_version ?? 0;
  const edited = draft !== undefined ? draft : draftFromPolicy(settings?.policy);
  // The draft's fields stay open while the periodic read of the exchange's limits is in flight: a
  // key typed meanwhile is the user's. Reviewing and saving wait for the read.
  const editLocked = disabled || saving || !view?.writeAllowed || !controller || !accountId || view.accountId !== accountId;
  const locked = editLocked || !!state?.busy;
  const utilization = settings?.utilization;
  const coverageComplete = utilization?.coverage?.status === "complete";

  const edit = (change: (current: ExchangeDraft) => ExchangeDraft) => {
    if (editLocked || !edited) return;
    setDraft(change(edited));
  };

  const startReview = () => {
    if (locked || draft === undefined || !accountId) return;
    const checked = policyFromDraft(draft);
    if ("error" in checked) {
      setMessage(checked.error);
      return;
    }
    setMessage(null);
    setReview({ policy: structuredClone(checked.policy), version: currentVersion, accountId });
  };

  const save = async () => {
    if (!controller || !review || saving) return;
    setSaving(true);
    try {
      const outcome = await controller.save(review.accountId, review.version, review.policy);
      if (outcome.kind === "dropped") return;
      setReview(null);
      if (outcome.kind === "failed") {
        setMessage(SAVE_FAILED);
        return;
      }
      if (outcome.view.lastWrite !== "conflict") setDraft(undefined);
      setMessage(saveMessage(outcome.view.lastWrite));
    } finally {
      setSaving(false);
    }
  };

  const refresh = async () => {
    if (!controller) return;
    setMessage(null);
    await controller.read();
    if (controller.getState().view?.readState === "readFailed") setMessage(REFRESH_FAILED);
  };

  const shownAssets = edited ? listed.filter((symbol) => edited.assets[symbol]) : [];
  const addable = listed.filter((symbol) => !edited?.assets[symbol]);
  const bucketUsage = (symbol: string, horizon: string) => {
    if (!coverageComplete) return "Unknown";
    const quota = utilization?.buckets?.find((b) => b.asset === symbol && String(b.horizon_s) === horizon)?.quota;
    if (!quota) return "Unknown";
    return `${countText(quota.filled_quantity)} / ${countText(quota.remaining_quantity)}`;
  };
  const versionChanged = !!review && review.version !== currentVersion;

  return (
    <section className="limits-panel" aria-label="Exchange-enforced maker limits">
      <h4>Size and fills</h4>
      <p>Account-wide size and fill limits across your keys.</p>
      {notAvailable ? <p>Not available yet.</p> : null}
      {view?.stale ? <p className="hint">Showing last read values.</p> : null}
      <ExchangeRiskNotice view={view} />
      {view ? (
        <>
          {settings ? (
            <p>
              {settings.policy ? "Opted in" : "Not opted in"} · v{settings.policy_version} ·{" "}
              {utcTime(utilization?.as_of)}
            </p>
          ) : null}
          {draft !== undefined ? <p className="hint">Unsaved draft · review before saving</p> : null}
          <label className="check">
            <input
              type="checkbox"
              checked={!!edited}
              disabled={editLocked}
              onChange={(event) => !editLocked && setDraft(event.target.checked ? emptyDraft() : null)}
            />
            Use exchange limits
          </label>
          <p className="hint">Missing assets are denied when enabled.</p>
          <details>
            <summary>How exchange limits work</summary>
            <p>
              Once opted in, assets without limits are denied. Above and Below sizes apply per request across all your
              sheets. A zero size disables that side; a blank quota leaves it unset.
            </p>
            <p>
              Gross fills count both sides in the selected rolling window. Quota capacity returns as the window rolls.
              If enforcement is unavailable, opted-in accounts get no new maker fills. Existing positions and settlement
              continue.
            </p>
            <p>
              Saving does not restart quoting or clear STOP. Existing live sheets may fill when limits allow. The app
              monitor below is separate.
            </p>
          </details>
          {edited ? (
            <div className="limits-editor">
              <label>
                Rolling window
                <select
                  value={edited.rollingWindowS}
                  disabled={editLocked}
                  onChange={(event) => edit((d) => ({ ...d, rollingWindowS: Number(event.target.value) }))}
                >
                  {ROLLING_WINDOWS_S.map((seconds) => (
                    <option key={seconds} value={seconds}>
                      {windowName(seconds)}
                    </option>
                  ))}
                </select>
              </label>
              <label>
                Account gross-fill quota
                <input
                  inputMode="numeric"
                  placeholder="No quota"
                  value={edited.accountQuota}
                  disabled={editLocked}
                  onChange={(event) => edit((d) => ({ ...d, accountQuota: event.target.value }))}
                />
              </label>
              <p className="hint">
                {coverageComplete && utilization?.account
                  ? `Filled ${countText(utilization.account.filled_quantity)} · remaining ${countText(
                      utilization.account.remaining_quantity,
                    )}`
                  : "Unknown"}
              </p>
              <label>
                Add exchange asset
                <select
                  value=""
                  disabled={editLocked || addable.length === 0}
                  onChange={(event) => event.target.value && edit((d) => withAsset(d, event.target.value))}
                >
                  <option value="">Choose an asset…</option>
                  {addable.map((symbol) => (
                    <option key={symbol} value={symbol}>
                      {symbol}
                    </option>
                  ))}
                </select>
              </label>
              {shownAssets.map((symbol) => (
                <details key={symbol} open>
                  <summary>{symbol} · 6 horizons</summary>
                  <table>
                    <thead>
                      <tr>
                        <th>Horizon</th>
                        <th>Above size</th>
                        <th>Below size</th>
                        <th>Gross quota</th>
                        <th>Filled / left</th>
                      </tr>
                    </thead>
                    <tbody>
                      {HORIZONS_S.map((horizon) => {
                        const bucket = edited.assets[symbol][horizon] ?? { above: "", below: "", gross: "" };
                        const field = (key: keyof BucketFields, name: string, placeholder?: string) => (
                          <td>
                            <input
                              inputMode="numeric"
                              aria-label={`${symbol} ${windowName(Number(horizon))} ${name}`}
                              placeholder={placeholder}
                              value={bucket[key]}
                              disabled={editLocked}
                              onChange={(event) => edit((d) => withBucketField(d, symbol, horizon, key, event.target.value))}
                            />
                          </td>
                        );
                        return (
                          <tr key={horizon}>
                            <th scope="row">{windowName(Number(horizon))}</th>
                            {field("above", "above")}
                            {field("below", "below")}
                            {field("gross", "gross quota", "No quota")}
                            <td>{bucketUsage(symbol, horizon)}</td>
                          </tr>
                        );
                      })}
                    </tbody>
                  </table>
                  <button type="button" disabled={editLocked} onClick={() => edit((d) => withoutAsset(d, symbol))}>
                    Remove {symbol} exchange limits
                  </button>
                </details>
              ))}
            </div>
          ) : null}
        </>
      ) : null}
      {review ? (
        <section ref={reviewRef} tabIndex={-1} className="limits-review" aria-label="Review exchange limits">
          <h5>Review exchange limits · v{review.version}</h5>
          {review.policy ? (
            <>
              <p>
                Enable exchange limits · {rollingWindowName(review.policy.rolling_window_s)} window · account quota{" "}
                {review.policy.account_gross_fill_limit ?? "unset"}
              </p>
              {listed
                .filter((symbol) => review.policy?.assets[symbol])
                .map((symbol) => (
                  <table key={symbol} aria-label={symbol}>
                    <caption>{symbol}</caption>
                    <thead>
                      <tr>
                        <th>Horizon</th>
                        <th>Above</th>
                        <th>Below</th>
                        <th>Gross quota</th>
                      </tr>
                    </thead>
                    <tbody>
                      {HORIZONS_S.map((horizon) => {
                        const limits = review.policy?.assets[symbol][horizon];
                        return (
                          <tr key={horizon}>
                            <th scope="row">{windowName(Number(horizon))}</th>
                            <td>{limits?.above}</td>
                            <td>{limits?.below}</td>
                            <td>{limits?.gross_fill_limit ?? "Unset"}</td>
                          </tr>
                        );
                      })}
                    </tbody>
                  </table>
                ))}
            </>
          ) : (
            <p>Remove exchange limits from this account.</p>
          )}
          <p>Applies across keys. STOP is unchanged; no quote is created.</p>
          {versionChanged ? <p role="alert">{VERSION_CHANGED}</p> : null}
          <button type="button" disabled={saving || versionChanged || locked} onClick={() => void save()}>
            Save reviewed exchange limits
          </button>
          <button type="button" disabled={saving} onClick={() => setReview(null)}>
            Back to edit exchange limits
          </button>
        </section>
      ) : (
        <button type="button" disabled={locked || draft === undefined} onClick={startReview}>
          Review exchange limits
        </button>
      )}
      <button type="button" disabled={!controller || !!state?.busy || saving} onClick={() => void refresh()}>
        Refresh exchange limits
      </button>
      {message ? <p role="status">{message}</p> : null}
    </section>
  );
}
