// The agent setup screen drawn into Settings → "Agent", the agent summary beside STOP and the
// agent's notices. All three read the one `AgentSetupController`.
import { memo, useCallback, useId, useSyncExternalStore } from "react";
import {
  AGENT_TERMS_TEXT,
  CLI_KINDS,
  CLI_LABEL,
  INSTALL_COMMAND,
  INSTALL_DOCS_URL,
  LOGIN_COMMAND,
  SIGN_IN_SERVICE,
  agentSummary,
  certificationOf,
  connectedHeading,
  detectionLine,
  failedCheckText,
  programOf,
  statusWord,
} from "../model/agent";
import type { CliKind } from "../model/snapshots";
import { platformText } from "../platform/words";
import { shownStep, type AgentSetupController, type AgentSetupState } from "./AgentSetupController";

export const API_KEY_NOTE = platformText(
  "Anthropic and OpenAI recommend API keys for scheduled runs. Set ANTHROPIC_API_KEY or OPENAI_API_KEY in ~/.zprofile or ~/.zshenv, not ~/.zshrc, or use the CLI’s own setup: ",
);

/** A value of the controller's state; the component renders again only when the value changes. */
function useSetup<T>(controller: AgentSetupController, select: (state: AgentSetupState) => T): T {
  return useSyncExternalStore(controller.subscribe, () => select(controller.getState()));
}

const summaryText = (state: AgentSetupState) => agentSummary(state).text;
const summaryDot = (state: AgentSetupState) => agentSummary(state).dot;

export interface AgentSummaryProps {
  controller: AgentSetupController;
  onChoose(): void;
}

/** "Agent settings" in the account bar: a dot and one line, which is also the button's description
 * (its name alone would hide the agent's state from assistive technology). */
export const AgentSummary = memo(function AgentSummary({ controller, onChoose }: AgentSummaryProps) {
  const text = useSetup(controller, summaryText);
  const dot = useSetup(controller, summaryDot);
  const textId = useId();
  return (
    <button
      type="button"
      className="agent-summary-button"
      aria-label="Agent settings"
      aria-describedby={textId}
      title="Agent settings"
      onClick={onChoose}
    >
      <span className={`agent-dot agent-dot-${dot}`} aria-hidden="true" />
      <span id={textId}>{text}</span>
    </button>
  );
});

const attentionOf = (state: AgentSetupState) => state.agent?.needsAttention ?? null;
const errorOf = (state: AgentSetupState) => state.error;

/** The attention sentence and the setup error, among the workspace notices. */
export const AgentNotices = memo(function AgentNotices({ controller }: { controller: AgentSetupController }) {
  const attention = useSetup(controller, attentionOf);
  const error = useSetup(controller, errorOf);
  return (
    <>
      {attention ? <p className="notice agent-attention">{platformText(attention)}</p> : null}
      {error ? (
        <p className="notice error" role="alert">
          {platformText(error)}
        </p>
      ) : null}
    </>
  );
});

const wholeState = (state: AgentSetupState) => state;

export interface AgentSetupPanelProps {
  controller: AgentSetupController;
  /** Quote choices applied, catalog known, not busy. */
  setupEnabled: boolean;
}

/** The panel "Agent connection" in Settings → "Agent". */
export function AgentSetupPanel({ controller, setupEnabled }: AgentSetupPanelProps) {
  const state = useSetup(controller, wholeState);
  const step = shownStep(state);
  const { agent, operation } = state;
  const busy = operation !== null;
  const enabled = state.acknowledged && setupEnabled && !!agent && !busy && !agent.running;
  const connected = step === "connected";
  return (
    <section className="agent-setup" aria-label="Agent connection">
      <h3>{connected ? "Agent connected" : "Connect your agent"}</h3>
      <p>Use your installed Claude Code or Codex. Your CLI manages its own sign-in.</p>
      <button type="button" disabled={busy} onClick={() => void controller.checkAgain()}>
        Check again
      </button>
      {!state.acknowledged ? (
        <AgentTermsNotice controller={controller} />
      ) : step === "choose" ? (
        <ChooseStep state={state} controller={controller} enabled={enabled} />
      ) : step === "signin" ? (
        <SignInStep state={state} controller={controller} enabled={enabled} />
      ) : step === "test" ? (
        <TestStep state={state} controller={controller} enabled={enabled} />
      ) : (
        <ConnectedStep state={state} controller={controller} enabled={enabled} />
      )}
      {state.error ? <p className="error">{platformText(state.error)}</p> : null}
      {state.info ? <p role="status">{state.info}</p> : null}
      <details className="api-key-note">
        <summary>API-key setup for scheduled use</summary>
        <p>
          {API_KEY_NOTE}
          <code>claude setup-token</code> and <code>printenv OPENAI_API_KEY | codex login --with-api-key</code>. Run
          these yourself. The app never reads or stores CLI keys or tokens.
        </p>
      </details>
    </section>
  );
}

function AgentTermsNotice({ controller }: { controller: AgentSetupController }) {
  return (
    <div className="agent-terms">
      <p>{AGENT_TERMS_TEXT}</p>
      <label className="check">
        <input type="checkbox" checked={false} onChange={(event) => event.target.checked && controller.acknowledge()} />{" "}
        I acknowledge this notice and opt in to scheduled runs using my chosen sign-in.
      </label>
    </div>
  );
}

interface StepProps {
  state: AgentSetupState;
  controller: AgentSetupController;
  /** Buttons that act on a program may be used. */
  enabled: boolean;
}

