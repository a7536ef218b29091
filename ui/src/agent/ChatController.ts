// The chats' page-side state, shared by the chat panels and the chat list: one operation at a time,
// the chat awaiting close confirmation, the chat error and the unsent text of each chat. Every
// operation is an agent command whose result, a fresh agent snapshot, goes to the shell.
import type { AgentBridge } from "../bridge/agent";
import { CONFIRM_CLOSE_PREFIX, conversationsOf, type ConversationInfo } from "../model/chat";
import type { AgentSnapshot } from "../model/snapshots";
import { rejectionText } from "../model/startup";

export const CHAT_FAILURES = {
  send: "Could not send your message. Check your agent, then try again.",
  preview: "Could not preview a plan. Check your limits and try again.",
  apply: "Could not apply this plan. Preview again after checking your limits.",
  newChat: "Could not start a new chat.",
  switchChat: "Could not switch chats.",
  closeChat: "Could not close this chat.",
  rename: "Could not rename this chat. Use 1–48 characters and try again.",
  reset: "Could not reset saved settings. Check local storage access and try again.",
} as const;

/** The chat whose closing waits for the user's confirmation. */
export interface CloseConfirmation {
  id: number;
  title: string;
  running: boolean;
}

export interface ChatState {
  pending: boolean;
  confirm: CloseConfirmation | null;
  error: string | null;
  resetting: boolean;
  resetError: string | null;
  /** Unsent text per panel and chat id ("home:3"). */
  drafts: Readonly<Record<string, string>>;
}

export type ChatBridge = Pick<
  AgentBridge,
  | "getAgent"
  | "sendChat"
  | "previewPlan"
  | "applyPlan"
  | "newChat"
  | "switchChat"
  | "closeChat"
  | "renameChat"
  | "resetWorkflow"
  | "confirmSheetWithdrawal"
>;

export interface ChatControllerOptions {
  bridge: ChatBridge | undefined;
  onSnapshot(agent: AgentSnapshot): void;
  /** Shows the home view (before a new chat, a switch or a close runs). */
  openHome(): void;
}

export function draftKey(variant: string, chatId: number): string {
  return `${variant}:${chatId}`;
}

export class ChatController {
  private state: ChatState = { pending: false, confirm: null, error: null, resetting: false, resetError: null, drafts: {} };
  private readonly listeners = new Set<() => void>();
  /** The last focus request of the shell that a sheet chat acted on. */
  focusHandled = 0;

  constructor(private readonly options: ChatControllerOptions) {}

  get bridge(): ChatBridge | undefined {
    return this.options.bridge;
  }

  readonly subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  readonly snapshot = (): ChatState => this.state;

  private set(change: Partial<ChatState>) {
    this.state = { ...this.state, ...change };
    for (const listener of this.listeners) listener();
  }

  setDraft(key: string, text: string) {
    if ((this.state.drafts[key] ?? "") === text) return;
    this.set({ drafts: { ...this.state.drafts, [key]: text } });
  }

  private dropDrafts(chatId: number) {
    const drafts = Object.fromEntries(Object.entries(this.state.drafts).filter(([key]) => !key.endsWith(`:${chatId}`)));
    this.set({ drafts });
  }

  /**
   * Runs one operation: a second one while it runs is ignored. Success hands the snapshot to the
   * shell; a failure shows the rejection sentence or the fallback. Resolves whether it succeeded.
   */
  private async run(
    operation: (bridge: ChatBridge) => Promise<AgentSnapshot>,
    fallback: string,
  ): Promise<boolean> {
    const bridge = this.options.bridge;
    if (!bridge || this.state.pending) return false;
    this.set({ pending: true, error: null });
    try {
      this.options.onSnapshot(await operation(bridge));
      this.set({ pending: false });
      return true;
    } catch (failure) {
      this.set({ pending: false, error: rejectionText(failure, fallback) });
      return false;
    }
  }

  /** Sends the text as a chat message; the text is cleared once the turn started. */
  async send(key: string, text: string): Promise<boolean> {
    const sent = await this.run((bridge) => bridge.sendChat(text), CHAT_FAILURES.send);
    if (sent) this.setDraft(key, "");
    return sent;
  }

  async preview(key: string, text: string): Promise<boolean> {
    const sent = await this.run((bridge) => bridge.previewPlan(text), CHAT_FAILURES.preview);
    if (sent) this.setDraft(key, "");
    return sent;
  }

