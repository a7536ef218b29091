// Every native command the page may send, with its argument object and its result, in the order
// of the native command table. `call` is the typed form of `invoke`; a test checks this map
// against the native table.
import type { MakeRequest, MakeSnapshot } from "../make/types";
import type {
  ApplyAssetSettingsRequest,
  AssetSettingsReview,
  AssetSettingsView,
  ExchangeRiskPolicy,
  ExchangeRiskView,
  MakerLossAction,
  MakerLossView,
  SavedAssetSettings,
  RiskPolicy,
  MakerRiskPolicy,
} from "../model/limits";
import type { AgentSnapshot, AppSnapshot, CliKind, HardLimits, Json, UpdateCheck } from "../model/snapshots";
import type { ClosePoint, PnlView, TerminalView } from "../terminal/views";
import type { TakeInput, TakeView } from "../take/types";
import { invoke, listen, type Unsubscribe } from "./native";

export type { CliKind };

/** The agent chosen for a chat: program, optional additional account, model and effort. */
export interface AgentSelection {
  kind: CliKind;
  accountId?: string | null;
  model: string;
  effort: string;
}

/** The saved agent configuration: at most two agents of distinct kinds and the default among them. */
export interface AgentConfiguration {
  agents: AgentSelection[];
  defaultAgent: CliKind | null;
}

type None = Record<string, never>;

/** A record of an area whose screens come later: passed through as JSON. */
type Opaque = Json;

export interface CommandMap {
  get_snapshot: { args: None; result: AppSnapshot };
  maker_terminal_view: { args: { accountId: string }; result: TerminalView };
  maker_loss_action: { args: { action: MakerLossAction }; result: MakerLossView };
  maker_pnl_view: { args: { accountId: string }; result: PnlView };
  get_recent_closes: { args: { asset: string; interval: "1m"; limit: number }; result: ClosePoint[] };
  set_quote_assets: { args: { assets: string[] }; result: AppSnapshot };
  sign_in: { args: None; result: AppSnapshot };
  cancel_sign_in: { args: None; result: AppSnapshot };
  sign_out: { args: None; result: AppSnapshot };
  stop: { args: None; result: AppSnapshot };
  resume: { args: None; result: AppSnapshot };
  reconnect: { args: None; result: AppSnapshot };
  get_agent: { args: None; result: AgentSnapshot };
  get_agent_configuration: { args: None; result: AgentConfiguration };
  save_agent_configuration: { args: { configuration: AgentConfiguration }; result: AgentSnapshot };
  set_agent_chat_selection: {
    args: { conversationId: number; selection: AgentSelection | null };
    result: AgentSnapshot;
  };
  add_agent_account: { args: { kind: CliKind; label: string }; result: AgentSnapshot };
  rename_agent_account: { args: { accountId: string; label: string }; result: AgentSnapshot };
  remove_agent_account: { args: { accountId: string; confirmed: boolean }; result: AgentSnapshot };
  refresh_agent_accounts: { args: None; result: AgentSnapshot };
  test_agent_account: { args: { accountId: string }; result: AgentSnapshot };
  open_agent_account_terminal: { args: { accountId: string }; result: null };
  configure_agent: { args: { kind: CliKind | null; assets: string[] }; result: null };
  acknowledge_agent_notice: { args: { accepted: boolean }; result: null };
  run_agent_now: { args: None; result: null };
  send_agent_chat: { args: { text: string }; result: AgentSnapshot };
  new_agent_chat: { args: None; result: AgentSnapshot };
  switch_agent_chat: { args: { conversationId: number }; result: AgentSnapshot };
  close_agent_chat: { args: { conversationId: number; confirmed: boolean }; result: AgentSnapshot };
  rename_agent_chat: { args: { conversationId: number; title: string }; result: AgentSnapshot };
  preview_agent_plan: { args: { text: string }; result: AgentSnapshot };
  apply_agent_plan: { args: { turnId: number }; result: AgentSnapshot };
  save_agent_limits: { args: { limits: HardLimits }; result: AgentSnapshot };
  get_exchange_maker_risk: { args: None; result: ExchangeRiskView };
  save_exchange_maker_risk: {
    args: { accountId: string; expectedPolicyVersion: number; policy?: ExchangeRiskPolicy | null };
    result: ExchangeRiskView;
  };
  save_maker_risk: { args: { policy: RiskPolicy; revision: number; accountId: string }; result: AgentSnapshot };
  recommend_maker_risk: { args: None; result: RiskPolicy };
  resume_maker_risk: { args: { accountId: string; revision: number }; result: null };
  reset_agent_workflow: { args: None; result: AgentSnapshot };
  refresh_agents: { args: None; result: null };
  test_agent: { args: { kind: CliKind; automatic?: boolean | null }; result: AgentSnapshot };
  login_agent: { args: { kind: CliKind }; result: AgentSnapshot };
  cancel_agent_setup: { args: None; result: null };
  open_agent_terminal: { args: { kind: CliKind }; result: null };
  install_update: { args: None; result: null };
  available_update: { args: None; result: string | null };
  check_for_updates: { args: None; result: UpdateCheck };
  open_web_link: { args: { url: string }; result: null };
  confirm_sheet_withdrawal: { args: { turnId: number; token: string }; result: AgentSnapshot };
  sheet_withdrawal_action: {
    args: { accountId: string; revision: number; action: Opaque };
    result: AppSnapshot;
  };
  take_action: { args: { input: TakeInput }; result: TakeView };
  make_action: { args: { request: MakeRequest }; result: MakeSnapshot };
  apply_asset_settings: { args: { request: ApplyAssetSettingsRequest }; result: AssetSettingsView };
  review_asset_settings: { args: { accountId: string; draft: SavedAssetSettings }; result: AssetSettingsReview };
  acknowledge_asset_migration: {
    args: { accountId: string; expectedRevision: number };
    result: SavedAssetSettings;
  };
  asset_settings_view: { args: None; result: AssetSettingsView };
}

