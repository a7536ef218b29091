// The Subscriptions tab of the Make workspace: which routed requests to price. Every change is
// staged as a draft, reviewed exactly and applied by its revision; nothing here routes or quotes.
import { memo, useCallback, useEffect, useMemo, useRef, useState, type FormEvent } from "react";
import { Chip } from "../components/Chip";
import { CoinIcon } from "../components/CoinIcon";
import { InfoPopover } from "../components/InfoPopover";
import { shortName } from "../format/assets";
import { FLAVOR, readDismissedListings, saveDismissedListings } from "../settings/storage";
import { AllowedAssetsSummary } from "./AllowedAssetsSummary";
import { HANDLING_MODES } from "./handling";
import { describeErrorText, type MakeBridge } from "./MakeBridge";
import type { MakeRun } from "./policyActivation";
import { SubscriptionDraftReview, SubscriptionDraftSummary } from "./SubscriptionDraft";
import {
  BLOCK_KINDS,
  type AssetMode,
  type HandlingMode,
  type MakeSnapshot,
  type StagedSubscriptionDraft,
  type SubscriptionDraft,
  type SubscriptionView,
} from "./types";

export interface MakeTabProps {
  snapshot: MakeSnapshot;
  bridge: MakeBridge;
  /** The workspace's one-at-a-time action wrapper. */
  run: MakeRun;
  busy: boolean;
  /** The workspace is shown, Make is available and this tab is selected. */
  active: boolean;
}

/** Describing filters runs the user's agent program; without one, the filters are built in the form. */
export const DESCRIBE_NEEDS_AGENT =
  "Describing filters needs your agent. Connect it in Agent settings, or build the filters below.";

const ALL_MARKETS_DESCRIPTION = "All listed assets, all supported structures and expiries within my reviewed limits.";
const MAX_SAFE = Number.MAX_SAFE_INTEGER;

/** Why the tab is blocked, or null. */
export function subscriptionsBlockReason(snapshot: MakeSnapshot, busy: boolean): string | null {
  if (busy) return "Operation pending";
  if (snapshot.corruptStore) return "Settings need recovery · Refresh";
  if (!snapshot.features.subscriptionReview) return "Subscription review unavailable";
  return null;
}

/** Listed symbols the page can offer: those present in the snapshot's assets. */
export function listedSymbols(snapshot: MakeSnapshot): string[] {
  const seen: string[] = [];
  for (const entry of snapshot.assets) if (!seen.includes(entry.context.asset)) seen.push(entry.context.asset);
  return seen;
}

/** The new listings a subscription made for all listed assets has not yet seen, before dismissals. */
export function newListings(subscription: SubscriptionView, listed: readonly string[]): string[] {
  const reviewed = subscription.reviewed;
  if (subscription.archived || subscription.creationAssetMode !== "allListed" || !reviewed) return [];
  const known = reviewed.catalogAtStage ?? reviewed.filters.assets;
  const current = (subscription.draft ?? reviewed).filters.assets;
  return listed.filter((symbol) => !known.includes(symbol) && !current.includes(symbol));
}

/**
 * A subscription as its controls name it: its description, or the start of its id when it has
 * none. The whole id stays in the controls' description (`subscriptionIdElement`).
 */
export function subscriptionName(subscription: SubscriptionView): string {
  const description = (subscription.reviewed ?? subscription.draft)?.description.trim();
  if (description) return description;
  return subscription.id.length > 12 ? `${subscription.id.slice(0, 8)}…` : subscription.id;
}

/** The element id of the text that gives a subscription's whole id. */
export const subscriptionIdElement = (subscription: SubscriptionView) => `subscription-id-${subscription.id}`;

// ---- Card header -------------------------------------------------------------------------------

