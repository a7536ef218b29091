// The Make workspace: the page's whole view of market making on routed custom requests. It holds
// the newest Make snapshot of its account (from the event, reads and action replies), runs one
// action at a time, and shows the status strip, the setup steps and four tabs. The Setup tab is
// built here; Subscriptions, Inbox and Pricing policy are given as slots and read the workspace
// through `MakeTabContext`.
import {
  memo,
  useCallback,
  useEffect,
  useMemo,
  useId,
  useRef,
  useState,
  type KeyboardEvent,
  type ReactNode,
} from "react";
import { Chip } from "../components/Chip";
import { InfoPopover } from "../components/InfoPopover";
import { Unavailable } from "../components/Unavailable";
import { makeErrorText, type MakeBridge } from "./MakeBridge";
import {
  ActivationReview,
  MakeCapacityCards,
  MakeChecklist,
  MakeLimitsForm,
  MakeSettingsSummary,
  SettingsDraftReview,
  offeredAssets,
} from "./MakeSetup";
import {
  MakeNavigationContext,
  MakeTabContext,
  type MakeNavigation,
  type MakeRunResult,
  type MakeTabContextValue,
} from "./MakeTabContext";
import { MakeServerClock, useServerTimeKnown } from "./serverClock";
import type { MakeSettings, MakeSnapshot } from "./types";
import {
  capacityWarning,
  isMakeLive,
  nothingToResume,
  onlyClockMoved,
  readinessCheck,
  setupSteps,
  stepStatus,
  takeSnapshot,
  type MakeTab,
} from "./workspaceModel";

export const MAKE_UNAVAILABLE_NOTICE =
  "Custom market making unavailable. Make is disarmed; existing quotes are not confirmed withdrawn until exchange sync succeeds. Explicit Resume is required when availability returns.";
const UPDATES_UNAVAILABLE = "Make updates unavailable. Refresh Make to read the latest settings.";

export const NOTHING_TO_RESUME = "Nothing to resume yet · set up Make and Go live first";

const TABS: readonly MakeTab[] = ["setup", "subscriptions", "inbox", "policy"];

export interface MakeWorkspaceProps {
  accountId: string;
  /** Absent outside the desktop app: the workspace shows its unavailable state. */
  bridge?: MakeBridge;
  /** The exchange's custom-market capability is available and allows making. */
  available: boolean;
  /** The "making" page is shown. */
  active: boolean;
  agentReady: boolean;
  /** A certified, signed-in agent program is selected (`agentConnectedForMake`). */
  agentConnected: boolean;
  safetyContext: string;
  /** The tradable symbols in catalog order. */
  listed: readonly string[];
  /** The "Requests routed to you" board. */
  routing?: ReactNode;
  onOpenAgentSettings?: () => void;
  /** Opens Settings → Markets. */
  onOpenMarkets?: () => void;
  /** The Subscriptions tab's contents. */
  subscriptionsTab?: ReactNode;
  /** The Inbox tab's contents. */
  inboxTab?: ReactNode;
  /** The Pricing policy tab's contents. */
  pricingPolicyTab?: ReactNode;
}

function RoutingPopover({ routing }: { routing?: ReactNode }) {
  return <InfoPopover label="About requests routed to you">{routing}</InfoPopover>;
}

function RefreshButton({ busy, onRefresh }: { busy: boolean; onRefresh(): void }) {
  return (
    <>
      <button type="button" aria-label="Refresh Make" disabled={busy} onClick={onRefresh}>
        <span aria-hidden="true">↻</span> Refresh
      </button>
      {busy ? <span className="hint">Operation pending</span> : null}
    </>
  );
}

function AiPricingMeter({ pool }: { pool: MakeSnapshot["pool"] }) {
  const capacity = pool.effectiveCapacity;
  return (
    <span className="make-ai-meter">
      AI pricing {pool.active}/{capacity}
      <span className="visually-hidden"> · configured {pool.configuredCapacity}</span>
      <meter
        min={0}
        max={Math.max(1, capacity)}
        value={pool.active}
        aria-label={`AI pricing: ${pool.active} active, ${Math.max(0, capacity - pool.active)} available, ${pool.configuredCapacity} configured`}
      />
    </span>
  );
}

