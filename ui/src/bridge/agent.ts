// The agent area's bridge: one operation per agent command. The setup screen, the console and the
// chats call these; "get_agent" and the commands that change the agent answer with the whole agent
// snapshot, the others with nothing (the caller reads "get_agent" after them).
import type { RiskPolicy } from "../model/limits";
import type { AgentSnapshot, CliKind, HardLimits } from "../model/snapshots";
import { call, type AgentConfiguration, type AgentSelection } from "./commands";

export interface AgentBridge {
  acknowledgeNotice(accepted: boolean): Promise<null>;
  getAgent(): Promise<AgentSnapshot>;
  getConfiguration(): Promise<AgentConfiguration>;
  saveConfiguration(configuration: AgentConfiguration): Promise<AgentSnapshot>;
  setChatSelection(conversationId: number, selection: AgentSelection | null): Promise<AgentSnapshot>;
  configure(kind: CliKind | null, assets: string[]): Promise<null>;
  refresh(): Promise<null>;
  test(kind: CliKind, automatic: boolean): Promise<AgentSnapshot>;
  login(kind: CliKind): Promise<AgentSnapshot>;
  openTerminal(kind: CliKind): Promise<null>;
  cancelSetup(): Promise<null>;
  runNow(): Promise<null>;
  sendChat(text: string): Promise<AgentSnapshot>;
  previewPlan(text: string): Promise<AgentSnapshot>;
  newChat(): Promise<AgentSnapshot>;
  renameChat(conversationId: number, title: string): Promise<AgentSnapshot>;
  switchChat(conversationId: number): Promise<AgentSnapshot>;
  closeChat(conversationId: number, confirmed: boolean): Promise<AgentSnapshot>;
  applyPlan(turnId: number): Promise<AgentSnapshot>;
  confirmSheetWithdrawal(turnId: number, token: string): Promise<AgentSnapshot>;
  saveLimits(limits: HardLimits): Promise<AgentSnapshot>;
  resetWorkflow(): Promise<AgentSnapshot>;
  /** The app's maker risk monitor settings; absent where the screen has nothing to call. */
  recommendMakerRisk?(): Promise<RiskPolicy>;
  saveMakerRisk?(policy: RiskPolicy, revision: number, accountId: string): Promise<AgentSnapshot>;
  resumeMakerRisk?(accountId: string, revision: number): Promise<null>;
}

export const nativeAgentBridge: AgentBridge = {
  acknowledgeNotice: (accepted) => call("acknowledge_agent_notice", { accepted }),
  getAgent: () => call("get_agent"),
  getConfiguration: () => call("get_agent_configuration"),
  saveConfiguration: (configuration) => call("save_agent_configuration", { configuration }),
  setChatSelection: (conversationId, selection) => call("set_agent_chat_selection", { conversationId, selection }),
  configure: (kind, assets) => call("configure_agent", { kind, assets }),
  refresh: () => call("refresh_agents"),
  // Only an automatic reconnect carries the flag; a check the user asked for sends the kind alone.
  test: (kind, automatic) => call("test_agent", automatic ? { kind, automatic: true } : { kind }),
  login: (kind) => call("login_agent", { kind }),
  openTerminal: (kind) => call("open_agent_terminal", { kind }),
  cancelSetup: () => call("cancel_agent_setup"),
  runNow: () => call("run_agent_now"),
  sendChat: (text) => call("send_agent_chat", { text }),
  previewPlan: (text) => call("preview_agent_plan", { text }),
  newChat: () => call("new_agent_chat"),
  renameChat: (conversationId, title) => call("rename_agent_chat", { conversationId, title }),
  switchChat: (conversationId) => call("switch_agent_chat", { conversationId }),
  closeChat: (conversationId, confirmed) => call("close_agent_chat", { conversationId, confirmed }),
  applyPlan: (turnId) => call("apply_agent_plan", { turnId }),
  confirmSheetWithdrawal: (turnId, token) => call("confirm_sheet_withdrawal", { turnId, token }),
  saveLimits: (limits) => call("save_agent_limits", { limits }),
  resetWorkflow: () => call("reset_agent_workflow"),
  recommendMakerRisk: () => call("recommend_maker_risk"),
  saveMakerRisk: (policy, revision, accountId) => call("save_maker_risk", { policy, revision, accountId }),
  resumeMakerRisk: (accountId, revision) => call("resume_maker_risk", { accountId, revision }),
};
