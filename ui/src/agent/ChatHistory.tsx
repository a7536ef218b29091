// The saved mandate, its versions and the saved conversation of a chat, built only while open.
import { memo, useState } from "react";
import { codePoints, countFormat, type ChatMessage, type Mandate } from "../model/chat";
import { AgentMarkdown } from "./AgentMarkdown";

export interface ChatHistoryProps {
  mandate: { version?: number; text?: string } | null | undefined;
  versions: readonly Mandate[];
  messages: readonly ChatMessage[];
}

export const ChatHistory = memo(function ChatHistory({ mandate, versions, messages }: ChatHistoryProps) {
  const [open, setOpen] = useState(false);
  if (!mandate && versions.length === 0 && messages.length === 0) return null;
  const newestFirst = [...versions].sort((a, b) => b.version - a.version);
  return (
    <details className="chat-history" open={open} onToggle={(event) => setOpen(event.currentTarget.open)}>
      <summary>History &amp; versions</summary>
      {open ? (
        <>
          {mandate ? (
            <section>
              <h4>Standing mandate</h4>
              <p className="hint">
                v{mandate.version} · {countFormat.format(codePoints(mandate.text ?? ""))} / 2,000 characters
              </p>
              <p className="mandate-text">{mandate.text}</p>
            </section>
          ) : null}
          {versions.length > 0 ? (
            <section>
              <h4>Saved mandate versions</h4>
              <p className="hint">{versions.length} / 50</p>
              {newestFirst.map((version) => (
                <div key={version.version} className="mandate-version">
                  <h5>Version {version.version}</h5>
                  <p className="mandate-text">{version.text}</p>
                </div>
              ))}
            </section>
          ) : null}
          {messages.length > 0 ? (
            <section>
              <h4>Saved conversation</h4>
              <p className="hint">{messages.length} / 200 messages</p>
              <p className="hint">Saved messages are read-only. Preview a plan again before applying it.</p>
              {messages.map((message, index) => (
                <div key={`${message.turnId}:${message.role}:${index}`} className="saved-message">
                  <h5>{message.role === "user" ? "You" : "Agent"}</h5>
                  {message.role === "user" ? <p className="user-text">{message.text}</p> : <AgentMarkdown text={message.text} />}
                  {message.truncated ? <p className="hint">Reply shortened</p> : null}
                </div>
              ))}
            </section>
          ) : null}
        </>
      ) : null}
    </details>
  );
});

export const WORKFLOW_RESET_NOTE =
  "Reset clears saved plans and conversation, allows no assets and leaves no active mandate. Choose limits again, then preview and apply a new plan.";

export function WorkflowStoreNotice({
  error,
  resetting,
  resetError,
  onReset,
}: {
  error: string;
  resetting: boolean;
  resetError: string | null;
  onReset?: () => void;
}) {
  return (
    <section className="notice error workflow-store-notice" role="alert">
      <p>{error}</p>
      <p>{WORKFLOW_RESET_NOTE}</p>
      <button type="button" disabled={resetting || !onReset} onClick={onReset}>
        {resetting ? "Resetting…" : "Reset saved agent settings"}
      </button>
      {resetError ? <p>{resetError}</p> : null}
    </section>
  );
}