const MakeStatusStrip = memo(function MakeStatusStrip({
  snapshot,
  available,
  busy,
  routing,
  clock,
  onResume,
  onRefresh,
}: {
  snapshot: MakeSnapshot;
  available: boolean;
  busy: boolean;
  routing?: ReactNode;
  clock: MakeServerClock;
  onResume(): void;
  onRefresh(): void;
}) {
  const { features, reconciliation, quoteCapacity, subscriptions } = snapshot;
  const live = isMakeLive(snapshot, available);
  const timeKnown = useServerTimeKnown(clock, readinessCheck(snapshot, "exchange")?.ready === true);
  const current = subscriptions.filter((subscription) => !subscription.archived);
  const localOn = current.filter((subscription) => subscription.desiredEnabled).length;
  const confirmed = current.filter((subscription) => subscription.remoteState === "confirmed").length;
  const full = quoteCapacity.used >= quoteCapacity.limit;
  const warning = capacityWarning(quoteCapacity);
  const resumeReasonId = useId();
  const resumeReason = !available
    ? "Unavailable · disarmed"
    : nothingToResume(snapshot)
      ? NOTHING_TO_RESUME
      : busy
        ? "Operation pending"
        : !features.recovery
          ? "Resume unavailable"
          : reconciliation.status !== "complete"
            ? "Exchange sync required"
            : null;
  return (
    <header className="make-status-strip">
      <h2>Market making</h2>
      {live ? (
        <Chip tone="live" icon="●">
          Live
        </Chip>
      ) : (
        <Chip icon="Ⅱ">Paused</Chip>
      )}
      {!available ? (
        <Chip tone="warning" icon="!">
          Unavailable · disarmed
        </Chip>
      ) : null}
      {!features.publication && !features.recovery ? (
        <span>
          Local setup only{" "}
          <InfoPopover label="Local setup availability">
            Local setup only. Go live, exchange publication and Resume are unavailable in this build. Nothing here
            activates trading.
          </InfoPopover>
        </span>
      ) : !features.recovery ? (
        <span>
          Resume unavailable{" "}
          <InfoPopover label="About Resume availability">
            Resume is unavailable in this build. Make remains disarmed until exchange sync and explicit Resume are
            available.
          </InfoPopover>
        </span>
      ) : !features.publication ? (
        <span>
          Publication unavailable{" "}
          <InfoPopover label="About publication availability">
            Exchange publication is unavailable in this build. Local setup does not activate trading.
          </InfoPopover>
        </span>
      ) : null}
      <RoutingPopover routing={routing} />
      {snapshot.paused || reconciliation.explicitResumeRequired ? (
        <span>
          <button
            type="button"
            disabled={resumeReason !== null}
            aria-describedby={resumeReason ? resumeReasonId : undefined}
            onClick={onResume}
          >
            Resume Make
          </button>
          {resumeReason ? (
            <span id={resumeReasonId} className="hint">
              {resumeReason}
            </span>
          ) : null}
        </span>
      ) : null}
      <RefreshButton busy={busy} onRefresh={onRefresh} />
      {/* Each figure is a node of its own with its value in its name, for a screen reader. */}
      <div className="make-metrics">
        <span role="group" aria-label={`Subscriptions: ${localOn} on locally, ${confirmed} confirmed by the exchange`}>
          Subscriptions <Chip>Local on {localOn}</Chip> <Chip>Exchange confirmed {confirmed}</Chip>
        </span>
        <span role="group" aria-label={`Inbox: ${snapshot.inbox.length}`}>
          Inbox {snapshot.inbox.length}
        </span>
        <span
          role="meter"
          aria-label={`Live quotes: ${quoteCapacity.used} of ${quoteCapacity.limit}${full ? ", full; new requests wait" : ""}`}
          aria-valuemin={0}
          aria-valuemax={quoteCapacity.limit}
          aria-valuenow={quoteCapacity.used}
        >
          Live quotes {quoteCapacity.used}/{quoteCapacity.limit}
          {full ? " Full · new requests wait" : null}
        </span>
        <AiPricingMeter pool={snapshot.pool} />
        {timeKnown ? (
          <Chip>Server time: OK</Chip>
        ) : (
          <Chip tone="warning" icon="!">
            Server time: unavailable
          </Chip>
        )}
        {warning ? (
          <Chip tone="warning" icon="!">
            {warning}
          </Chip>
        ) : null}
      </div>
    </header>
  );
});

