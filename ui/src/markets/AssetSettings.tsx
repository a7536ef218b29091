// The Markets section of the settings: one asset list for the two quoting lanes. Changes are staged
// on a copy of the saved settings, reviewed as an exact difference bound to a single-use token
// (with a Make settings draft staged beside it when the Make lane's settings must follow), and
// saved only from that review.
import { memo, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { fullName, shortName } from "../format/assets";
import { hasMakeCode, makeErrorText, type MakeBridge } from "../make/MakeBridge";
import { SubscriptionDraftReview } from "../make/SubscriptionDraft";
import { isMakeSnapshot, type MakeSnapshot, type SubscriptionView } from "../make/types";
import type { AssetSettingsReview, AssetSettingsView, SavedAssetSettings } from "../model/limits";
import type { AgentSnapshot } from "../model/snapshots";
import { assetFlags, type AllowedAssetMode, type AssetPreferences } from "../settings/storage";
import {
  NO_EXTRA_LIMIT,
  activeCap,
  assetErrorText,
  capFieldValue,
  capInvalid,
  capLabel,
  chooseRoutingSubscription,
  copySaved,
  currentRevision,
  customChanged,
  editCap,
  effectiveEntry,
  exchangeStates,
  needsWholeContract,
  reviewLines,
  routableSubscriptions,
  routingChanged,
  routingDraft,
  sameJson,
  setAllListed,
  toggleLane,
  unlistedSymbols,
  wholePart,
  type Lane,
} from "./assetSettings";
import type { MarketsBridges } from "./bridge";
import type { MarketsRequests } from "./requests";

export const FINISH_REVIEW_FIRST = "Finish or discard the current asset review before staging another asset change.";
export const NOT_LISTED_ANY_MORE =
  "This asset is no longer listed. Its Allow request was not staged. Other saved assets remain editable.";
export const ALL_LISTED_STAGED =
  "All listed assets staged for Quote sheets. Review and save to allow them; nothing is saved yet.";
export const MAKE_DRAFT_MISSING = "Make did not return the exact settings draft. Refresh before reviewing again.";
export const SUBSCRIPTION_CHANGED = "Subscription changed. Refresh before staging its routing.";
export const ROUTING_STAGED =
  "Local permissions saved. Review the exact subscription changes below; nothing has been sent to the exchange.";
export const SAVED_CUSTOM =
  "Saved local permissions. Custom quotes stays paused until its existing explicit review and Resume. Exchange subscriptions remain unchanged.";
export const SAVED_PLAIN =
  "Saved asset settings. Existing withdrawals remain in force; switching an asset on does not publish a new sheet.";
export const MAKE_DRAFT_IN_THE_WAY =
  "Finish or discard the existing Make settings draft before reviewing asset settings. ";

export function allowStagedText(symbol: string): string {
  return `Staged ${shortName(symbol)} for Quote sheets. Review and save to allow it; nothing is saved yet.`;
}

/**
 * Discards the Make settings draft staged for a review: reads the Make snapshot and discards only
 * when its draft still has that revision. Answers the newest snapshot.
 */
export async function discardMakeDraft(make: MakeBridge, version: number): Promise<MakeSnapshot> {
  const fresh = await make.snapshot();
  if (fresh?.settingsDraft?.revision !== version) return fresh;
  return make.discardSettings(fresh.revision, version);
}

export interface AssetSettingsProps {
  /** The Markets section is open. */
  shown: boolean;
  /** The page shell runs a core action. */
  busy: boolean;
  /** The listed (tradable) symbols. */
  listed: readonly string[];
  bridges: MarketsBridges;
  requests: MarketsRequests;
  /** The page's asset preferences, for the watch column. */
  preferences: AssetPreferences;
  onToggleWatch(symbol: string): void;
  onAgentSnapshot?(agent: AgentSnapshot): void;
  onAllowedAssets?(allowed: string[], mode: AllowedAssetMode): void;
  onOpenMarketMaking?(): void;
  /** The subscription whose routing the screen stages, when another screen names one. */
  routingSubscription?: string | null;
}

function failureText(failure: unknown): string {
  return hasMakeCode(failure) ? makeErrorText(failure) : assetErrorText(failure);
}

const REMOTE_STATE_TEXT: Readonly<Record<string, string>> = {
  unpublished: "unpublished",
  pending: "pending",
  confirmed: "confirmed",
  uncertain: "unconfirmed",
  disabled: "disabled",
};

export const AssetSettings = memo(function AssetSettings(props: AssetSettingsProps) {
  const { shown, busy, listed, bridges, requests, preferences, onToggleWatch } = props;
  const requestVersion = useSyncExternalStore(requests.subscribe, requests.getVersion);
  const [view, setView] = useState<AssetSettingsView>();
  const [draft, setDraft] = useState<SavedAssetSettings>();
  const [make, setMake] = useState<MakeSnapshot | null>(null);
  const [loading, setLoading] = useState(false);
  const [acting, setActing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [review, setReview] = useState<AssetSettingsReview | null>(null);
  const [makeDraftVersion, setMakeDraftVersion] = useState<number | null>(null);
  const [confirmWidening, setConfirmWidening] = useState(false);
  const [spentToken, setSpentToken] = useState<string | null>(null);
  const [routingId, setRoutingId] = useState<string | null>(null);
  const [routing, setRouting] = useState<string[]>([]);
  const [stagedSubscription, setStagedSubscription] = useState<string | null>(null);
  const [highlight, setHighlight] = useState<string | null>(null);

  // The latest values, for steps that run after an await.
  const alive = useRef(true);
  const loadSeq = useRef(0);
  const actingRef = useRef(false);
  const loadedKey = useRef<string | null>(null);
  const latest = useRef({ view, draft, make, review, makeDraftVersion, listed, props });
  latest.current = { view, draft, make, review, makeDraftVersion, listed, props };
  const listedKey = JSON.stringify(listed);
  const tableRef = useRef<HTMLTableElement>(null);
  const reviewHeading = useRef<HTMLHeadingElement>(null);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      // Leaving the screen drops an open review like "Discard asset review" does: the Make draft
      // staged for it goes too, only while it is still the current draft. Nothing waits for it.
      const { view: left, review: open, makeDraftVersion: version, props: last } = latest.current;
      if (left && open && version !== null) {
        void discardMakeDraft(last.bridges.make(left.accountId), version).catch(() => {});
      }
    };
  }, []);

  /** A Make snapshot of the view's account replaces the held one. */
  const takeMake = useCallback((snapshot: unknown) => {
    const account = latest.current.view?.accountId;
    if (isMakeSnapshot(snapshot) && snapshot.accountId === account && alive.current) setMake(snapshot);
  }, []);

  const load = useCallback(async () => {
    if (latest.current.review) {
      setError(FINISH_REVIEW_FIRST);
      return;
    }
    const seq = ++loadSeq.current;
    setLoading(true);
    setError(null);
    try {
      const next = await bridges.assetSettings.view();
      if (!alive.current || seq !== loadSeq.current) return;
      const symbols = latest.current.listed;
      let staged = copySaved(next.preferences);
      let note: string | null = null;
      let focus: string | null = null;
      const allow = requests.pendingAllow();
      if (allow) {
        requests.handledAllow(allow.id);
        if (symbols.includes(allow.asset)) {
          staged = toggleLane(staged, allow.asset, "quoteSheets", true, symbols);
          focus = allow.asset;
          note = allowStagedText(allow.asset);
        } else {
          note = NOT_LISTED_ANY_MORE;
        }
      }
      if (requests.pendingSwitchAll()) {
        requests.handledSwitchAll();
        staged = setAllListed(staged, true, symbols);
        note = ALL_LISTED_STAGED;
      }
      const subscriptions = next.make?.subscriptions;
      const id = chooseRoutingSubscription(subscriptions, latest.current.props.routingSubscription);
      const chosen = subscriptions?.find((entry) => entry.id === id);
      setView(next);
      setDraft(staged);
      setMake(next.make ?? null);
      setRoutingId(id);
      setRouting(currentRevision(chosen)?.filters.assets ?? []);
      setStagedSubscription(null);
      setMessage(note);
      setHighlight(focus);
      loadedKey.current = JSON.stringify(symbols);
    } catch (failure) {
      if (alive.current && seq === loadSeq.current) setError(assetErrorText(failure));
    } finally {
      if (alive.current && seq === loadSeq.current) setLoading(false);
    }
  }, [bridges, requests]);

  // Loads when shown and not yet loaded for this listing, and again for every newer request; a
  // review left open keeps a request waiting until it is finished or discarded.
  const reviewOpen = review !== null;
  useEffect(() => {
    if (!shown) return;
    if (loadedKey.current !== listedKey || requests.pendingAllow() || requests.pendingSwitchAll()) void load();
  }, [shown, listedKey, requestVersion, reviewOpen, load, requests]);

  useEffect(() => {
    if (!highlight) return;
    tableRef.current?.querySelector<HTMLInputElement>(`input[aria-label="Quote sheets ${highlight}"]`)?.focus();
  }, [highlight]);

  useEffect(() => {
    if (review) reviewHeading.current?.focus();
  }, [review]);

  /** One action at a time; a second request while one runs is dropped. */
  const run = useCallback(async (action: () => Promise<void>) => {
    if (actingRef.current) return;
    actingRef.current = true;
    setActing(true);
    setError(null);
    try {
      await action();
    } catch (failure) {
      if (alive.current) setError(failureText(failure));
    } finally {
      actingRef.current = false;
      if (alive.current) setActing(false);
    }
  }, []);

  // ---- Derived state --------------------------------------------------------------------------

  const saved = view?.preferences;
  const subscriptions = make?.subscriptions;
  const routable = useMemo(() => routableSubscriptions(subscriptions), [subscriptions]);
  const chosen = routable.find((entry) => entry.id === routingId);
  const derived = useMemo(() => {
    if (!saved || !draft) return undefined;
    const sizeReview = listed.filter((symbol) => draft.needsCapReview.includes(symbol));
    const custom = customChanged(saved, draft, listed);
    const routed = routingChanged(chosen, routing);
    return {
      sizeReview,
      custom,
      routed,
      dirty: !sameJson(saved, draft) || routed,
      invalidCaps: listed.some((symbol) => capInvalid(draft, symbol)),
    };
  }, [saved, draft, listed, chosen, routing]);

  // ---- Actions --------------------------------------------------------------------------------

  const edit = (change: (current: SavedAssetSettings) => SavedAssetSettings) =>
    setDraft((current) => (current ? change(current) : current));
  const onLane = (symbol: string, lane: Lane, on: boolean) => edit((current) => toggleLane(current, symbol, lane, on, listed));

  const startReview = () =>
    run(async () => {
      const { view: current, draft: edited, make: makeNow } = latest.current;
      if (!current || !edited) return;
      const answer = await bridges.assetSettings.review(current.accountId, edited);
      let version: number | null = null;
      if (answer.makeSettings) {
        // Staged on the lane's current revision, which its own sync moves; refused as stale only
        // when the Make settings this screen showed changed meanwhile.
        const make = bridges.make(current.accountId);
        const fresh = await make.snapshot();
        if (makeNow && !sameJson(fresh.settings, makeNow.settings)) {
          takeMake(fresh);
          throw { code: "staleRevision" };
        }
        const reply = await make.stageSettings(fresh.revision, answer.makeSettings);
        takeMake(reply);
        const revision = reply?.settingsDraft?.revision;
        if (typeof revision !== "number") throw MAKE_DRAFT_MISSING;
        version = revision;
      }
      if (!alive.current) return;
      setReview(answer);
      setMakeDraftVersion(version);
      setConfirmWidening(false);
      setSpentToken(null);
    });

  const discardReview = () =>
    run(async () => {
      const { view: current, makeDraftVersion: version } = latest.current;
      try {
        if (current && version !== null) takeMake(await discardMakeDraft(bridges.make(current.accountId), version));
      } finally {
        if (alive.current) {
          setReview(null);
          setMakeDraftVersion(null);
          setConfirmWidening(false);
          setSpentToken(null);
        }
      }
    });

  const save = () =>
    run(async () => {
      const { view: current, review: held, makeDraftVersion: version } = latest.current;
      if (!current || !held || !derived) return;
      const routedBefore = derived.routed;
      const customBefore = derived.custom;
      const routingAssets = listed.filter((symbol) => routing.includes(symbol));
      const subscriptionId = routingId;
      let next: AssetSettingsView;
      try {
        next = await bridges.assetSettings.apply({
          token: held.token,
          makeDraftVersion: version ?? null,
          confirmWidening,
        });
      } catch (failure) {
        // The native side uses up a review on every attempt: this token is never sent again.
        if (alive.current) setSpentToken(held.token);
        throw failure;
      }
      if (!alive.current) return;
      setView(next);
      setDraft(copySaved(next.preferences));
      setMake(next.make ?? null);
      setReview(null);
      setMakeDraftVersion(null);
      setConfirmWidening(false);
      setHighlight(null);
      setMessage(null);
      if (next.agent) latest.current.props.onAgentSnapshot?.(next.agent);
      const limits = next.agent?.workflow?.limits;
      if (limits?.allowedAssets) {
        latest.current.props.onAllowedAssets?.(limits.allowedAssets, limits.allowedAssetMode ?? "selected");
      }
      if (routedBefore && routingAssets.length > 0 && subscriptionId) {
        const subscription = next.make?.subscriptions.find((entry) => entry.id === subscriptionId);
        const base = currentRevision(subscription);
        const revision = subscription?.draft ? subscription.draftRevision : subscription?.reviewed ? subscription.version : null;
        if (!next.make || !base || revision === null || revision === undefined) throw SUBSCRIPTION_CHANGED;
        const reply = await bridges
          .make(next.accountId)
          .stageSubscription(next.make.revision, subscriptionId, routingDraft(base, routingAssets));
        takeMake(reply);
        if (!alive.current) return;
        setStagedSubscription(subscriptionId);
        setMessage(ROUTING_STAGED);
      } else {
        setMessage(customBefore ? SAVED_CUSTOM : SAVED_PLAIN);
      }
    });

  const acknowledge = () =>
    run(async () => {
      const current = latest.current.view;
      if (!current) return;
      const answer = await bridges.assetSettings.acknowledge(current.accountId, current.preferences.revision);
      if (!alive.current) return;
      setView({ ...current, preferences: answer });
      setDraft(copySaved(answer));
    });

  const makeAction = (action: (snapshot: MakeSnapshot, bridge: MakeBridge) => Promise<MakeSnapshot>) =>
    run(async () => {
      const { view: current, make: makeNow } = latest.current;
      if (!current || !makeNow) return;
      takeMake(await action(makeNow, bridges.make(current.accountId)));
    });

  const chooseSubscription = (id: string) => {
    const entry = routable.find((each) => each.id === id);
    setRoutingId(entry ? entry.id : null);
    setRouting(currentRevision(entry)?.filters.assets ?? []);
  };

  const toggleRoute = (symbol: string, on: boolean) => {
    setRouting((current) => (on ? [...current.filter((each) => each !== symbol), symbol] : current.filter((each) => each !== symbol)));
    if (on) onLane(symbol, "customQuotes", true);
  };

  // ---- Rendering ------------------------------------------------------------------------------

  const locked = busy || loading || acting;
  const reviewing = review !== null;
  const groupDisabled = busy || loading || reviewing || acting;
  const makeDraftInTheWay = !reviewing && !!make?.settingsDraft;
  const chooseFirst = !!derived?.custom && routable.length > 0 && !chosen;
  const reviewDisabled =
    locked || reviewing || !derived || !derived.dirty || derived.invalidCaps || makeDraftInTheWay || chooseFirst;
  const workflowAllowed = view?.agent?.workflow?.limits?.allowedAssets ?? [];
  const unlisted =
    view && draft ? unlistedSymbols(draft, view.catalog, view.withdrawnByYou, workflowAllowed, listed) : [];
  const withdrawn = new Set(view?.withdrawnByYou ?? []);
  const stagedView = stagedSubscription ? subscriptions?.find((entry) => entry.id === stagedSubscription) : undefined;
  // The routing assets the table shows ticked: those of the listed rows.
  const routedListed = listed.filter((symbol) => routing.includes(symbol));
  const disableRoutingShown = !!chosen && routedListed.length === 0 && chosen.desiredEnabled;

  return (
    <section className="asset-settings" aria-label="Shared asset settings">
      <header className="asset-settings-header">
        <h3>One asset list · two quoting lanes</h3>
        {derived && derived.sizeReview.length > 0 ? (
          <span role="status">{derived.sizeReview.length} need size review</span>
        ) : null}
        <button type="button" disabled={loading || reviewing} onClick={() => void load()}>
          Refresh assets
        </button>
      </header>
      <p className="hint">
        Choose which lane may quote each asset. Review before saving. Switching Quote sheets off pulls that asset’s live
        sheet quotes; other assets keep quoting. Watch only changes what you see.
      </p>
      {error ? <p role="alert">{error}</p> : null}
      {message ? <p role="status">{message}</p> : null}
      {!view || !draft || !saved || !derived ? (
        !error ? <p>Loading asset settings…</p> : null
      ) : (
        <>
          {!saved.migrationAcknowledged && derived.sizeReview.length > 0 ? (
            <section className="asset-migration" aria-label="Asset migration summary">
              <h4>
                Choose a shared cap for {derived.sizeReview.length} asset{derived.sizeReview.length === 1 ? "" : "s"}
              </h4>
              <p>Upgrade kept every active cap unchanged. These lanes still use their old caps until you confirm a shared value:</p>
              <ul>
                {derived.sizeReview.map((symbol) => {
                  const entry = effectiveEntry(draft, symbol);
                  return (
                    <li key={symbol}>
                      {shortName(symbol)}: Quote sheets {capLabel(entry.preMigrationSheetCap)} · Custom quotes{" "}
                      {capLabel(entry.preMigrationCustomCap)}
                    </li>
                  );
                })}
              </ul>
              <button type="button" disabled={locked || derived.dirty} onClick={acknowledge}>
                Got it
              </button>
            </section>
          ) : null}
          {unlisted.length > 0 ? (
            <p className="hint">No longer listed: {unlisted.map(shortName).join(", ")}. Saved settings are retained.</p>
          ) : null}
          <fieldset className="asset-permissions" disabled={groupDisabled}>
            <legend className="visually-hidden">Asset permissions and shared size caps</legend>
            <label className="check">
              <input
                type="checkbox"
                aria-label="Quote sheets all listed assets"
                checked={draft.quoteSheetsMode === "allListed"}
                onChange={(event) => edit((current) => setAllListed(current, event.target.checked, listed))}
              />
              Quote sheets: All listed, including future listings
            </label>
            <label>
              Subscription to review{" "}
              <select
                aria-label="Subscription asset context"
                value={chosen?.id ?? ""}
                onChange={(event) => chooseSubscription(event.target.value)}
              >
                <option value="">Choose subscription</option>
                {routable.map((entry) => (
                  <option key={entry.id} value={entry.id}>
                    {currentRevision(entry)?.description || entry.id}
                  </option>
                ))}
              </select>
            </label>
            <p className="hint">
              Custom quotes permissions are local.{" "}
              {chosen
                ? "Routing changes for the selected subscription need their own exact Apply."
                : "Choose a subscription to stage routing changes here, or create one in Market making after saving permissions."}{" "}
              Reviewed subscriptions never expand on catalog refresh.
            </p>
            <table ref={tableRef} className="asset-table">
              <thead>
                <tr>
                  <th scope="col">Asset</th>
                  <th scope="col">Quote sheets</th>
                  <th scope="col">Custom quotes</th>
                  <th scope="col">Shared max size</th>
                  {chosen ? <th scope="col">Subscription routing</th> : null}
                  <th scope="col">Watch</th>
                </tr>
              </thead>
              <tbody>
                {listed.map((symbol) => (
                  <AssetRow
                    key={symbol}
                    symbol={symbol}
                    saved={saved}
                    draft={draft}
                    subscriptions={subscriptions}
                    highlighted={highlight === symbol}
                    withdrawn={withdrawn.has(symbol)}
                    routed={chosen ? routing.includes(symbol) : undefined}
                    watch={assetFlags(preferences, symbol).watch}
                    onLane={onLane}
                    onCap={(text) => edit((current) => editCap(current, symbol, text))}
                    onRoute={toggleRoute}
                    onWatch={onToggleWatch}
                  />
                ))}
              </tbody>
            </table>
          </fieldset>
          {derived.invalidCaps ? (
            <p role="status">Enter positive exact size caps. Quote sheets requires at least one whole contract.</p>
          ) : null}
          {chooseFirst ? (
            <p role="status">
              Choose which subscription to review; its exchange state will remain unchanged until its exact Apply.
            </p>
          ) : null}
          {makeDraftInTheWay ? (
            <p role="status">
              {MAKE_DRAFT_IN_THE_WAY}
              <button type="button" className="quiet" onClick={() => props.onOpenMarketMaking?.()}>
                Open Market making
              </button>
            </p>
          ) : null}
          {disableRoutingShown && chosen ? (
            <p>
              The subscription still shows {REMOTE_STATE_TEXT[chosen.remoteState] ?? chosen.remoteState} on the exchange.
              Local off permissions block new publication; disable routing separately.{" "}
              <button
                type="button"
                disabled={loading || reviewing || acting}
                onClick={() =>
                  makeAction((snapshot, bridge) => bridge.disableSubscription(snapshot.revision, chosen.id, chosen.version))
                }
              >
                Disable subscription routing
              </button>
            </p>
          ) : null}
          <button type="button" className="primary" disabled={reviewDisabled} onClick={startReview}>
            Review asset changes
          </button>
          {review ? (
            <section className="asset-review" aria-label="Exact asset review">
              <h4 ref={reviewHeading} tabIndex={-1}>
                Review asset changes
              </h4>
              <p>
                This account · asset revision {review.draft.revision} · Make configuration {review.configurationRevision}
              </p>
              <ul>
                {reviewLines(saved, review, listed).map((line) => (
                  <li key={line}>{line}</li>
                ))}
              </ul>
              {review.pullsSheetQuotes.map((symbol) => (
                <p key={symbol}>
                  Saving pulls live {shortName(symbol)} sheet quotes. Other assets keep quoting; no withdrawal exclusion is
                  added.
                </p>
              ))}
              {review.customChanged ? (
                <p>Custom quotes settings change locally. Make stays paused until its existing explicit activation or Resume.</p>
              ) : null}
              {derived.routed ? (
                <p>
                  After local Save, stage {routedListed.length} routing asset{routedListed.length === 1 ? "" : "s"} for this
                  subscription’s separate exact review. No subscription is sent by Save.
                </p>
              ) : null}
              {review.widenings.length > 0 ? (
                <>
                  <ul>
                    {review.widenings.map((widening) => (
                      <li key={`${widening.asset}:${widening.lane}`}>
                        {shortName(widening.asset)} · {widening.lane}: was {capLabel(widening.was)}, will be{" "}
                        {capLabel(widening.willBe)}
                      </li>
                    ))}
                  </ul>
                  <label className="check">
                    <input
                      type="checkbox"
                      checked={confirmWidening}
                      onChange={(event) => setConfirmWidening(event.target.checked)}
                    />
                    I confirm these cap increases
                  </label>
                </>
              ) : null}
              <div className="settings-actions">
                <button
                  type="button"
                  className="primary"
                  disabled={
                    busy || loading || acting || spentToken === review.token || (review.widenings.length > 0 && !confirmWidening)
                  }
                  onClick={save}
                >
                  Save reviewed assets
                </button>
                <button type="button" disabled={acting} onClick={discardReview}>
                  Discard asset review
                </button>
              </div>
            </section>
          ) : null}
          {stagedView?.draft && make ? (
            <SubscriptionDraftReview
              subscription={stagedView}
              globalMode={make.settings?.mode}
              transport={make.features.subscriptionTransport}
              disabled={locked}
              disabledReason={locked ? "Operation pending" : null}
              focusHeading
              onApply={(subscription, draftVersion) =>
                makeAction((snapshot, bridge) => bridge.applySubscription(snapshot.revision, subscription.id, draftVersion))
              }
              onDiscard={(subscription, draftVersion) =>
                makeAction((snapshot, bridge) =>
                  bridge.discardSubscriptionDraft(snapshot.revision, subscription.id, draftVersion),
                )
              }
            />
          ) : null}
        </>
      )}
    </section>
  );
});