export const SubscriptionCardHeader = memo(function SubscriptionCardHeader({
  subscription,
}: {
  subscription: SubscriptionView;
}) {
  const shown = subscription.reviewed ?? subscription.draft;
  const filters = shown?.filters;
  const remote = subscription.remoteState;
  return (
    <header className="subscription-card-header">
      <p className="eyebrow">
        Subscription · local v{subscription.version}
        {subscription.draftRevision !== null ? ` · draft ${subscription.draftRevision}` : ""}
      </p>
      <h4>{shown?.description || "Subscription draft"}</h4>
      <p>
        <Chip tone={subscription.desiredEnabled ? "live" : "neutral"} icon={subscription.desiredEnabled ? "✓" : "Ⅱ"}>
          Local desired: {subscription.desiredEnabled ? "enabled" : "disabled"}
        </Chip>{" "}
        <Chip
          tone={remote === "uncertain" || remote === "pending" ? "warning" : "neutral"}
          icon={remote === "confirmed" ? "✓" : remote === "uncertain" || remote === "pending" ? "!" : "○"}
        >
          Exchange: {remote}
        </Chip>
      </p>
      {filters ? (
        <>
          <p className="subscription-assets">
            {filters.assets.map((symbol) => (
              <span key={symbol} className="asset-tag">
                <CoinIcon symbol={symbol} /> {shortName(symbol)}
              </span>
            ))}
          </p>
          <p className="eyebrow">
            {filters.blockKinds.length} block types · {filters.minExpiryMs / 60_000}–{filters.maxExpiryMs / 60_000} minutes ·{" "}
            {filters.rfqsPerSecond} RFQs/s
          </p>
        </>
      ) : null}
    </header>
  );
});

// ---- New-listing notices -----------------------------------------------------------------------

export interface NewListingNoticesProps {
  subscription: SubscriptionView;
  listed: readonly string[];
  flavor: string;
  accountId: string;
  disabled: boolean;
  onAdd(subscription: SubscriptionView, symbol: string): void;
}

export const NewListingNotices = memo(function NewListingNotices({
  subscription,
  listed,
  flavor,
  accountId,
  disabled,
  onAdd,
}: NewListingNoticesProps) {
  const [dismissed, setDismissed] = useState(() => readDismissedListings(flavor, accountId, subscription.id));
  useEffect(() => {
    setDismissed(readDismissedListings(flavor, accountId, subscription.id));
  }, [flavor, accountId, subscription.id]);
  const shown = newListings(subscription, listed).filter((symbol) => !dismissed.includes(symbol));
  if (!shown.length) return null;
  const dismiss = (symbol: string) => {
    const next = [...dismissed, symbol];
    saveDismissedListings(flavor, accountId, subscription.id, next);
    setDismissed(next);
  };
  return (
    <ul className="new-listing-notices">
      {shown.map((symbol) => (
        <li key={symbol}>
          New asset listed: {shortName(symbol)}.{" "}
          <button
            type="button"
            className="quiet"
            aria-label={`Add ${symbol} to subscription ${subscriptionName(subscription)}`}
            aria-describedby={subscriptionIdElement(subscription)}
            disabled={disabled}
            onClick={() => onAdd(subscription, symbol)}
          >
            Add it?
          </button>{" "}
          <button
            type="button"
            className="quiet"
            aria-label={`Dismiss ${symbol} listing notice for subscription ${subscriptionName(subscription)}`}
            aria-describedby={subscriptionIdElement(subscription)}
            onClick={() => dismiss(symbol)}
          >
            Dismiss
          </button>
        </li>
      ))}
    </ul>
  );
});

// ---- Editor ------------------------------------------------------------------------------------

interface EditorValues {
  assetMode: AssetMode;
  description: string;
  ticked: string[];
  allowCombinations: boolean;
  blockKinds: string[];
  minMinutes: string;
  maxMinutes: string;
  payout: string;
  rate: string;
  override: HandlingMode | "global";
}

function minuteText(ms: number): string {
  return String(ms / 60_000);
}

function startingValues(snapshot: MakeSnapshot, subscription: SubscriptionView | null, prefill: string[] | null): EditorValues {
  const revision: SubscriptionDraft | null = subscription ? (subscription.draft ?? subscription.reviewed) : null;
  const limits = snapshot.settings.limits;
  return {
    assetMode: subscription ? "selected" : "allListed",
    description: revision?.description ?? "",
    ticked: prefill ?? revision?.filters.assets ?? [],
    allowCombinations: revision?.filters.allowCombinations ?? false,
    blockKinds: revision?.filters.blockKinds ?? [],
    minMinutes: minuteText(revision?.filters.minExpiryMs ?? limits.minExpiryMs),
    maxMinutes: minuteText(revision?.filters.maxExpiryMs ?? limits.maxExpiryMs),
    payout: revision?.filters.maxPayoutUsd ?? "",
    rate: String(revision?.filters.rfqsPerSecond ?? 1),
    override: revision?.modeOverride ?? "global",
  };
}

