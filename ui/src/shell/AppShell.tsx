// The page's top component: owns the application snapshot, runs the start-up sequence, chooses
// between the sign-in screen and the workspace, and renders the frame around the screens.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { AgentChat } from "../agent/AgentChat";
import { ChatController } from "../agent/ChatController";
import { ChatList } from "../agent/ChatList";
import { OpenTrades } from "../activity/OpenTrades";
import { useExpiryView } from "../terminal/useExpiryView";
import { nativeTerminalBridge } from "../terminal/useTerminal";
import { AgentConsole } from "../agent/AgentConsole";
import { AgentNotices, AgentSetupPanel, AgentSummary } from "../agent/AgentSetup";
import { AgentSetupController } from "../agent/AgentSetupController";
import { AccountMenu } from "../account/AccountMenu";
import { accountMenuView } from "../account/accountFacts";
import { openWebLink } from "../account/webLinks";
import { MakerRiskSection } from "../riskSettings/MakerRiskSection";
import type { ShellBridges } from "../bridge/core";
import { isInsideShell, type Unsubscribe } from "../bridge/native";
import type { CatalogAsset } from "../format/assets";
import { displayCatalog } from "../format/assets";
import { sheetUpdateFailure, type SheetUpdateFailure } from "../model/chat";
import { togglePreference } from "../model/preferences";
import {
  accountVisible,
  mergeSnapshot,
  sheetActivityShown,
  type AgentSnapshot,
  type AppSnapshot,
} from "../model/snapshots";
import {
  CORE_ACTION_FAILED,
  CORE_UNREACHABLE,
  QUOTE_CHOICES_FAILED,
  catalogKnown,
  quoteKey,
  quotedSymbols,
  rejectionText,
  runStartup,
  sendQuoteChoices,
  tradableSymbols,
  type StartupHost,
} from "../model/startup";
import { StateNotifier, webNotifications, type DesktopNotifications } from "../settings/notifications";
import { SettingsScreen, type SettingsSection } from "../settings/SettingsScreen";
import { useSettings } from "../settings/SettingsProvider";
import {
  loadAssetPreferences,
  preferencesDisagree,
  preferencesFromAllowed,
  saveAssetPreferences,
  type AssetPreferences,
} from "../settings/storage";
import { useSettingsShortcut } from "../settings/useSettingsShortcut";
import { Unavailable } from "../components/Unavailable";
import { exchangeSummary } from "../risk/RiskLimitsCard";
import { freezeReview, hasReadyPreview } from "../review/reviewModel";
import {
  REVIEW_CLOSED,
  ReviewEditPanel,
  closedReview,
  openedReview,
  type OpenReview,
  type ReviewState,
} from "../review/reviewState";
import { StrategyReviewPage } from "../review/StrategyReviewPage";
import {
  useAssetSettingsView,
  useExchangeRiskController,
  useHolderState,
  useLossLimitsController,
  useRiskModel,
} from "../risk/hooks";
import { AssetAllowNotice } from "../markets/AssetAllowNotice";
import { AssetSettings } from "../markets/AssetSettings";
import { MarketsActionsContext, MarketsRequests, type MarketsActions } from "../markets/requests";
import { AccountBar } from "./AccountBar";
import { MarketPricesStrip } from "./MarketPricesStrip";
import { SignInScreen } from "./SignInScreen";
import { StopBanner } from "./StopBanner";
import { UpdateBanner } from "./UpdateBanner";
import { useMakingPage } from "../make/MakingPage";
import { MAKE_TABS } from "../make/MakeTabs";
import { ViewPage, WorkspaceNotices, WorkspaceSidebar, makeAllowed, type View } from "./Workspace";
import { TakeWorkspace, useTakeInputs } from "../take/TakeWorkspace";
import { connected as agentConnected } from "../model/chat";
import { WorkspaceStatusBar } from "./WorkspaceStatusBar";
import { tickClocksWithPush } from "./hooks";
import { gatePushes } from "./pushGate";

