// The bridges of the page shell: the core's commands and events, the agent snapshot read, the
// update operations and web links. Screens take a bridge as an input; without one they show their
// unavailable state instead of calling.
import type { AppSnapshot, UpdateCheck } from "../model/snapshots";
import { nativeAgentBridge, type AgentBridge } from "./agent";
import { call, on } from "./commands";
import type { Unsubscribe } from "./native";
import { nativeRiskBridges, type RiskBridges } from "./risk";
import { nativeMarketsBridges, type MarketsBridges } from "../markets/bridge";
import { nativeTakeBridge } from "../take/bridge";
import type { TakeBridge } from "../take/types";

export interface CoreBridge {
  snapshot(): Promise<AppSnapshot>;
  signIn(): Promise<AppSnapshot>;
  cancelSignIn(): Promise<AppSnapshot>;
  signOut(): Promise<AppSnapshot>;
  stop(): Promise<AppSnapshot>;
  resume(): Promise<AppSnapshot>;
  reconnect(): Promise<AppSnapshot>;
  setQuoteAssets(assets: string[]): Promise<AppSnapshot>;
  subscribe(handler: (snapshot: AppSnapshot) => void): Promise<Unsubscribe>;
}

export interface UpdateBridge {
  availableUpdate(): Promise<string | null>;
  installUpdate(): Promise<null>;
  checkForUpdates(): Promise<UpdateCheck>;
  onUpdateAvailable(handler: (version: string | null) => void): Promise<Unsubscribe>;
}

export interface ShellBridges {
  core: CoreBridge;
  agent: AgentBridge;
  updates: UpdateBridge;
  openWebLink(url: string): Promise<null>;
  onOpenSettings(handler: () => void): Promise<Unsubscribe>;
  /** The maker's limits; screens without them show their unavailable state. */
  risk?: RiskBridges;
  /** The asset settings and the Make lane, for the Markets settings. */
  markets?: MarketsBridges;
  /** The Take lane's one command. */
  take?: TakeBridge;
}

export const nativeBridges: ShellBridges = {
  core: {
    snapshot: () => call("get_snapshot"),
    signIn: () => call("sign_in"),
    cancelSignIn: () => call("cancel_sign_in"),
    signOut: () => call("sign_out"),
    stop: () => call("stop"),
    resume: () => call("resume"),
    reconnect: () => call("reconnect"),
    setQuoteAssets: (assets) => call("set_quote_assets", { assets }),
    subscribe: (handler) => on("exchange-snapshot", handler),
  },
  agent: nativeAgentBridge,
  updates: {
    availableUpdate: () => call("available_update"),
    installUpdate: () => call("install_update"),
    checkForUpdates: () => call("check_for_updates"),
    onUpdateAvailable: (handler) => on("update-available", handler),
  },
  openWebLink: (url) => call("open_web_link", { url }),
  onOpenSettings: (handler) => on("open-settings", () => handler()),
  risk: nativeRiskBridges,
  markets: nativeMarketsBridges,
  take: nativeTakeBridge,
};

/** The exchange's account page, one of the links the desktop app may open. */
export const ACCOUNT_PAGE_URL = "https://veltrano.example/account";
