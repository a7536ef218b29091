import { memo, type ReactNode } from "react";
import type { AgentSnapshot, AppSnapshot } from "../model/snapshots";
import { RiskLimitsCard, type RiskSettingsSection } from "../risk/RiskLimitsCard";
import type { RiskModel } from "../risk/riskModel";
import type { OpenReview } from "../review/reviewState";
import type { SheetUpdateFailure } from "../model/chat";
import { SheetsScreen } from "../sheets/SheetsScreen";

export type View = "home" | "sheet" | "making" | "console" | "activity";

const NAVIGATION: readonly (readonly [View, string, ReactNode])[] = [
  [
    "activity",
    "Open trades",
    <path key="a" d="M3 12h4l3-8 4 16 3-8h4" />,
  ],
  [
    "making",
    "Market making",
    <path key="m" d="M4 20V10m6 10V4m6 16v-7m4 7H2" />,
  ],
  [
    "sheet",
    "Sheets",
    <path key="s" d="M5 3h10l4 4v14H5zM9 11h6m-6 4h6" />,
  ],
];

function LineIcon({ children }: { children: ReactNode }) {
  return (
    <svg className="line-icon" width={18} height={18} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      {children}
    </svg>
  );
}

export interface WorkspaceSidebarProps {
  collapsed: boolean;
  onToggleCollapsed(): void;
  view: View;
  onNavigate(view: View): void;
  busy: boolean;
  signedIn: boolean;
  onSignOut(): void;
  onOpenSettings(): void;
  onOpenConsole(): void;
  onCheckForUpdates(): void;
  /** Receives the element into which the chat list is drawn. */
  chatListHostRef?: (element: HTMLDivElement | null) => void;
  /** The account menu row (identity, balance, web pages, settings, updates, sign-out). */
  accountMenu?: ReactNode;
}

/** Drawn again only when one of its props changes, never for a snapshot alone. */
export const WorkspaceSidebar = memo(function WorkspaceSidebar(props: WorkspaceSidebarProps) {
  return (
    <aside className="workspace-sidebar" aria-label="Sidebar">
      <div className="sidebar-header" data-drag-region>
        <button
          type="button"
          className="icon-button"
          aria-label={props.collapsed ? "Expand sidebar" : "Collapse sidebar"}
          title={props.collapsed ? "Expand sidebar" : "Collapse sidebar"}
          onClick={props.onToggleCollapsed}
        >
          <LineIcon>
            <path d="M4 5h16M4 12h16M4 19h16" />
          </LineIcon>
        </button>
        <span className="sidebar-brand">Veltrano</span>
      </div>
      <nav className="sidebar-nav" aria-label="Workspace">
        {NAVIGATION.map(([target, label, icon]) => (
          <button
            key={target}
            type="button"
            aria-current={props.view === target ? "page" : undefined}
            aria-label={label}
            title={props.collapsed ? label : undefined}
            onClick={() => props.onNavigate(target)}
          >
            <LineIcon>{icon}</LineIcon>
            <span className="nav-label">{label}</span>
          </button>
        ))}
      </nav>
      <div className="chat-list-host" ref={props.chatListHostRef} />
      {props.accountMenu}
    </aside>
  );
});

export interface WorkspaceNoticesProps {
  snapshot: AppSnapshot;
  error: string | null;
  updateBanner: ReactNode;
  stopBanner: ReactNode;
  /** The agent's attention sentence and setup error. */
  agentNotices?: ReactNode;
  /** Receives the element into which the Take quote notices are drawn. */
  noticeHostRef?: (element: HTMLDivElement | null) => void;
}

export function WorkspaceNotices({ snapshot, error, updateBanner, stopBanner, agentNotices, noticeHostRef }: WorkspaceNoticesProps) {
  const shownError = error ?? snapshot.startupError;
  return (
    <section className="workspace-notices" aria-label="Workspace notices">
      {updateBanner}
      {stopBanner}
      {snapshot.market.notice ? <p className="notice">{snapshot.market.notice}</p> : null}
      {shownError ? (
        <p className="notice error" role="alert">
          {shownError}
        </p>
      ) : null}
      {agentNotices}
      {noticeHostRef ? <div className="take-notice-host" ref={noticeHostRef} /> : null}
    </section>
  );
}

/** Whether the exchange lets this account make custom requests now. */
export function makeAllowed(snapshot: AppSnapshot): boolean {
  return snapshot.market.custom?.capability?.make_allowed === true;
}

export function ViewPage({
  view,
  snapshot,
  agent,
  sheetStarted,
  riskModel,
  onOpenSettings,
  agentConsole,
  homeChat,
  sheetChat,
  review,
  readyPreview = false,
  openTrades,
  sheetUpdateFailure = null,
  onOpenMarkets,
  onAllowAsset,
  onOpenLatestReview,
  onOpenRiskSettings,
}: {
  /** The shell draws the Market making page itself. */
  view: Exclude<View, "making">;
  snapshot: AppSnapshot;
  agent: AgentSnapshot | undefined;
  /** A sheet of this account was shown at some point of this page's life. */
  sheetStarted: boolean;
  riskModel: RiskModel;
  onOpenSettings(section: RiskSettingsSection): void;
  /** Each press asks the sheet chat to focus its primary action. */
  sheetFocusRequest?: number;
  agentConsole: ReactNode;
  /** The chat of the home view. */
  homeChat: ReactNode;
  /** The sheet chat, shown before a sheet was started. */
  sheetChat: ReactNode;
  /** The strategy review, while it is open. */
  review?: ReactNode;
  /** Opens the review of a turn: the sheet chat's "Review plan". */
  onOpenReview?: OpenReview;
  /** A preview that may go live exists: the sheets screen shows before any sheet was started. */
  readyPreview?: boolean;
  /** The "Open trades" page, built by the shell with what it reads beyond the snapshot. */
  openTrades: ReactNode;
  /** The first sheet update the exchange rejected; the sheets screen shows its notice. */
  sheetUpdateFailure?: SheetUpdateFailure | null;
  onOpenMarkets?(): void;
  /** Opens the Markets settings for one asset. */
  onAllowAsset?(asset: string): void;
  /** The sheets screen's review button: the review of the newest preview. */
  onOpenLatestReview?(): void;
  onOpenRiskSettings?(): void;
}) {
  switch (view) {
    case "sheet":
      if (review) return review;
      if (sheetStarted || readyPreview) {
        return (
          <section className="view-page sheets-layout" aria-label="Sheets">
            <div className="sheets-main">
              <SheetsScreen
                snapshot={snapshot}
                agent={agent}
                shown
                riskStatus={riskModel.status}
                sheetUpdateFailure={sheetUpdateFailure}
                onOpenReview={onOpenLatestReview}
                onAllowAsset={onAllowAsset}
                onOpenMarkets={onOpenMarkets}
                onOpenRiskSettings={onOpenRiskSettings}
              />
            </div>
            <RiskLimitsCard model={riskModel} onOpenSettings={onOpenSettings} />
          </section>
        );
      }
      return (
        <section className="view-page" aria-label="Sheets">
          <h1>Sheets</h1>
          <p>
            A sheet holds your agent’s prices for each asset and time period; takers can trade against them, and STOP
            withdraws the offers.
          </p>
          {sheetChat}
        </section>
      );
    case "console":
      return agentConsole;
    case "activity":
      return openTrades;
    case "home":
      return (
        <section className="view-page" aria-label="Chat">
          <h1>Chat</h1>
          {homeChat}
        </section>
      );
  }
}