export const PREFERENCES_NOT_SAVED = "Asset choices could not be saved. They will reset on restart.";

/** The tradable assets, handed to every screen. */
export const TradableAssetsContext = createContext<readonly CatalogAsset[]>([]);
export const useTradableAssets = () => useContext(TradableAssetsContext);

export interface AppShellProps {
  /** The native bridges; absent outside the desktop shell. */
  bridges?: ShellBridges;
  notifications?: DesktopNotifications;
}

export function AppShell({ bridges, notifications = webNotifications }: AppShellProps) {
  const { settings } = useSettings();
  const [snapshot, setSnapshot] = useState<AppSnapshot>();
  const [agent, setAgent] = useState<AgentSnapshot>();
  const [view, setView] = useState<View>("home");
  const [settingsSection, setSettingsSection] = useState<SettingsSection | null>(null);
  const [busy, setBusy] = useState(false);
  const [quoteChoicesApplied, setQuoteChoicesApplied] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [signInRetry, setSignInRetry] = useState(false);
  const [preferences, setPreferencesState] = useState<AssetPreferences>(loadAssetPreferences);
  const [sidebarCollapsed, setSidebarCollapsed] = useState(false);
  const [updateStatus, setUpdateStatus] = useState<string | null>(null);
  const [makeSeen, setMakeSeen] = useState<Record<string, boolean>>({});
  const [sheetStarted, setSheetStarted] = useState<Record<string, boolean>>({});
  const [sheetFocusRequest, setSheetFocusRequest] = useState(0);
  const [review, setReview] = useState<ReviewState>(REVIEW_CLOSED);
  const [chatListHost, setChatListHost] = useState<HTMLDivElement | null>(null);
  // The take structure flow on the home chat, its "Your view" text per account and its notice host.
  const [structureFlowOpen, setStructureFlowOpen] = useState(false);
  const [takeTexts, setTakeTexts] = useState<Record<string, string>>({});
  const [takeNoticeHost, setTakeNoticeHost] = useState<HTMLDivElement | null>(null);

  // The latest values, for steps that run after an await.
  const snapshotRef = useRef<AppSnapshot>(undefined);
  const preferencesRef = useRef(preferences);
  const busyRef = useRef(false);
  const quoteKeyRef = useRef<string | undefined>(undefined);
  const notifierRef = useRef<StateNotifier>(undefined);
  notifierRef.current ??= new StateNotifier(notifications);

  const merge = useCallback((incoming: AppSnapshot) => {
    const next = mergeSnapshot(snapshotRef.current, incoming);
    if (next === snapshotRef.current) return;
    snapshotRef.current = next;
    setSnapshot(next);
  }, []);

  const setPreferences = useCallback((next: AssetPreferences, report = false) => {
    preferencesRef.current = next;
    setPreferencesState(next);
    try {
      saveAssetPreferences(next);
    } catch {
      if (report) setError(PREFERENCES_NOT_SAVED);
    }
  }, []);

  const storeAgent = useCallback(
    (next: AgentSnapshot) => {
      setAgent(next);
      const workflow = next.workflow;
      if (!workflow || workflow.error || workflow.needsInitialLimits !== false) return;
      const allowed = workflow.limits?.allowedAssets ?? [];
      const mode = workflow.limits?.allowedAssetMode ?? "selected";
      if (preferencesDisagree(preferencesRef.current, allowed, mode)) {
        setPreferences(preferencesFromAllowed(preferencesRef.current, allowed, mode));
      }
    },
    [setPreferences],
  );

  // The agent setup flow and its polls, which feed every screen the agent snapshot.
  const storeAgentRef = useRef(storeAgent);
  storeAgentRef.current = storeAgent;
  const freshConnectionRef = useRef<() => void>(() => {});
  const [agentSetup] = useState(() =>
    bridges && isInsideShell()
      ? new AgentSetupController({
          bridge: bridges.agent,
          onSnapshot: (next) => storeAgentRef.current(next),
          onFreshConnection: () => freshConnectionRef.current(),
          clipboard: typeof navigator !== "undefined" ? navigator.clipboard : undefined,
          openWebLink: (url) => openWebLink(bridges.openWebLink, url),
        })
      : undefined,
  );

  const host = useMemo<StartupHost | undefined>(() => {
    if (!bridges) return undefined;
    return {
      insideShell: isInsideShell(),
      // The clocks tick with each pushed snapshot, in the same render; a snapshot a screen reads
      // more data for waits for that read (see pushGate).
      listenSnapshots: (handler) =>
        bridges.core.subscribe(
          gatePushes((next) => {
            handler(next);
            tickClocksWithPush();
          }),
        ),
      getSnapshot: () => bridges.core.snapshot(),
      getAgent: () => bridges.agent.getAgent(),
      setQuoteAssets: (assets) => bridges.core.setQuoteAssets(assets),
      merge,
      current: () => snapshotRef.current,
      preferences: () => preferencesRef.current,
      setPreferences: (next) => setPreferences(next),
      // Held by the setup flow too, so that its first poll of the same state changes nothing.
      storeAgent: (next) => (agentSetup ? agentSetup.adopt(next) : storeAgent(next)),
      rememberQuoteKey: (key) => {
        quoteKeyRef.current = key;
      },
    };
  }, [agentSetup, bridges, merge, setPreferences, storeAgent]);

  // The start-up sequence, once.
  useEffect(() => {
    let alive = true;
    let unsubscribe: Unsubscribe | undefined;
    if (!host) {
      setError(CORE_UNREACHABLE);
      return;
    }
    void runStartup(host).then((result) => {
      unsubscribe = result.unsubscribe;
      if (!alive) {
        unsubscribe?.();
        return;
      }
      setQuoteChoicesApplied(result.quoteChoicesApplied);
      if (result.error) setError(result.error);
    });
    return () => {
      alive = false;
      unsubscribe?.();
    };
  }, [host]);

  // Quote-asset resynchronisation: the account or the tradable list changed.
  useEffect(() => {
    if (!bridges || !quoteChoicesApplied || !catalogKnown(snapshot)) return;
    const key = quoteKey(snapshot);
    if (key === quoteKeyRef.current) return;
    quoteKeyRef.current = key;
    bridges.core.setQuoteAssets(quotedSymbols(snapshot, preferencesRef.current)).then(merge, () => {
      quoteKeyRef.current = undefined;
      setError(QUOTE_CHOICES_FAILED);
    });
  }, [bridges, quoteChoicesApplied, snapshot, merge]);

  // Making allowed once for an account stays allowed for this page's life.
  useEffect(() => {
    const account = snapshot?.accountId;
    if (account && snapshot && makeAllowed(snapshot) && !makeSeen[account]) {
      setMakeSeen((seen) => ({ ...seen, [account]: true }));
    }
  }, [snapshot, makeSeen]);

  // A sheet, once shown for an account, counts as started for this page's life.
  useEffect(() => {
    const account = snapshot?.accountId;
    if (account && snapshot && sheetActivityShown(snapshot.market) && !sheetStarted[account]) {
      setSheetStarted((started) => ({ ...started, [account]: true }));
    }
  }, [snapshot, sheetStarted]);

  // The exchange's limits, re-read every 30 seconds, and the risk model over every source.
  const exchangeRiskController = useExchangeRiskController(bridges?.risk?.exchangeRisk, snapshot);
  const lossController = useLossLimitsController(bridges?.risk?.loss, snapshot);
  const exchangeRiskState = useHolderState(exchangeRiskController);
  const lossState = useHolderState(lossController);
  // The same list object until the tradable symbols change, so the model is not rebuilt for it.
  const tradableKey = JSON.stringify(tradableSymbols(snapshot));
  const stableTradable = useMemo(() => JSON.parse(tradableKey) as string[], [tradableKey]);
  const assetSettings = useAssetSettingsView(
    bridges?.risk?.assetSettings,
    view === "sheet" && settingsSection === null,
    accountVisible(snapshot) ? snapshot?.accountId : null,
    agent?.workflow?.revision,
    stableTradable,
  );
  const riskModel = useRiskModel({
    snapshot,
    workflow: agent?.workflow,
    tradable: stableTradable,
    assetSettings,
    exchangeRisk: exchangeRiskState,
    loss: lossState,
  });

  // Desktop notifications over consecutive snapshot pairs.
  useEffect(() => {
    if (snapshot) void notifierRef.current?.observe({ app: snapshot, agent }, settings.notifications);
  }, [snapshot, agent, settings.notifications]);

  /** Runs one core action at a time; a second request while one runs is dropped. */
  const runAction = useCallback(
    async (action: () => Promise<AppSnapshot>, signIn = false): Promise<boolean> => {
      if (busyRef.current) return false;
      busyRef.current = true;
      setBusy(true);
      setError(null);
      try {
        merge(await action());
        if (signIn) setSignInRetry(false);
        return true;
      } catch (failure) {
        if (signIn) setSignInRetry(true);
        setError(rejectionText(failure, CORE_ACTION_FAILED));
        return false;
      } finally {
        busyRef.current = false;
        setBusy(false);
      }
    },
    [merge],
  );

  const core = bridges?.core;
  const actions = useMemo(
    () => ({
      signIn: () => core && void runAction(() => core.signIn(), true),
      cancelSignIn: () =>
        core &&
        core.cancelSignIn().then(merge, (failure: unknown) =>
          setError(rejectionText(failure, "Could not cancel sign-in")),
        ),
      signOut: () => core && void runAction(() => core.signOut()),
      stop: () => core && void runAction(() => core.stop()),
      resume: () => core && void runAction(() => core.resume()),
      reconnect: () => core && void runAction(() => core.reconnect()),
      retrySetup: () => {
        if (!host) return;
        void runAction(async () => {
          try {
            await sendQuoteChoices(host);
          } catch {
            throw QUOTE_CHOICES_FAILED;
          }
          setQuoteChoicesApplied(true);
          return snapshotRef.current as AppSnapshot;
        });
      },
    }),
    [core, host, merge, runAction],
  );

  /** Flips an asset's quote or watch preference (from the settings panel). */
  const toggleAsset = useCallback(
    (symbol: string, flag: "quote" | "watch") => {
      const toggled = togglePreference(preferencesRef.current, symbol, flag, tradableSymbols(snapshotRef.current));
      setPreferences(toggled.preferences, true);
      const quoted = toggled.quoted;
      if (quoted && core) {
        void runAction(async () => {
          const result = await core.setQuoteAssets(quoted);
          setQuoteChoicesApplied(true);
          return result;
        });
      }
    },
    [core, runAction, setPreferences],
  );

  const openSettings = useCallback((section: SettingsSection = "General") => setSettingsSection(section), []);
  const openMarkets = useCallback(() => setSettingsSection("Markets"), []);
  const openRiskSettings = useCallback(() => setSettingsSection("Maker risk"), []);
  // Other screens open Markets with one asset, or every listed asset, staged for quote sheets.
  const [marketsRequests] = useState(() => new MarketsRequests());
  const marketsActions = useMemo<MarketsActions>(
    () => ({
      allowAsset: (symbol) => {
        marketsRequests.requestAllow(symbol);
        setSettingsSection("Markets");
      },
      allowAll: () => {
        marketsRequests.requestSwitchAll();
        setSettingsSection("Markets");
      },
    }),
    [marketsRequests],
  );
  const toggleWatch = useCallback((symbol: string) => toggleAsset(symbol, "watch"), [toggleAsset]);
  const openMarketMaking = useCallback(() => {
    setSettingsSection(null);
    setView("making");
  }, []);
  const toggleSidebar = useCallback(() => setSidebarCollapsed((value) => !value), []);
  const openConsole = useCallback(() => setView("console"), []);
  const openGeneral = useCallback(() => openSettings("General"), [openSettings]);
  const checkForUpdates = useCallback(() => {
    setSettingsSection("About & updates");
    if (!bridges || !isInsideShell()) {
      setUpdateStatus("Update checks are available in the desktop app.");
      return;
    }
    setUpdateStatus("Checking update status…");
    bridges.updates.checkForUpdates().then(
      (result) => {
        if (result?.status === "available") {
          setUpdateStatus(`Update ${result.version ?? ""} is available. Use Install and restart in the update notice.`);
        } else if (result?.status === "current") setUpdateStatus("You are up to date.");
        else if (result?.status === "installing") setUpdateStatus("An update is being installed. Checks are paused.");
        else setUpdateStatus("Update status is unavailable. Try again later.");
      },
      () => setUpdateStatus("Update status is unavailable. Try again later."),
    );
  }, [bridges]);

  const workspaceShown = !!snapshot && snapshot.signedIn && !snapshot.credentialCleanupPending;
  // The settings belong to the workspace: leaving it (a sign-out) closes them.
  useEffect(() => {
    if (!workspaceShown) setSettingsSection(null);
  }, [workspaceShown]);

  // The agent polls run while the workspace shows.
  useEffect(() => {
    if (!agentSetup || !workspaceShown) return;
    agentSetup.start();
    return () => agentSetup.stop();
  }, [agentSetup, workspaceShown]);
  // "Open trades" reads the terminal view and the server clock while it shows in the workspace.
  const expiry = useExpiryView(
    nativeTerminalBridge,
    snapshot,
    workspaceShown && view === "activity" && settingsSection === null && isInsideShell(),
  );
  const quotedKey = JSON.stringify(quotedSymbols(snapshot, preferences));
  const setupEnabled = quoteChoicesApplied && catalogKnown(snapshot) && !busy;
  const agentSectionVisible = settingsSection === "Agent";
  useEffect(() => {
    agentSetup?.setInputs({
      assets: JSON.parse(quotedKey) as string[],
      setupEnabled,
      sectionVisible: agentSectionVisible,
    });
  }, [agentSetup, quotedKey, setupEnabled, agentSectionVisible]);

  // The agent summary opens the Agent settings, or on Sheets without an agent the sheet chat; a
  // connection made from there goes on to Sheets.
  const viewRef = useRef(view);
  viewRef.current = view;
  const agentRef = useRef(agent);
  agentRef.current = agent;
  const openedFromSummary = useRef(false);
  const chooseSummary = useCallback(() => {
    if (viewRef.current === "sheet" && !agentRef.current?.selected) {
      setSheetFocusRequest((count) => count + 1);
      return;
    }
    openedFromSummary.current = true;
    setSettingsSection("Agent");
  }, []);
  useEffect(() => {
    if (settingsSection !== "Agent") openedFromSummary.current = false;
  }, [settingsSection]);
  freshConnectionRef.current = () => {
    if (!openedFromSummary.current) return;
    openedFromSummary.current = false;
    setSettingsSection(null);
    setView("sheet");
    const frozen = freezeReview(snapshotRef.current, agentRef.current, null);
    setReview((state) => openedReview(state, frozen, true));
    setSheetFocusRequest((count) => count + 1);
  };
  const agentSummary = useMemo(
    () => (agentSetup ? <AgentSummary controller={agentSetup} onChoose={chooseSummary} /> : undefined),
    [agentSetup, chooseSummary],
  );
  const agentNotices = useMemo(() => (agentSetup ? <AgentNotices controller={agentSetup} /> : null), [agentSetup]);
  const adoptAgent = useCallback(
    (next: AgentSnapshot) => (agentSetup ? agentSetup.adopt(next) : storeAgent(next)),
    [agentSetup, storeAgent],
  );
  // The chats: one controller shared by the two chat panels and the chat list.
  const adoptAgentRef = useRef(adoptAgent);
  adoptAgentRef.current = adoptAgent;
  const [chatController] = useState(
    () =>
      new ChatController({
        bridge: bridges && isInsideShell() ? bridges.agent : undefined,
        onSnapshot: (next) => adoptAgentRef.current(next),
        openHome: () => setView("home"),
      }),
  );
  const openHome = useCallback(() => setView("home"), []);
  const openAgentSettings = useCallback(() => setSettingsSection("Agent"), []);
  // The Make workspace, kept mounted per account while another page shows.
  const makeBridgeFor = bridges?.markets && isInsideShell() ? bridges.markets.make : undefined;
  const makingPage = useMakingPage({
    snapshot,
    agent,
    shown: view === "making",
    makeSeen: !!snapshot?.accountId && !!makeSeen[snapshot.accountId],
    listed: stableTradable,
    bridgeFor: makeBridgeFor,
    onOpenAgentSettings: openAgentSettings,
    onOpenMarkets: openMarkets,
    tabs: MAKE_TABS,
  });
  // The same failure object while the first rejected sheet update stays the same.
  const failureKey = JSON.stringify(sheetUpdateFailure(snapshot));
  const updateFailure = useMemo(() => JSON.parse(failureKey) as SheetUpdateFailure | null, [failureKey]);
  // The strategy review: opened from the sheet chat, the sheets screen and after a connection;
  // closed by its own buttons or by choosing "Sheets" again.
  const openReview = useCallback<OpenReview>((turnId = null, editing = false) => {
    const frozen = freezeReview(snapshotRef.current, agentRef.current, turnId);
    setView("sheet");
    setReview((state) => openedReview(state, frozen, editing));
  }, []);
  const closeReview = useCallback(() => setReview(closedReview), []);
  const openLatestReview = useCallback(() => openReview(), [openReview]);
  const editWithAgent = useCallback(() => setReview((state) => (state.open ? { ...state, editing: true } : state)), []);
  const stopEditing = useCallback(() => setReview((state) => ({ ...state, editing: false })), []);
  const navigate = useCallback((target: View) => {
    if (target === "sheet" && viewRef.current === "sheet") setReview(closedReview);
    setView(target);
  }, []);
  const allowAsset = marketsActions.allowAsset;

  const takeInputs = useTakeInputs(snapshot);
  const openStructureFlow = useCallback(() => {
    setView("home");
    setStructureFlowOpen(true);
  }, []);
  const takeAccount = snapshot && accountVisible(snapshot) ? snapshot.accountId : null;
  const setTakeText = useCallback(
    (text: string) => {
      if (takeAccount) setTakeTexts((held) => ({ ...held, [takeAccount]: text }));
    },
    [takeAccount],
  );

  useSettingsShortcut(workspaceShown, openGeneral, bridges && isInsideShell() ? bridges.onOpenSettings : undefined);

  const tradable = useMemo(() => displayCatalog(snapshot?.market, "tradable"), [snapshot?.market]);

  // The account menu, drawn again only when what it shows changes.
  const accountKey = JSON.stringify(accountMenuView(snapshot));
  const accountMenu = useMemo(
    () => (
      <AccountMenu
        account={JSON.parse(accountKey) as ReturnType<typeof accountMenuView>}
        busy={busy}
        collapsed={sidebarCollapsed}
        timeZone={settings.timeZone}
        onOpenSettings={openSettings}
        onOpenConsole={openConsole}
        onCheckForUpdates={checkForUpdates}
        onSignOut={actions.signOut}
        openLink={bridges?.openWebLink}
        clipboard={typeof navigator !== "undefined" ? navigator.clipboard : undefined}
      />
    ),
    [accountKey, busy, sidebarCollapsed, settings.timeZone, openSettings, openConsole, checkForUpdates, actions, bridges],
  );
  const updateBanner = <UpdateBanner updates={bridges && isInsideShell() ? bridges.updates : undefined} />;

  if (!workspaceShown) {
    return (
      <SignInScreen
        snapshot={snapshot}
        busy={busy}
        error={error}
        quoteChoicesApplied={quoteChoicesApplied}
        signInRetry={signInRetry}
        updateBanner={updateBanner}
        actions={actions}
      />
    );
  }

  const consoleStopped = snapshot.stopped || !quoteChoicesApplied || busy;
  const agentBridge = bridges && isInsideShell() ? bridges.agent : undefined;
  const blockedReason = snapshot.stopped
    ? "STOP is active · Resume before previewing"
    : !quoteChoicesApplied
      ? "Loading quote choices"
      : busy
        ? "Operation pending"
        : null;
  const readyPreview = hasReadyPreview(agent?.workflow);
  const sheetIsStarted = !!snapshot.accountId && !!sheetStarted[snapshot.accountId];
  // The two chat panels share everything but their variant; the sheet chat opens the review.
  const chatProps = {
    visible: true,
    agent,
    tradable: stableTradable,
    controller: chatController,
    blockedReason,
    sidebarHost: !!chatListHost,
    sheetStarted: sheetIsStarted,
    sheetFocusRequest,
    sheetUpdateFailure: updateFailure,
    onOpenMarkets: openMarkets,
    onConnect: agentSetup ? openAgentSettings : undefined,
  };
  const sheetChat = <AgentChat variant="sheet" {...chatProps} onOpenReview={openReview} />;

  // While editing, the chat sits over the review.
  const reviewPage = review.open && review.frozen ? (
    <>
      {review.editing ? (
        <ReviewEditPanel
          chat={sheetChat}
          onCancel={stopEditing}
        />
      ) : null}
      <StrategyReviewPage
        key={review.session}
        snapshot={snapshot}
        agent={agent}
        frozen={review.frozen}
        tradable={tradable}
        riskStatus={riskModel.status}
        exchangeLabel={exchangeSummary(riskModel.exchange)}
        blockedReason={blockedReason}
        applyPlan={agentBridge?.applyPlan}
        onSnapshot={adoptAgent}
        onAllowAsset={allowAsset}
        onEditWithAgent={editWithAgent}
        onBack={closeReview}
      />
    </>
  ) : null;


  return (
    <TradableAssetsContext.Provider value={tradable}>
      <MarketsActionsContext.Provider value={marketsActions}>
      <main
        className={sidebarCollapsed ? "workspace is-collapsed" : "workspace"}
        aria-label="Trading workspace"
        data-density={settings.density}
        data-sidebar={sidebarCollapsed ? "collapsed" : "expanded"}
      >
        <WorkspaceSidebar
          collapsed={sidebarCollapsed}
          onToggleCollapsed={toggleSidebar}
          view={view}
          onNavigate={navigate}
          busy={busy}
          signedIn={accountVisible(snapshot)}
          onSignOut={actions.signOut}
          onOpenSettings={openGeneral}
          onOpenConsole={openConsole}
          onCheckForUpdates={checkForUpdates}
          chatListHostRef={setChatListHost}
          accountMenu={accountMenu}
        />
        {chatListHost
          ? createPortal(<ChatList agent={agent} controller={chatController} onOpenHome={openHome} />, chatListHost)
          : null}
        <div className="workspace-main">
          <AccountBar snapshot={snapshot} busy={busy} onStop={actions.stop} agentSummary={agentSummary} />
          <WorkspaceNotices
            snapshot={snapshot}
            error={error}
            updateBanner={updateBanner}
            agentNotices={agentNotices}
            noticeHostRef={setTakeNoticeHost}
            stopBanner={snapshot.stopped ? <StopBanner snapshot={snapshot} busy={busy} actions={actions} /> : null}
          />
          <MarketPricesStrip market={snapshot.market} />
          {view === "home" || view === "sheet" ? (
            <AssetAllowNotice
              accountId={snapshot.accountId}
              workflow={agent?.workflow}
              listed={stableTradable}
              busy={busy}
              onAllowAll={marketsActions.allowAll}
            />
          ) : null}
          <div className="view-host">
            {makingPage}
            {view === "making" ? null : <ViewPage
              view={view}
              snapshot={snapshot}
              agent={agent}
              sheetStarted={sheetIsStarted}
              riskModel={riskModel}
              onOpenSettings={setSettingsSection}
              sheetFocusRequest={sheetFocusRequest}
              homeChat={
                <AgentChat
                  variant="home"
                  {...chatProps}
                  onOpenStructureFlow={openStructureFlow}
                  onOpenMarketMaking={openMarketMaking}
                  structureFlowOpen={structureFlowOpen}
                />
              }
              sheetChat={sheetChat}
              sheetUpdateFailure={updateFailure}
              onOpenMarkets={openMarkets}
              onAllowAsset={allowAsset}
              onOpenLatestReview={openLatestReview}
              onOpenRiskSettings={openRiskSettings}
              review={reviewPage}
              onOpenReview={openReview}
              readyPreview={readyPreview}
              agentConsole={
                <AgentConsole
                  agent={agent}
                  stopped={consoleStopped}
                  liveSheetVersion={snapshot.market.liveSheet?.version}
                  timeZone={settings.timeZone}
                  runNow={agentBridge?.runNow}
                  getAgent={agentBridge?.getAgent}
                  onSnapshot={adoptAgent}
                />
              }
              openTrades={
                <OpenTrades
                  snapshot={snapshot}
                  expiryView={expiry.view}
                  serverTimeMs={expiry.serverTimeMs}
                  timeZone={settings.timeZone}
                />
              }
            />}
            <TakeWorkspace
              active={view === "home" && structureFlowOpen}
              bridge={bridges?.take && isInsideShell() && takeAccount ? bridges.take : undefined}
              accountId={takeAccount}
              inputs={takeInputs}
              noticeHost={takeNoticeHost}
              notificationsEnabled={settings.notifications.enabled}
              notifications={notifications}
              agentReady={agentConnected(agent)}
              onOpen={openStructureFlow}
              text={(takeAccount && takeTexts[takeAccount]) || ""}
              onText={setTakeText}
            />
          </div>
          <WorkspaceStatusBar
            snapshot={snapshot}
            agent={agent}
            tradable={tradable.map((asset) => asset.symbol)}
            timeZone={settings.timeZone}
            onOpenMarkets={openMarkets}
          />
        </div>
        <SettingsScreen
          section={settingsSection}
          onSection={setSettingsSection}
          onClose={() => setSettingsSection(null)}
          snapshot={snapshot}
          busy={busy}
          onSignOut={actions.signOut}
          openWebLink={bridges ? (url) => openWebLink(bridges.openWebLink, url) : undefined}
          notifications={notifications}
          updateStatus={updateStatus}
          onCheckForUpdates={checkForUpdates}
          preferences={preferences}
          onToggleAsset={toggleAsset}
          agentPanel={agentSetup ? <AgentSetupPanel controller={agentSetup} setupEnabled={setupEnabled} /> : undefined}
          marketsPanel={
            bridges?.markets && isInsideShell() ? (
              <AssetSettings
                shown={settingsSection === "Markets"}
                busy={busy}
                listed={stableTradable}
                bridges={bridges.markets}
                requests={marketsRequests}
                preferences={preferences}
                onToggleWatch={toggleWatch}
                onAgentSnapshot={adoptAgent}
                onOpenMarketMaking={openMarketMaking}
              />
            ) : undefined
          }
          makerRiskPanel={
            settingsSection === "Maker risk" ? (
              <MakerRiskSection
                accountId={accountVisible(snapshot) ? snapshot.accountId : null}
                signedIn={accountVisible(snapshot)}
                busy={busy}
                listed={stableTradable}
                exchangeRisk={{ controller: exchangeRiskController, state: exchangeRiskState }}
                loss={{ controller: lossController, state: lossState }}
                workflow={agent?.workflow}
                monitor={snapshot.market.makerRisk}
                agentBridge={agentBridge}
                onAgentSnapshot={adoptAgent}
              />
            ) : undefined
          }
        />
      </main>
      </MarketsActionsContext.Provider>
    </TradableAssetsContext.Provider>
  );
}
