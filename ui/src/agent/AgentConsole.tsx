// The "console" view: the output of the agent's recent runs and "Run now".
import { memo, useLayoutEffect, useRef, useState } from "react";
import { consoleState, runDuration, runNowDisabled } from "../model/agent";
import type { AgentSnapshot, ConsoleRun } from "../model/snapshots";
import { rejectionText } from "../model/startup";
import { formatClockTime } from "../settings/clock";
import type { TimeZoneSetting } from "../settings/storage";

export const RUN_NOT_STARTED = "Could not start a run. Check the agent status and try again.";
export const RUN_REFRESH_FAILED = "Run requested. Agent status is temporarily unavailable.";

/** Within this many pixels of its end, the output block follows new text. */
const FOLLOW_SLACK_PX = 24;

export interface AgentConsoleProps {
  agent: AgentSnapshot | undefined;
  /** Stopped, before the quote choices are applied, or busy. */
  stopped: boolean;
  liveSheetVersion: number | null | undefined;
  timeZone: TimeZoneSetting;
  /** "run_agent_now" then "get_agent"; absent without the bridge. */
  runNow?: () => Promise<null>;
  getAgent?: () => Promise<AgentSnapshot>;
  onSnapshot(agent: AgentSnapshot): void;
}

function runLabel(run: ConsoleRun, latest: boolean): string {
  const outcome = run.outcome ?? "Running";
  return latest ? `Latest · ${run.trigger} · ${outcome}` : `Run ${run.id} · ${run.trigger} · ${outcome}`;
}

export const AgentConsole = memo(function AgentConsole(props: AgentConsoleProps) {
  const { agent, stopped, liveSheetVersion, timeZone, runNow, getAgent, onSnapshot } = props;
  const [chosenRun, setChosenRun] = useState<number | null>(null);
  const [requesting, setRequesting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);
  useLayoutEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const runs = agent?.runs ?? [];
  const latest = runs.at(-1);
  const others = runs.slice(0, -1).reverse();
  const selected = (chosenRun !== null ? runs.find((run) => run.id === chosenRun) : undefined) ?? latest;
  const disabled = runNowDisabled({ agent, stopped, requesting, bridge: !!runNow && !!getAgent });
  const mandateMissing = !!agent?.workflow && !agent.workflow.mandate;

  const start = async () => {
    if (disabled || !runNow || !getAgent) return;
    setRequesting(true);
    setError(null);
    try {
      await runNow();
    } catch (failure) {
      if (alive.current) {
        setError(rejectionText(failure, RUN_NOT_STARTED));
        setRequesting(false);
      }
      return;
    }
    try {
      const fresh = await getAgent();
      if (alive.current) onSnapshot(fresh);
    } catch {
      // The run was requested: only the status read failed.
      if (alive.current) setError(RUN_REFRESH_FAILED);
    } finally {
      if (alive.current) setRequesting(false);
    }
  };

  const duration = runDuration(selected?.durationMs);
  return (
    <section className="view-page agent-console" aria-label="Agent console">
      <header className="console-header">
        <h1>Agent console</h1>
        <span className="console-state">{consoleState(agent, stopped)}</span>
        {typeof liveSheetVersion === "number" ? (
          <span title="Latest exchange-confirmed sheet, independent of the selected run">Live sheet v{liveSheetVersion}</span>
        ) : null}
        <button type="button" disabled={disabled} onClick={() => void start()}>
          Run now
        </button>
      </header>
      {error ? <p role="alert">{error}</p> : null}
      <div className="console-run-bar">
        <label>
          Agent run{" "}
          <select
            value={selected && selected !== latest ? String(selected.id) : "latest"}
            onChange={(event) => setChosenRun(event.target.value === "latest" ? null : Number(event.target.value))}
          >
            <option value="latest">{latest ? runLabel(latest, true) : "No runs yet"}</option>
            {others.map((run) => (
              <option key={run.id} value={String(run.id)}>
                {runLabel(run, false)}
              </option>
            ))}
          </select>
        </label>
        {selected ? (
          <span>
            {formatClockTime(selected.startedAt, timeZone)}
            {duration ? ` · ${duration}` : ""}
          </span>
        ) : null}
        <span className="hint">Last 20 runs · local memory</span>
      </div>
      {mandateMissing ? <p className="hint">Preview and apply a plan to enable live runs.</p> : null}
      {selected ? (
        <RunOutput text={selected.text} />
      ) : (
        <div className="console-empty">
          <h2>Watch your agent work</h2>
          <p>
            Assistant text and local maker tool calls appear here. Run now uses your connected CLI and counts against its
            usage. Hidden reasoning is never shown.
          </p>
        </div>
      )}
    </section>
  );
});

/** The run's text; it follows new text while the reader is at (or near) its end. */
function RunOutput({ text }: { text: string }) {
  const block = useRef<HTMLPreElement>(null);
  const following = useRef(true);
  useLayoutEffect(() => {
    const element = block.current;
    if (element && following.current) element.scrollTop = element.scrollHeight;
  }, [text]);
  const onScroll = () => {
    const element = block.current;
    if (!element) return;
    following.current = element.scrollHeight - element.scrollTop - element.clientHeight <= FOLLOW_SLACK_PX;
  };
  return (
    <pre ref={block} className="console-output" aria-label="Agent run output" tabIndex={0} onScroll={onScroll}>
      {text}
    </pre>
  );
}
