// What the Make workspace hands to each of its tabs (Subscriptions, Inbox, Pricing policy): the
// held snapshot, the bridge, the one-at-a-time `run` wrapper, the busy flag and whether that tab
// is the one shown. The tabs are given to the workspace as slots and read this with `useMakeTab`.
import { createContext, useContext } from "react";
import type { MakeBridge } from "./MakeBridge";
import type { MakeServerClock } from "./serverClock";
import type { MakeSnapshot } from "./types";
import type { MakeTab } from "./workspaceModel";

/** How one `run` ended: dropped because another action ran, answered, or refused. */
export type MakeRunResult =
  | { status: "ignored" }
  | { status: "ok"; snapshot: MakeSnapshot }
  | { status: "failed"; error: unknown };

export interface MakeTabContextValue {
  snapshot: MakeSnapshot;
  bridge: MakeBridge;
  /**
   * Takes one action: dropped while another runs; the reply is held as the workspace's snapshot
   * when it is the newest, and a refusal shows its Make error text in the workspace, or the text
   * `errorText` gives it.
   */
  run(
    action: (bridge: MakeBridge, snapshot: MakeSnapshot) => Promise<MakeSnapshot>,
    errorText?: (error: unknown) => string,
  ): Promise<MakeRunResult>;
  busy: boolean;
  /** The workspace is shown, Make is available and this tab is selected. */
  active: boolean;
  /** The exchange's custom-market capability allows making. */
  available: boolean;
  /** The context reviews are bound to; a review made under another is void. */
  safetyContext: string;
  agentReady: boolean;
  /** A certified, signed-in agent program is selected, idle or not: describes can be asked of it. */
  agentConnected: boolean;
  /** The Make server clock; read it through `useServerTime` with the "exchange" check. */
  clock: MakeServerClock;
  openTab(tab: MakeTab): void;
  openAgentSettings?: () => void;
}

export const MakeTabContext = createContext<MakeTabContextValue | null>(null);

/** The workspace's view for the tab this component sits in; null outside the workspace. */
export function useMakeTab(): MakeTabContextValue | null {
  return useContext(MakeTabContext);
}

/** Lets the routed-requests board open the Inbox and bring the workspace into view. */
export interface MakeNavigation {
  openTab(tab: MakeTab): void;
  showWorkspace(): void;
}

export const MakeNavigationContext = createContext<MakeNavigation | null>(null);