function InstallCommand({ kind, controller }: { kind: CliKind; controller: AgentSetupController }) {
  return (
    <div className="agent-command">
      <code>{INSTALL_COMMAND[kind]}</code>
      <button type="button" onClick={() => void controller.copy(INSTALL_COMMAND[kind], "Install command")}>
        Copy install command for {CLI_LABEL[kind]}
      </button>
      <button type="button" onClick={() => void controller.openDocs(INSTALL_DOCS_URL[kind])}>
        {CLI_LABEL[kind]} install docs ↗
      </button>
    </div>
  );
}

function ChooseStep({ state, controller, enabled }: StepProps) {
  return (
    <>
      <p>
        Choose an agent. After sign-in, one short tool-free test checks scripted access and counts toward your CLI
        account’s usage.
      </p>
      {CLI_KINDS.map((kind) => {
        const cli = programOf(state.agent, kind);
        const reason = certificationOf(state.agent, kind)?.reason;
        return (
          <article key={kind} className="agent-card" aria-label={CLI_LABEL[kind]}>
            <h4>{CLI_LABEL[kind]}</h4>
            <p>{detectionLine(state.agent, kind)}</p>
            {reason ? <p className="error">{reason}</p> : null}
            <button type="button" disabled={!enabled} onClick={() => void controller.choose(kind)}>
              {cli?.signedIn ? "Connect " : "Set up "}
              {CLI_LABEL[kind]}
            </button>
            {cli?.found ? null : <InstallCommand kind={kind} controller={controller} />}
          </article>
        );
      })}
    </>
  );
}

function SignInStep({ state, controller, enabled }: StepProps) {
  const kind = state.chosen;
  if (!kind) return null;
  const cli = programOf(state.agent, kind);
  const signingIn = state.operation === "login";
  return (
    <>
      <p className="step-label">1 · {CLI_LABEL[kind]}</p>
      {cli?.found ? (
        <>
          <h4>Sign in to your subscription</h4>
          <p>
            {signingIn
              ? "Finish signing in in your browser. The CLI handles the browser callback."
              : platformText("Continue in your browser. If your CLI needs an interactive prompt, open Terminal instead.")}
          </p>
          <button type="button" disabled={!enabled} onClick={() => void controller.signIn()}>
            Sign in with {SIGN_IN_SERVICE[kind]}
          </button>
          <button type="button" disabled={!enabled} onClick={() => void controller.openTerminal()}>
            {platformText("Open Terminal")}
          </button>
          <div className="agent-command">
            <code>{LOGIN_COMMAND[kind]}</code>
            <button type="button" onClick={() => void controller.copy(LOGIN_COMMAND[kind], "Login command")}>
              Copy login command
            </button>
          </div>
          {cli.authStatus === "unknown" ? (
            <button type="button" disabled={!enabled} onClick={() => void controller.checkExisting()}>
              Check existing sign-in
            </button>
          ) : null}
        </>
      ) : (
        <>
          <h4>Install your agent</h4>
          <InstallCommand kind={kind} controller={controller} />
          <p>Install the CLI yourself. Detection checks every 3 seconds while this step is open.</p>
        </>
      )}
      {state.operation ? (
        <button type="button" onClick={() => void controller.cancel()}>
          Cancel agent setup
        </button>
      ) : (
        <button type="button" onClick={() => controller.backToAgents()}>
          Back to agents
        </button>
      )}
    </>
  );
}

function TestStep({ state, controller, enabled }: StepProps) {
  const kind = state.chosen ?? state.failedCheck?.kind ?? state.agent?.reconnectAgent ?? null;
  const running = state.operation === "test";
  const failed = state.failedCheck;
  const heading = running && state.automatic ? "Reconnecting agent…" : running ? "Testing your agent" : "Agent check";
  return (
    <>
      <p className="step-label">2 · Check scripted access</p>
      <h4>{heading}</h4>
      <ul className="agent-progress">
        <li>Starting {kind ?? ""}…</li>
        <li>
          {state.agent?.setup?.stage === "retrying" ? "CLI changed. Re-detecting and retrying once…" : "Asking for OK…"}
        </li>
        <li>{running ? "Waiting for completion" : "Done"}</li>
      </ul>
      <p className="hint">One word, no tools, up to 3 minutes. STOP cancels the test.</p>
      {failed ? (
        <p className="error" role="alert">
          {failedCheckText(failed.testError, failed.testReason)}
        </p>
      ) : null}
      {state.operation ? (
        <button type="button" onClick={() => void controller.cancel()}>
          Cancel agent setup
        </button>
      ) : (
        <>
          <button type="button" disabled={!enabled} onClick={() => void controller.retry()}>
            Retry test
          </button>
          <button type="button" onClick={() => controller.signInAgain()}>
            Sign in again
          </button>
        </>
      )}
    </>
  );
}

function ConnectedStep({ state, controller, enabled }: StepProps) {
  const kind = state.chosen ?? state.agent?.selected ?? null;
  const change = useCallback(() => void controller.disconnect(), [controller]);
  if (!kind) return null;
  const busy = state.operation !== null;
  const last = state.agent?.lastResult;
  return (
    <>
      <p className="step-label">3 · Connected</p>
      <h4>{connectedHeading(state.agent, kind)}</h4>
      <p>
        {statusWord(state.agent, state.operation)}
        {last ? ` · Last run: ${last}` : ""}
      </p>
      <button type="button" disabled={busy || !!state.agent?.running} onClick={change}>
        Change agent
      </button>
      <button type="button" disabled={busy} onClick={change}>
        Disconnect agent
      </button>
      <button type="button" disabled={!enabled} onClick={() => void controller.retry()}>
        Test again
      </button>
      <p className="hint">
        Disconnecting stops this app’s agent selection. It does not log out your CLI or pull the live sheet. STOP pulls
        the sheet.
      </p>
    </>
  );
}