export type CommandName = keyof CommandMap;
export type ArgsOf<K extends CommandName> = CommandMap[K]["args"];
export type ResultOf<K extends CommandName> = CommandMap[K]["result"];

/** How the native side decodes an argument. */
export type ArgKind = "text" | "u64" | "bool" | "textList" | "record";

export interface ArgSpec<A> {
  key: keyof A & string;
  kind: ArgKind;
  optional?: true;
}

type ArgTable = { readonly [K in CommandName]: readonly ArgSpec<ArgsOf<K>>[] };

/** Each command's arguments in the order the native side reads them. */
export const COMMAND_ARGS: ArgTable = {
  get_snapshot: [],
  maker_terminal_view: [{ key: "accountId", kind: "text" }],
  maker_loss_action: [{ key: "action", kind: "record" }],
  maker_pnl_view: [{ key: "accountId", kind: "text" }],
  get_recent_closes: [
    { key: "asset", kind: "text" },
    { key: "interval", kind: "record" },
    { key: "limit", kind: "u64" },
  ],
  set_quote_assets: [{ key: "assets", kind: "textList" }],
  sign_in: [],
  cancel_sign_in: [],
  sign_out: [],
  stop: [],
  resume: [],
  reconnect: [],
  get_agent: [],
  get_agent_configuration: [],
  save_agent_configuration: [{ key: "configuration", kind: "record" }],
  set_agent_chat_selection: [
    { key: "conversationId", kind: "u64" },
    { key: "selection", kind: "record" },
  ],
  add_agent_account: [
    { key: "kind", kind: "record" },
    { key: "label", kind: "text" },
  ],
  rename_agent_account: [
    { key: "accountId", kind: "text" },
    { key: "label", kind: "text" },
  ],
  remove_agent_account: [
    { key: "accountId", kind: "text" },
    { key: "confirmed", kind: "bool" },
  ],
  refresh_agent_accounts: [],
  test_agent_account: [{ key: "accountId", kind: "text" }],
  open_agent_account_terminal: [{ key: "accountId", kind: "text" }],
  configure_agent: [
    { key: "kind", kind: "record", optional: true },
    { key: "assets", kind: "textList" },
  ],
  acknowledge_agent_notice: [{ key: "accepted", kind: "bool" }],
  run_agent_now: [],
  send_agent_chat: [{ key: "text", kind: "text" }],
  new_agent_chat: [],
  switch_agent_chat: [{ key: "conversationId", kind: "u64" }],
  close_agent_chat: [
    { key: "conversationId", kind: "u64" },
    { key: "confirmed", kind: "bool" },
  ],
  rename_agent_chat: [
    { key: "conversationId", kind: "u64" },
    { key: "title", kind: "text" },
  ],
  preview_agent_plan: [{ key: "text", kind: "text" }],
  apply_agent_plan: [{ key: "turnId", kind: "u64" }],
  save_agent_limits: [{ key: "limits", kind: "record" }],
  get_exchange_maker_risk: [],
  save_exchange_maker_risk: [
    { key: "accountId", kind: "text" },
    { key: "expectedPolicyVersion", kind: "u64" },
    { key: "policy", kind: "record", optional: true },
  ],
  save_maker_risk: [
    { key: "policy", kind: "record" },
    { key: "revision", kind: "u64" },
    { key: "accountId", kind: "text" },
  ],
  recommend_maker_risk: [],
  resume_maker_risk: [
    { key: "accountId", kind: "text" },
    { key: "revision", kind: "u64" },
  ],
  reset_agent_workflow: [],
  refresh_agents: [],
  test_agent: [
    { key: "kind", kind: "record" },
    { key: "automatic", kind: "bool", optional: true },
  ],
  login_agent: [{ key: "kind", kind: "record" }],
  cancel_agent_setup: [],
  open_agent_terminal: [{ key: "kind", kind: "record" }],
  install_update: [],
  available_update: [],
  check_for_updates: [],
  open_web_link: [{ key: "url", kind: "text" }],
  confirm_sheet_withdrawal: [
    { key: "turnId", kind: "u64" },
    { key: "token", kind: "text" },
  ],
  sheet_withdrawal_action: [
    { key: "accountId", kind: "text" },
    { key: "revision", kind: "u64" },
    { key: "action", kind: "record" },
  ],
  take_action: [{ key: "input", kind: "record" }],
  make_action: [{ key: "request", kind: "record" }],
  apply_asset_settings: [{ key: "request", kind: "record" }],
  review_asset_settings: [
    { key: "accountId", kind: "text" },
    { key: "draft", kind: "record" },
  ],
  acknowledge_asset_migration: [
    { key: "accountId", kind: "text" },
    { key: "expectedRevision", kind: "u64" },
  ],
  asset_settings_view: [],
};

/** The command names in table order. */
export const COMMAND_NAMES = Object.keys(COMMAND_ARGS) as CommandName[];

/** `invoke` with the command's own argument and result types. */
export function call<K extends CommandName>(
  command: K,
  ...args: ArgsOf<K> extends None ? [] : [ArgsOf<K>]
): Promise<ResultOf<K>> {
  return invoke<ResultOf<K>>(command, (args[0] ?? {}) as Record<string, unknown>);
}

/** Every native event with its payload. */
export interface EventMap {
  "exchange-snapshot": AppSnapshot;
  "make-snapshot": MakeSnapshot;
  "update-available": string | null;
  "open-settings": null;
}

export type EventName = keyof EventMap;

/** `listen` with the event's own payload type. */
export function on<E extends EventName>(
  event: E,
  handler: (payload: EventMap[E]) => void,
): Promise<Unsubscribe> {
  return listen<EventMap[E]>(event, handler);
}

// ---- The agent workflow's turns, as the chats and the strategy review read them ---------------

// The chat turns' records live with the chat model.
export type { ChatTurn, PreviewAsset, TurnPreview, TurnState } from "../model/chat";