interface AssetRowProps {
  symbol: string;
  saved: SavedAssetSettings;
  draft: SavedAssetSettings;
  subscriptions: readonly SubscriptionView[] | undefined;
  highlighted: boolean;
  withdrawn: boolean;
  /** Whether the symbol is routed in the chosen subscription; undefined without one. */
  routed: boolean | undefined;
  watch: boolean;
  onLane(symbol: string, lane: Lane, on: boolean): void;
  onCap(text: string): void;
  onRoute(symbol: string, on: boolean): void;
  onWatch(symbol: string): void;
}

function AssetRow(props: AssetRowProps) {
  const { symbol, saved, draft, subscriptions, routed } = props;
  const before = effectiveEntry(saved, symbol);
  const after = effectiveEntry(draft, symbol);
  const inReview = draft.needsCapReview.includes(symbol);
  const field = capFieldValue(draft, symbol);
  const sheetCap = activeCap(saved, symbol, "quoteSheets");
  return (
    <tr className={props.highlighted ? "asset-allow-highlight" : undefined}>
      <th scope="row">
        <span title={symbol}>{shortName(symbol)}</span> <span className="hint">{fullName(symbol)}</span>
        {inReview ? <div className="hint">Needs review · old caps stay active</div> : null}
        {props.withdrawn ? <div className="hint">Withdrawn by you · Re-enable separately on Sheets</div> : null}
      </th>
      <td>
        <input
          type="checkbox"
          aria-label={`Quote sheets ${symbol}`}
          checked={after.quoteSheets}
          onChange={(event) => props.onLane(symbol, "quoteSheets", event.target.checked)}
        />
        <div className="hint">
          {before.quoteSheets
            ? `Active cap ${sheetCap === NO_EXTRA_LIMIT ? "No extra limit" : wholePart(sheetCap)}`
            : "Not allowed by your limits"}
        </div>
        {after.quoteSheets && !before.quoteSheets ? <div className="hint">Allow staged · not saved</div> : null}
      </td>
      <td>
        <input
          type="checkbox"
          aria-label={`Custom quotes ${symbol}`}
          checked={after.customQuotes}
          onChange={(event) => props.onLane(symbol, "customQuotes", event.target.checked)}
        />
        <div className="hint">
          {before.customQuotes ? `Local cap ${capLabel(activeCap(saved, symbol, "customQuotes"))}` : "Locally off"}
        </div>
        <div className="hint">{exchangeStates(subscriptions, symbol)}</div>
      </td>
      <td>
        <input
          type="text"
          inputMode="decimal"
          maxLength={32}
          aria-label={`Shared max size ${symbol}`}
          placeholder={after.customQuotes ? "Positive size" : "No extra limit"}
          value={field}
          onChange={(event) => props.onCap(event.target.value)}
        />
        {inReview ? (
          <div className="hint">
            Suggestion only{" "}
            <button type="button" className="quiet" onClick={() => props.onCap(field)}>
              Use shared cap
            </button>
          </div>
        ) : null}
        {needsWholeContract(draft, symbol) ? (
          <div className="hint">Quote sheets needs at least one whole contract. Raise the cap or switch it off.</div>
        ) : null}
      </td>
      {routed !== undefined ? (
        <td>
          <input
            type="checkbox"
            aria-label={`Route ${symbol} in selected subscription`}
            checked={routed}
            onChange={(event) => props.onRoute(symbol, event.target.checked)}
          />
          <div className="hint">Draft · separate Apply</div>
        </td>
      ) : null}
      <td>
        <input
          type="checkbox"
          aria-label={`Watch ${symbol}`}
          checked={props.watch}
          onChange={() => props.onWatch(symbol)}
        />
      </td>
    </tr>
  );
}