/** The draft the editor sends; minute fields left as they started keep the revision's milliseconds. */
export function editorDraft(
  values: EditorValues,
  listed: readonly string[],
  basis: { minExpiryMs: number; maxExpiryMs: number },
): StagedSubscriptionDraft {
  const assets = values.assetMode === "allListed" ? [...listed] : listed.filter((symbol) => values.ticked.includes(symbol));
  const expiry = (text: string, saved: number) => (text === minuteText(saved) ? saved : Number(text) * 60_000);
  return {
    assetMode: values.assetMode,
    description: values.description,
    modeOverride: values.override === "global" ? null : values.override,
    filters: {
      assets,
      allowCombinations: values.allowCombinations,
      blockKinds: BLOCK_KINDS.filter((kind) => values.blockKinds.includes(kind)),
      minExpiryMs: expiry(values.minMinutes, basis.minExpiryMs),
      maxExpiryMs: expiry(values.maxMinutes, basis.maxExpiryMs),
      maxPayoutUsd: values.payout,
      rfqsPerSecond: Number(values.rate),
    },
  };
}

export interface SubscriptionEditorProps {
  snapshot: MakeSnapshot;
  subscription: SubscriptionView | null;
  prefill: string[] | null;
  blocked: boolean;
  /** A certified, signed-in agent program is selected: Describe can run. */
  agentConnected: boolean;
  /** Opens the agent's settings, where a program is connected. */
  onConnectAgent?: () => void;
  onStage(id: string | null, draft: StagedSubscriptionDraft): void;
  onDescribe(id: string | null, text: string): void;
}