  apply(turnId: number): Promise<boolean> {
    return this.run((bridge) => bridge.applyPlan(turnId), CHAT_FAILURES.apply);
  }

  newChat(): Promise<boolean> {
    if (!this.options.bridge || this.state.pending) return Promise.resolve(false);
    this.options.openHome();
    return this.run((bridge) => bridge.newChat(), CHAT_FAILURES.newChat);
  }

  switchChat(conversationId: number): Promise<boolean> {
    if (!this.options.bridge || this.state.pending) return Promise.resolve(false);
    this.options.openHome();
    return this.run((bridge) => bridge.switchChat(conversationId), CHAT_FAILURES.switchChat);
  }

  /**
   * Closes a chat: one that runs or holds an unapplied preview asks for confirmation first. A
   * refusal asking for confirmation reads the agent again and opens the confirmation for it.
   */
  async closeChat(chat: ConversationInfo): Promise<void> {
    const bridge = this.options.bridge;
    if (!bridge || this.state.pending || this.state.confirm) return;
    this.options.openHome();
    if (chat.running || chat.hasUnappliedPreview) {
      this.set({ confirm: { id: chat.id, title: chat.title, running: chat.running }, error: null });
      return;
    }
    this.set({ pending: true, error: null });
    try {
      this.options.onSnapshot(await bridge.closeChat(chat.id, false));
      this.dropDrafts(chat.id);
      this.set({ pending: false });
    } catch (failure) {
      if (typeof failure === "string" && failure.startsWith(CONFIRM_CLOSE_PREFIX)) {
        this.set({ pending: false, confirm: await this.refreshedConfirmation(bridge, chat) });
        return;
      }
      this.set({ pending: false, error: rejectionText(failure, CHAT_FAILURES.closeChat) });
    }
  }

  /** The confirmation for a chat from a fresh read; an unlisted chat or a failed read counts as a preview. */
  private async refreshedConfirmation(bridge: ChatBridge, chat: ConversationInfo): Promise<CloseConfirmation> {
    try {
      const agent = await bridge.getAgent();
      this.options.onSnapshot(agent);
      const listed = conversationsOf(agent.workflow).find((entry) => entry.id === chat.id);
      if (listed) return { id: listed.id, title: listed.title, running: listed.running };
    } catch {
      // The refresh is silent: the confirmation opens as for an unapplied preview.
    }
    return { id: chat.id, title: chat.title, running: false };
  }

  keepChat() {
    if (this.state.confirm) this.set({ confirm: null });
  }

  async confirmClose(): Promise<void> {
    const confirm = this.state.confirm;
    const bridge = this.options.bridge;
    if (!confirm || !bridge || this.state.pending) return;
    this.set({ pending: true, error: null });
    try {
      this.options.onSnapshot(await bridge.closeChat(confirm.id, true));
      this.dropDrafts(confirm.id);
      this.set({ pending: false, confirm: null });
    } catch (failure) {
      this.set({ pending: false, confirm: null, error: rejectionText(failure, CHAT_FAILURES.closeChat) });
    }
  }

  /** Renames a chat; rejects with the sentence to show in the rename dialog. */
  async rename(conversationId: number, title: string): Promise<void> {
    const bridge = this.options.bridge;
    if (!bridge) throw CHAT_FAILURES.rename;
    if (this.state.pending) return;
    this.set({ pending: true, error: null });
    try {
      this.options.onSnapshot(await bridge.renameChat(conversationId, title));
      this.set({ pending: false });
    } catch (failure) {
      this.set({ pending: false });
      throw rejectionText(failure, CHAT_FAILURES.rename);
    }
  }

  async reset(): Promise<void> {
    const bridge = this.options.bridge;
    if (!bridge || this.state.resetting) return;
    this.set({ resetting: true, resetError: null, error: null });
    try {
      this.options.onSnapshot(await bridge.resetWorkflow());
      this.set({ resetting: false });
    } catch (failure) {
      this.set({ resetting: false, resetError: rejectionText(failure, CHAT_FAILURES.reset) });
    }
  }

  /** Hands a snapshot from elsewhere in the chat (the withdrawal card) to the shell. */
  adopt(agent: AgentSnapshot) {
    this.options.onSnapshot(agent);
  }
}