const MakeSetupStepper = memo(function MakeSetupStepper({
  snapshot,
  available,
  onChoose,
}: {
  snapshot: MakeSnapshot;
  available: boolean;
  onChoose(tab: MakeTab, section?: string): void;
}) {
  const steps = setupSteps(snapshot, available);
  const current = steps.findIndex((step) => !step.done);
  return (
    <ol className="make-stepper" aria-label="Make setup steps">
      {steps.map((step, index) => {
        const status = stepStatus(step, index === current);
        return (
          <li key={step.label} data-status={status.toLowerCase()} aria-current={index === current ? "step" : undefined}>
            <button type="button" className="quiet" onClick={() => onChoose(step.tab, step.section)}>
              <span aria-hidden="true">{step.done ? "✓" : index + 1}</span> {step.label} <span>{status}</span>
            </button>
            {step.unready.length ? (
              <ul>
                {step.unready.map((check) => (
                  <li key={check.id} title={check.detail}>
                    {check.label}
                  </li>
                ))}
              </ul>
            ) : null}
          </li>
        );
      })}
    </ol>
  );
});

const TAB_LABELS: Record<MakeTab, string> = {
  setup: "Setup",
  subscriptions: "Subscriptions",
  inbox: "Inbox",
  policy: "Pricing policy",
};

function SetupTab({
  snapshot,
  listed,
  busy,
  available,
  running,
  draftFocus,
  appliedFocus,
  onOpenAgentSettings,
  onOpenMarkets,
  go,
}: {
  snapshot: MakeSnapshot;
  listed: readonly string[];
  busy: boolean;
  available: boolean;
  running: string | null;
  draftFocus: number;
  appliedFocus: number;
  onOpenAgentSettings?: () => void;
  onOpenMarkets?: () => void;
  go: Record<
    | "prepareCalculation"
    | "reviewConfiguration"
    | "reviewGoLive"
    | "resume",
    () => void
  > & {
    stage(settings: MakeSettings): void;
    apply(draftVersion: number): void;
    discard(draftVersion: number): void;
    goLive(token: string): void;
  };
}) {
  const firstAsset = useRef<HTMLInputElement>(null);
  const reviewedHeading = useRef<HTMLHeadingElement>(null);
  const offered = offeredAssets(snapshot, listed);
  useEffect(() => {
    if (appliedFocus > 0) reviewedHeading.current?.focus();
  }, [appliedFocus]);
  return (
    <>
      <MakeChecklist snapshot={snapshot} onOpenAgentSettings={onOpenAgentSettings} onOpenMarkets={onOpenMarkets} />
      <MakeCapacityCards
        snapshot={snapshot}
        busy={busy}
        checking={running === "prepareCalculation"}
        onPrepareCalculation={go.prepareCalculation}
      />
      <section className="make-card" aria-label="Reviewed Make settings">
        <h3 ref={reviewedHeading} tabIndex={-1}>
          Reviewed local settings
        </h3>
        <MakeSettingsSummary settings={snapshot.settings} listed={offered} onEditAssets={() => firstAsset.current?.focus()} />
      </section>
      <MakeLimitsForm
        key={`${snapshot.configurationRevision}:${snapshot.settingsDraft?.revision ?? "none"}`}
        snapshot={snapshot}
        listed={listed}
        busy={busy}
        firstAssetRef={firstAsset}
        onStage={go.stage}
      />
      <SettingsDraftReview
        snapshot={snapshot}
        listed={listed}
        busy={busy}
        available={available}
        focusRequest={draftFocus}
        onApply={go.apply}
        onDiscard={go.discard}
      />
      <ActivationReview
        snapshot={snapshot}
        listed={listed}
        busy={busy}
        available={available}
        onReviewConfiguration={go.reviewConfiguration}
        onReviewGoLive={go.reviewGoLive}
        onResume={go.resume}
        onGoLive={go.goLive}
      />
    </>
  );
}