export function SubscriptionEditor({
  snapshot,
  subscription,
  prefill,
  blocked,
  agentConnected,
  onConnectAgent,
  onStage,
  onDescribe,
}: SubscriptionEditorProps) {
  const [values, setValues] = useState(() => startingValues(snapshot, subscription, prefill));
  const firstBox = useRef<HTMLInputElement>(null);
  const listed = useMemo(() => listedSymbols(snapshot), [snapshot]);
  const revision = subscription ? (subscription.draft ?? subscription.reviewed) : null;
  const basis = {
    minExpiryMs: revision?.filters.minExpiryMs ?? snapshot.settings.limits.minExpiryMs,
    maxExpiryMs: revision?.filters.maxExpiryMs ?? snapshot.settings.limits.maxExpiryMs,
  };
  const set = <K extends keyof EditorValues>(key: K, value: EditorValues[K]) =>
    setValues((current) => ({ ...current, [key]: value }));
  const chosen = values.assetMode === "allListed" ? listed : listed.filter((symbol) => values.ticked.includes(symbol));
  // The applied Make settings decide which assets are open to custom quotes; Apply refuses others.
  const notOpen = chosen.filter((symbol) => !snapshot.settings.limits.allowedAssets.includes(symbol));
  const stageReason = !chosen.length
    ? "Choose at least one asset"
    : !values.blockKinds.length
      ? "Choose at least one block type"
      : null;
  const describeReason = !snapshot.features.subscriptionDescribe
    ? "Describe unavailable. Build and review the filters manually."
    : !agentConnected
      ? DESCRIBE_NEEDS_AGENT
      : !values.description.trim()
        ? "Enter what you price to Describe"
        : null;
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (blocked || stageReason) return;
    onStage(subscription?.id ?? null, editorDraft(values, listed, basis));
  };
  const fillAll = () =>
    setValues((current) => ({
      ...current,
      assetMode: "allListed",
      description: ALL_MARKETS_DESCRIPTION,
      ticked: [...listed],
      blockKinds: [...BLOCK_KINDS],
      allowCombinations: true,
      minMinutes: minuteText(snapshot.settings.limits.minExpiryMs),
      maxMinutes: minuteText(snapshot.settings.limits.maxExpiryMs),
      override: "approveRequests",
    }));
  return (
    <form aria-label="Subscription editor" className="subscription-editor" onSubmit={submit}>
      <fieldset disabled={blocked}>
        <legend>{subscription ? "Edit subscription" : "New subscription"}</legend>
        <button type="button" className="quiet" onClick={fillAll}>
          All markets and structures
        </button>
        <label>
          What you price
          <textarea
            required
            rows={2}
            maxLength={1000}
            placeholder="Spreads on listed assets, 15 minutes–1 day, payout up to $100"
            value={values.description}
            onChange={(event) => set("description", event.target.value)}
          />
        </label>
        <button
          type="button"
          disabled={describeReason !== null}
          onClick={() => onDescribe(subscription?.id ?? null, values.description)}
        >
          Describe subscription filters
        </button>
        {describeReason === DESCRIBE_NEEDS_AGENT ? (
          <p className="hint">
            {DESCRIBE_NEEDS_AGENT}{" "}
            <button type="button" disabled={!onConnectAgent} onClick={onConnectAgent}>
              Connect agent
            </button>
          </p>
        ) : describeReason ? (
          <p className="hint">{describeReason}</p>
        ) : null}
        <fieldset>
          <legend>Subscription assets</legend>
          <AllowedAssetsSummary
            listed={listed}
            allowed={chosen}
            allListed={values.assetMode === "allListed"}
            onEdit={() => firstBox.current?.focus()}
          />
          <label>
            <input
              type="checkbox"
              aria-label="Allow all listed subscription assets"
              checked={values.assetMode === "allListed"}
              onChange={(event) =>
                setValues((current) => ({
                  ...current,
                  assetMode: event.target.checked ? "allListed" : "selected",
                  ticked: event.target.checked ? current.ticked : [...chosen],
                }))
              }
            />
            All listed assets, including new listings while editing
          </label>
          {listed.map((symbol, index) => (
            <label key={symbol}>
              <input
                ref={index === 0 ? firstBox : undefined}
                type="checkbox"
                checked={chosen.includes(symbol)}
                onChange={(event) =>
                  setValues((current) => {
                    const base = current.assetMode === "allListed" ? [...listed] : current.ticked;
                    return {
                      ...current,
                      assetMode: "selected",
                      ticked: event.target.checked ? [...base, symbol] : base.filter((entry) => entry !== symbol),
                    };
                  })
                }
              />
              {shortName(symbol)}
            </label>
          ))}
          {notOpen.length ? (
            <p className="make-blocker">
              Not open to custom quotes in the applied Make settings: {notOpen.map(shortName).join(", ")}. Apply refuses
              this subscription until they are allowed there or left out here.
            </p>
          ) : null}
          <p className="hint">
            Stage freezes these assets for exact review.{" "}
            <InfoPopover label="About frozen subscription assets">
              Reviewed hard limits still apply. Staging fixes the exact asset list for review. New listings after review
              need a new draft and confirmation.
            </InfoPopover>
          </p>
        </fieldset>
        <label>
          <input
            type="checkbox"
            checked={values.allowCombinations}
            onChange={(event) => set("allowCombinations", event.target.checked)}
          />
          Allow combinations of selected assets
        </label>
        <fieldset>
          <legend>Block types</legend>
          {BLOCK_KINDS.map((kind) => (
            <label key={kind}>
              <input
                type="checkbox"
                checked={values.blockKinds.includes(kind)}
                onChange={(event) =>
                  set(
                    "blockKinds",
                    event.target.checked
                      ? [...values.blockKinds, kind]
                      : values.blockKinds.filter((entry) => entry !== kind),
                  )
                }
              />
              {kind.replaceAll("_", " ")}
            </label>
          ))}
        </fieldset>
        <label>
          Minimum expiry (minutes)
          <input
            type="number"
            required
            min={15}
            max={43_200}
            step="any"
            value={values.minMinutes}
            onChange={(event) => set("minMinutes", event.target.value)}
          />
        </label>
        <label>
          Maximum expiry (minutes)
          <input
            type="number"
            required
            min={15}
            max={43_200}
            step="any"
            value={values.maxMinutes}
            onChange={(event) => set("maxMinutes", event.target.value)}
          />
        </label>
        <label>
          Maximum full-size payout (USD)
          <input
            required
            inputMode="decimal"
            pattern="(?:0|[1-9][0-9]*)(?:[.][0-9]+)?"
            value={values.payout}
            onChange={(event) => set("payout", event.target.value)}
          />
        </label>
        <label>
          RFQs per second
          <input
            type="number"
            required
            min={1}
            max={MAX_SAFE}
            step={1}
            value={values.rate}
            onChange={(event) => set("rate", event.target.value)}
          />
        </label>
        <label>
          Handling override
          <select value={values.override} onChange={(event) => set("override", event.target.value as EditorValues["override"])}>
            <option value="global">Use global handling mode</option>
            {HANDLING_MODES.map((mode) => (
              <option key={mode.value} value={mode.value}>
                {mode.label}
              </option>
            ))}
          </select>
        </label>
        <p className="hint">
          Draft only · review before Apply{" "}
          <InfoPopover label="About staging a subscription">
            Staging only saves a local draft. Apply requires a separate review of its exact filters and handling mode.
          </InfoPopover>
        </p>
        <button type="submit" className="primary" disabled={stageReason !== null}>
          Stage subscription for review
        </button>
        {stageReason ? <p className="hint">{stageReason}</p> : null}
      </fieldset>
    </form>
  );
}

