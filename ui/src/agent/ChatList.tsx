// The open chats in the sidebar: a row per chat with its age, a "+" for a new chat and an options
// menu to rename or close a chat.
import { memo, useEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import {
  CHAT_LIMIT,
  TITLE_LIMIT,
  activeConversationId,
  codePoints,
  conversationsOf,
  cutToCodePoints,
  relativeAge,
  workflowReadable,
  type ConversationInfo,
} from "../model/chat";
import type { AgentSnapshot } from "../model/snapshots";
import type { ChatController } from "./ChatController";

const AGE_PERIOD_MS = 60_000;

/** The current time, renewed every minute while mounted. */
function useMinuteClock(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), AGE_PERIOD_MS);
    return () => clearInterval(timer);
  }, []);
  return now;
}

export interface ChatListProps {
  agent: AgentSnapshot | undefined;
  controller: ChatController;
  /** Shows the home view (choosing the active chat). */
  onOpenHome(): void;
}

export const ChatList = memo(function ChatList({ agent, controller, onOpenHome }: ChatListProps) {
  const state = useSyncExternalStore(controller.subscribe, controller.snapshot);
  const now = useMinuteClock();
  const workflow = agent?.workflow;
  const chats = conversationsOf(workflow);
  const active = activeConversationId(workflow);
  const [menuFor, setMenuFor] = useState<number | null>(null);
  const [renaming, setRenaming] = useState<ConversationInfo | null>(null);
  // Chats stay readable during a run: only a confirmation, an unreadable workflow or no bridge stop a switch.
  const canSwitch = !!controller.bridge && !state.pending && !state.confirm && workflowReadable(workflow);
  const newDisabled =
    state.pending || !!state.confirm || !workflowReadable(workflow) || chats.length >= CHAT_LIMIT || !controller.bridge;

  const choose = (chat: ConversationInfo) => {
    if (chat.id === active) onOpenHome();
    else void controller.switchChat(chat.id);
  };

  return (
    <section className="chat-list" aria-label="Chats">
      <div className="chat-list-header">
        <h2>Chats</h2>
        <button type="button" aria-label="New chat" title="New chat" disabled={newDisabled} onClick={() => void controller.newChat()}>
          +
        </button>
      </div>
      <ul>
        {chats.map((chat) => (
          <li key={chat.id} className={chat.id === active ? "chat-row is-active" : "chat-row"}>
            <button
              type="button"
              className="chat-row-tab"
              title={chat.title}
              aria-current={chat.id === active ? "true" : undefined}
              disabled={state.pending || (chat.id !== active && !canSwitch)}
              onClick={() => choose(chat)}
            >
              <span className="chat-row-title">{chat.title}</span>
              <span className="chat-row-age">{chat.running ? "Running" : relativeAge(chat, now)}</span>
            </button>
            <ChatOptions
              chat={chat}
              open={menuFor === chat.id}
              onOpenChange={(open) => setMenuFor(open ? chat.id : null)}
              onRename={() => setRenaming(chat)}
              onClose={() => void controller.closeChat(chat)}
              disabled={state.pending || !!state.confirm || !controller.bridge}
            />
          </li>
        ))}
      </ul>
      {renaming ? <RenameDialog chat={renaming} controller={controller} onDone={() => setRenaming(null)} /> : null}
    </section>
  );
});

function ChatOptions({
  chat,
  open,
  onOpenChange,
  onRename,
  onClose,
  disabled,
}: {
  chat: ConversationInfo;
  open: boolean;
  onOpenChange(open: boolean): void;
  onRename(): void;
  onClose(): void;
  disabled: boolean;
}) {
  const buttonRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);

  // A press outside the menu closes it.
  useEffect(() => {
    if (!open) return;
    const onPointer = (event: PointerEvent) => {
      const target = event.target as Node;
      if (!menuRef.current?.contains(target) && !buttonRef.current?.contains(target)) onOpenChange(false);
    };
    document.addEventListener("pointerdown", onPointer);
    menuRef.current?.querySelector<HTMLButtonElement>("button:not(:disabled)")?.focus();
    return () => document.removeEventListener("pointerdown", onPointer);
  }, [open, onOpenChange]);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const items = [...(menuRef.current?.querySelectorAll<HTMLButtonElement>("button:not(:disabled)") ?? [])];
    const index = items.indexOf(document.activeElement as HTMLButtonElement);
    const move = (to: number) => {
      event.preventDefault();
      items[(to + items.length) % items.length]?.focus();
    };
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      onOpenChange(false);
      buttonRef.current?.focus();
    } else if (event.key === "ArrowDown") move(index + 1);
    else if (event.key === "ArrowUp") move(index - 1);
    else if (event.key === "Home") move(0);
    else if (event.key === "End") move(items.length - 1);
  };

  const pick = (action: () => void) => () => {
    onOpenChange(false);
    action();
  };

  return (
    <>
      <button
        ref={buttonRef}
        type="button"
        className="chat-row-options"
        aria-label={`Chat options ${chat.title}`}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => onOpenChange(!open)}
      >
        ···
      </button>
      {open ? (
        <div ref={menuRef} role="menu" aria-label={`Chat actions ${chat.title}`} className="chat-row-menu" onKeyDown={onKeyDown}>
          <button type="button" role="menuitem" disabled={disabled} onClick={pick(onRename)}>
            Rename chat
          </button>
          <button type="button" role="menuitem" disabled={disabled} onClick={pick(onClose)}>
            Close chat
          </button>
        </div>
      ) : null}
    </>
  );
}

function RenameDialog({ chat, controller, onDone }: { chat: ConversationInfo; controller: ChatController; onDone(): void }) {
  const [title, setTitle] = useState(chat.title);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const fieldRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    fieldRef.current?.focus();
    fieldRef.current?.select();
  }, []);

  const save = () => {
    if (saving || !title.trim()) return;
    setSaving(true);
    setError(null);
    controller.rename(chat.id, title).then(onDone, (failure: unknown) => {
      setSaving(false);
      setError(String(failure));
    });
  };

  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-label="Rename chat"
      className="rename-dialog"
      onKeyDown={(event) => {
        if (event.key === "Escape") {
          event.preventDefault();
          onDone();
        }
      }}
    >
      <h3>Rename chat</h3>
      <form
        onSubmit={(event) => {
          event.preventDefault();
          save();
        }}
      >
        <label>
          Chat title
          <input ref={fieldRef} value={title} onChange={(event) => setTitle(cutToCodePoints(event.target.value, TITLE_LIMIT))} />
        </label>
        <p className="hint">{codePoints(title)} / 48 characters</p>
        {error ? <p role="alert">{error}</p> : null}
        <button type="button" onClick={onDone}>
          Cancel
        </button>
        <button type="submit" disabled={saving || !title.trim()}>
          Save title
        </button>
      </form>
    </div>
  );
}