export const MakeWorkspace = memo(function MakeWorkspace({
  accountId,
  bridge,
  available,
  active,
  agentReady,
  agentConnected,
  safetyContext,
  listed,
  routing,
  onOpenAgentSettings,
  onOpenMarkets,
  subscriptionsTab,
  inboxTab,
  pricingPolicyTab,
}: MakeWorkspaceProps) {
  const [snapshot, setSnapshot] = useState<MakeSnapshot>();
  const [error, setError] = useState<string | null>(null);
  const [updatesLost, setUpdatesLost] = useState(false);
  const [busy, setBusy] = useState(false);
  const [running, setRunning] = useState<string | null>(null);
  // What the last action's reply said, kept beside the lane's standing notice until the next action.
  const [replyNotice, setReplyNotice] = useState<string | null>(null);
  const [tab, setTab] = useState<MakeTab>("setup");
  const [open, setOpen] = useState(true);
  const [draftFocus, setDraftFocus] = useState(0);
  const [appliedFocus, setAppliedFocus] = useState(0);
  const snapshotRef = useRef<MakeSnapshot>(undefined);
  const busyRef = useRef(false);
  const alive = useRef(true);
  const root = useRef<HTMLElement>(null);
  const tabRefs = useRef<Partial<Record<MakeTab, HTMLButtonElement | null>>>({});
  const [clock] = useState(() => new MakeServerClock());
  // A refusal is shown at the top of the workspace, above the control that caused it, which may
  // be scrolled far below: each new one is brought into view.
  const errorRef = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    if (error) errorRef.current?.scrollIntoView?.({ block: "nearest" });
  }, [error]);

  const accept = useCallback(
    (incoming: unknown) => {
      const next = takeSnapshot(snapshotRef.current, incoming, accountId);
      const held = snapshotRef.current;
      if (next === held || !next) return;
      snapshotRef.current = next;
      clock.observe(next.serverNow, next.serverAsOf);
      // A snapshot that only moves the server time redraws nothing: the clock's listeners show it.
      if (held && onlyClockMoved(held, next)) return;
      setSnapshot(next);
    },
    [accountId, clock],
  );

  useEffect(() => {
    alive.current = true;
    if (!bridge) return;
    let unsubscribe: (() => void) | undefined;
    bridge
      .subscribe(accept)
      .then(
        (stop) => {
          if (alive.current) unsubscribe = stop;
          else stop();
        },
        () => {
          if (alive.current) setUpdatesLost(true);
        },
      )
      .then(() => (alive.current ? bridge.snapshot() : undefined))
      .then(
        (reply) => {
          if (alive.current && reply) accept(reply);
        },
        (failure: unknown) => {
          if (alive.current) setError(makeErrorText(failure));
        },
      );
    return () => {
      alive.current = false;
      unsubscribe?.();
    };
  }, [bridge, accept]);

  const run = useCallback(
    async (
      action: (bridge: MakeBridge, snapshot: MakeSnapshot) => Promise<MakeSnapshot>,
      name: string | null = null,
      errorText: (error: unknown) => string = makeErrorText,
    ): Promise<MakeRunResult> => {
      const held = snapshotRef.current;
      if (!bridge || busyRef.current || !held) return { status: "ignored" };
      busyRef.current = true;
      setBusy(true);
      setRunning(name);
      setError(null);
      setReplyNotice(null);
      try {
        const reply = await action(bridge, held);
        if (alive.current) {
          accept(reply);
          setReplyNotice(reply.notice ?? null);
        }
        return { status: "ok", snapshot: reply };
      } catch (failure) {
        if (alive.current) setError(errorText(failure));
        return { status: "failed", error: failure };
      } finally {
        busyRef.current = false;
        if (alive.current) {
          setBusy(false);
          setRunning(null);
        }
      }
    },
    [bridge, accept],
  );

  const refresh = useCallback(() => {
    if (!bridge) return;
    if (!snapshotRef.current) {
      if (busyRef.current) return;
      busyRef.current = true;
      setBusy(true);
      setError(null);
      bridge
        .snapshot()
        .then(
          (reply) => alive.current && accept(reply),
          (failure: unknown) => alive.current && setError(makeErrorText(failure)),
        )
        .finally(() => {
          busyRef.current = false;
          if (alive.current) setBusy(false);
        });
      return;
    }
    void run((make) => make.snapshot());
  }, [bridge, run, accept]);

  const openTab = useCallback((next: MakeTab) => {
    setOpen(true);
    setTab(next);
  }, []);

  const choose = useCallback(
    (next: MakeTab, section?: string) => {
      openTab(next);
      if (section) {
        requestAnimationFrame(() => {
          root.current?.querySelector(`[aria-label="${section}"]`)?.scrollIntoView?.({ block: "start" });
        });
      }
    },
    [openTab],
  );

  const navigation = useMemo<MakeNavigation>(
    () => ({
      openTab,
      showWorkspace: () => {
        setOpen(true);
        root.current?.scrollIntoView?.({ block: "start" });
      },
    }),
    [openTab],
  );

  const go = useMemo(
    () => ({
      prepareCalculation: () => void run((make, held) => make.prepareCalculation(held.revision), "prepareCalculation"),
      reviewConfiguration: () => void run((make, held) => make.reviewConfiguration(held.revision)),
      reviewGoLive: () => void run((make, held) => make.reviewGoLive(held.revision)),
      resume: () => void run((make, held) => make.resume(held.revision)),
      stage: (settings: MakeSettings) =>
        void run((make, held) => make.stageSettings(held.revision, settings)).then((result) => {
          if (result.status === "ok" && alive.current) setDraftFocus((count) => count + 1);
        }),
      apply: (draftVersion: number) =>
        void run((make, held) => make.applySettings(held.revision, draftVersion)).then((result) => {
          if (result.status === "ok" && alive.current) setAppliedFocus((count) => count + 1);
        }),
      discard: (draftVersion: number) => void run((make, held) => make.discardSettings(held.revision, draftVersion)),
      goLive: (token: string) => void run((make, held) => make.goLive(held.revision, token)),
    }),
    [run],
  );

  const tabRun = useCallback<MakeTabContextValue["run"]>((action, errorText) => run(action, null, errorText), [run]);
  const contexts = useMemo(() => {
    if (!snapshot || !bridge) return null;
    const value = (which: MakeTab): MakeTabContextValue => ({
      snapshot,
      bridge,
      run: tabRun,
      busy,
      active: active && available && tab === which,
      available,
      safetyContext,
      agentReady,
      agentConnected,
      clock,
      openTab,
      openAgentSettings: onOpenAgentSettings,
    });
    return { subscriptions: value("subscriptions"), inbox: value("inbox"), policy: value("policy") };
  }, [
    snapshot,
    bridge,
    tabRun,
    busy,
    active,
    available,
    tab,
    safetyContext,
    agentReady,
    agentConnected,
    clock,
    openTab,
    onOpenAgentSettings,
  ]);

  const onTabKey = (event: KeyboardEvent) => {
    const index = TABS.indexOf(tab);
    const target =
      event.key === "ArrowRight"
        ? TABS[(index + 1) % TABS.length]
        : event.key === "ArrowLeft"
          ? TABS[(index + TABS.length - 1) % TABS.length]
          : event.key === "Home"
            ? TABS[0]
            : event.key === "End"
              ? TABS[TABS.length - 1]
              : null;
    if (!target) return;
    event.preventDefault();
    setTab(target);
    tabRefs.current[target]?.focus();
  };

  const errorAlert = error ? (
    <p ref={errorRef} className="notice error" role="alert">
      {error}
    </p>
  ) : null;
  const updatesAlert = updatesLost ? (
    <p className="notice error" role="alert">
      {UPDATES_UNAVAILABLE}
    </p>
  ) : null;

  if (!bridge) {
    return (
      <section className="make-workspace" aria-label="Custom market making">
        <Unavailable>Make is unavailable outside the desktop app.</Unavailable>
      </section>
    );
  }

  const state = !snapshot ? "Loading" : !available || snapshot.paused ? "Paused" : "Active";
  const summary = (
    <summary>
      <span aria-hidden="true">⌃</span>
      <span className="visually-hidden">
        Custom market making · {state}
        {snapshot ? ` · ${snapshot.pool.active}/${snapshot.pool.effectiveCapacity} AI pricing` : ""}
      </span>
    </summary>
  );

  return (
    <MakeNavigationContext.Provider value={navigation}>
      <section ref={root} className="make-workspace" aria-label="Custom market making">
        <details open={open} onToggle={(event) => setOpen((event.currentTarget as HTMLDetailsElement).open)}>
          {summary}
          {!snapshot ? (
            <>
              <header className="make-status-strip">
                <h2>Market making</h2>
                <RoutingPopover routing={routing} />
                <RefreshButton busy={busy} onRefresh={refresh} />
              </header>
              {updatesAlert}
              {errorAlert ?? <p role="status">Loading Make settings…</p>}
            </>
          ) : (
            <>
              <MakeStatusStrip
                snapshot={snapshot}
                available={available}
                busy={busy}
                routing={routing}
                clock={clock}
                onResume={go.resume}
                onRefresh={refresh}
              />
              {updatesAlert}
              {errorAlert}
              {!available ? <p className="notice">{MAKE_UNAVAILABLE_NOTICE}</p> : null}
              {snapshot.notice && !(!available && snapshot.notice === MAKE_UNAVAILABLE_NOTICE) ? (
                <p className="notice" role="status">
                  {snapshot.notice}
                </p>
              ) : null}
              {replyNotice && replyNotice !== snapshot.notice ? (
                <p className="notice" role="status">
                  {replyNotice}
                </p>
              ) : null}
              {snapshot.corruptStore ? (
                <p className="notice error" role="alert">
                  Saved Make settings need recovery. Trading remains disarmed; refresh before continuing.
                </p>
              ) : null}
              {snapshot.corruptStore ? (
                <div className="settings-actions">
                  <button type="button" disabled={busy} onClick={() => void run((make, held) => make.reset(held.revision))}>
                    Reset local Make settings
                  </button>
                  <p className="hint">Reset starts Make afresh on this computer. Nothing is withdrawn or changed on the exchange.</p>
                </div>
              ) : null}
              <MakeSetupStepper snapshot={snapshot} available={available} onChoose={choose} />
              <div role="tablist" aria-label="Make sections" className="make-tabs" onKeyDown={onTabKey}>
                {TABS.map((which) => (
                  <button
                    key={which}
                    ref={(element) => {
                      tabRefs.current[which] = element;
                    }}
                    type="button"
                    role="tab"
                    id={`make-tab-${which}`}
                    aria-controls={`make-panel-${which}`}
                    aria-selected={tab === which}
                    tabIndex={tab === which ? 0 : -1}
                    onClick={() => setTab(which)}
                  >
                    {which === "inbox" ? `Inbox (${snapshot.inbox.length})` : TAB_LABELS[which]}
                  </button>
                ))}
              </div>
              {TABS.map((which) => {
                const contents =
                  which === "setup" ? (
                    <SetupTab
                      snapshot={snapshot}
                      listed={listed}
                      busy={busy}
                      available={available}
                      running={running}
                      draftFocus={draftFocus}
                      appliedFocus={appliedFocus}
                      onOpenAgentSettings={onOpenAgentSettings}
                      onOpenMarkets={onOpenMarkets}
                      go={go}
                    />
                  ) : (
                    <MakeTabContext.Provider value={contexts![which]}>
                      {which === "subscriptions" ? subscriptionsTab : which === "inbox" ? inboxTab : pricingPolicyTab}
                    </MakeTabContext.Provider>
                  );
                return (
                  <div
                    key={which}
                    role="tabpanel"
                    id={`make-panel-${which}`}
                    aria-labelledby={`make-tab-${which}`}
                    hidden={tab !== which}
                  >
                    {available ? (
                      contents
                    ) : (
                      <fieldset className="make-readonly" disabled>
                        {contents}
                      </fieldset>
                    )}
                  </div>
                );
              })}
            </>
          )}
        </details>
      </section>
    </MakeNavigationContext.Provider>
  );
});