// ---- Panel -------------------------------------------------------------------------------------

type EditorState = { kind: "closed" } | { kind: "new"; prefill: string[] | null } | { kind: "edit"; id: string; prefill: string[] | null };

export interface SubscriptionsPanelProps extends MakeTabProps {
  agentConnected: boolean;
  onConnectAgent?: () => void;
}

export const SubscriptionsPanel = memo(function SubscriptionsPanel({
  snapshot,
  bridge,
  run,
  busy,
  active,
  agentConnected,
  onConnectAgent,
}: SubscriptionsPanelProps) {
  const [editor, setEditor] = useState<EditorState>({ kind: "closed" });
  const [selected, setSelected] = useState<string | null>(null);
  const [justStaged, setJustStaged] = useState<{ id: string; revision: number | null } | null>(null);
  const reason = subscriptionsBlockReason(snapshot, busy);
  const blocked = reason !== null;
  const transport = snapshot.features.subscriptionTransport;
  const listed = useMemo(() => listedSymbols(snapshot), [snapshot]);
  const current = snapshot.subscriptions.filter((entry) => !entry.archived);
  const archived = snapshot.subscriptions.filter((entry) => entry.archived);
  const globalMode = snapshot.settings.mode;
  const revisionRef = useRef(snapshot.revision);
  revisionRef.current = snapshot.revision;

  // Staging, and a described draft (which the native side stages too), select the edited
  // subscription, or for a new one the subscription that was not there before.
  const staging = useCallback(
    async (id: string | null, send: () => Promise<MakeSnapshot>, errorText?: (error: unknown) => string) => {
      const before = snapshot.subscriptions.map((entry) => entry.id);
      const reply = await run(send, errorText);
      if (!reply) return;
      const staged = id ?? reply.subscriptions.find((entry) => !before.includes(entry.id))?.id ?? null;
      if (staged === null) return;
      const view = reply.subscriptions.find((entry) => entry.id === staged);
      // The staged subscription becomes the selected one: its editor reopens from the draft.
      setSelected(staged);
      setEditor({ kind: "edit", id: staged, prefill: null });
      setJustStaged({ id: staged, revision: view?.draftRevision ?? null });
    },
    [run, snapshot.subscriptions],
  );
  const stage = useCallback(
    (id: string | null, draft: StagedSubscriptionDraft) =>
      staging(id, () => bridge.stageSubscription(revisionRef.current, id, draft)),
    [bridge, staging],
  );
  const describe = useCallback(
    (id: string | null, text: string) =>
      void staging(id, () => bridge.describeSubscription(revisionRef.current, id, text), describeErrorText),
    [bridge, staging],
  );
  const apply = useCallback(
    (subscription: SubscriptionView, draftVersion: number) =>
      void run(() => bridge.applySubscription(revisionRef.current, subscription.id, draftVersion)),
    [bridge, run],
  );
  const discard = useCallback(
    (subscription: SubscriptionView, draftVersion: number) =>
      void run(() => bridge.discardSubscriptionDraft(revisionRef.current, subscription.id, draftVersion)),
    [bridge, run],
  );
  const addListing = useCallback((subscription: SubscriptionView, symbol: string) => {
    const revision = subscription.draft ?? subscription.reviewed;
    setEditor({ kind: "edit", id: subscription.id, prefill: [...(revision?.filters.assets ?? []), symbol] });
    setSelected(subscription.id);
  }, []);
  const archive = async (subscription: SubscriptionView) => {
    const reply = await run(() => bridge.archiveSubscription(revisionRef.current, subscription.id));
    if (reply && editor.kind === "edit" && editor.id === subscription.id) setEditor({ kind: "closed" });
  };

  const editing = editor.kind === "edit" ? (snapshot.subscriptions.find((entry) => entry.id === editor.id) ?? null) : null;
  const editorKey =
    editor.kind === "closed"
      ? "closed"
      : JSON.stringify([
          editor.kind,
          editing?.id ?? null,
          editing?.version ?? null,
          editing?.draftRevision ?? null,
          editor.prefill,
        ]);
  // Until one is chosen, the first subscription with a staged draft shows its review.
  const reviewed = selected
    ? snapshot.subscriptions.find((entry) => entry.id === selected && !entry.archived)
    : current.find((entry) => entry.draft !== null && entry.draftRevision !== null);

  return (
    <section className="make-subscriptions" aria-label="Subscriptions">
      <h3>
        Subscriptions{" "}
        <InfoPopover label="About subscription local and exchange state">
          {transport
            ? "Remote states show exchange confirmation separately from local desired state."
            : "Subscriptions are local desired state only. Unpublished subscriptions do not route RFQs or send quotes on the exchange."}
        </InfoPopover>
      </h3>
      {!transport ? <Chip>Local only · no routing</Chip> : null}
      {!snapshot.features.subscriptionReview ? <p>Subscription review unavailable.</p> : null}
      {current.length === 0 ? (
        <p>No local subscriptions yet. Describe what you price, then review the exact filters.</p>
      ) : null}
      {current.map((subscription) => (
        <article key={subscription.id} className="subscription-card">
          <SubscriptionCardHeader subscription={subscription} />
          <span id={subscriptionIdElement(subscription)} className="visually-hidden">
            Subscription id {subscription.id}
          </span>
          <NewListingNotices
            subscription={subscription}
            listed={listed}
            flavor={snapshot.flavor || FLAVOR}
            accountId={snapshot.accountId}
            disabled={blocked}
            onAdd={addListing}
          />
          <div className="settings-actions">
            <button
              type="button"
              disabled={busy}
              aria-describedby={subscriptionIdElement(subscription)}
              onClick={() => {
                setEditor({ kind: "edit", id: subscription.id, prefill: null });
                setSelected(subscription.id);
              }}
            >
              Edit subscription {subscriptionName(subscription)}
            </button>
            <button
              type="button"
              disabled={blocked || !subscription.desiredEnabled}
              onClick={() => void run(() => bridge.disableSubscription(revisionRef.current, subscription.id, subscription.version))}
            >
              {transport ? "Disable subscription" : "Disable local subscription"}
            </button>
            <button
              type="button"
              disabled={
                blocked ||
                subscription.desiredEnabled ||
                !(subscription.remoteState === "unpublished" || subscription.remoteState === "disabled")
              }
              onClick={() => void archive(subscription)}
            >
              Archive local subscription
            </button>
          </div>
          {reason ? <p className="hint">{reason}</p> : null}
          {subscription.desiredEnabled ? (
            <p className="hint">Disable before archiving</p>
          ) : (
            <p className="hint">
              Already disabled locally
              {subscription.remoteState !== "unpublished" && subscription.remoteState !== "disabled"
                ? ` · Exchange ${subscription.remoteState} · local archive unavailable`
                : ""}
            </p>
          )}
          {subscription.reviewed ? (
            <details>
              <summary>Reviewed filters</summary>
              <SubscriptionDraftSummary draft={subscription.reviewed} globalMode={globalMode} />
            </details>
          ) : null}
        </article>
      ))}
      <button
        type="button"
        disabled={blocked}
        onClick={() => {
          setEditor({ kind: "new", prefill: null });
          setSelected(null);
        }}
      >
        New subscription
      </button>
      {editor.kind !== "closed" ? (
        <SubscriptionEditor
          key={editorKey}
          snapshot={snapshot}
          subscription={editing}
          prefill={editor.prefill}
          blocked={blocked}
          agentConnected={agentConnected}
          onConnectAgent={onConnectAgent}
          onStage={(id, draft) => void stage(id, draft)}
          onDescribe={describe}
        />
      ) : null}
      {reviewed ? (
        <SubscriptionDraftReview
          subscription={reviewed}
          globalMode={globalMode}
          transport={transport}
          disabled={blocked}
          disabledReason={reason}
          focusHeading={
            active &&
            justStaged !== null &&
            justStaged.id === reviewed.id &&
            justStaged.revision === reviewed.draftRevision
          }
          onApply={apply}
          onDiscard={discard}
        />
      ) : null}
      {archived.length ? (
        <details>
          <summary>Archived local subscriptions</summary>
          <ul>
            {archived.map((entry) => (
              <li key={entry.id}>
                {entry.reviewed?.description || entry.id} · exchange {entry.remoteState}
              </li>
            ))}
          </ul>
        </details>
      ) : null}
    </section>
  );
});
