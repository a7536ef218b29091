// What the agent setup screen, the agent summary and the console read from the agent snapshot:
// program labels, readiness, the status word and the texts built from them.
import type { AgentSnapshot, CliCertification, CliKind, DetectedCli } from "./snapshots";

export const CLI_KINDS: readonly CliKind[] = ["claude", "codex"];

export const CLI_LABEL: Record<CliKind, string> = { claude: "Claude Code", codex: "Codex" };
/** The account service the browser sign-in names. */
export const SIGN_IN_SERVICE: Record<CliKind, string> = { claude: "Claude", codex: "ChatGPT" };
export const LOGIN_COMMAND: Record<CliKind, string> = { claude: "claude auth login --claudeai", codex: "codex login" };
/** Each vendor's published one-line install; shown for the user to copy, never run by the app. */
export const INSTALL_COMMAND: Record<CliKind, string> = {
  claude: "curl -fsSL https://claude.ai/install.sh | bash",
  codex: "npm install -g @openai/codex",
};
/** The vendors' setup pages, two of the web links the desktop app may open. */
export const INSTALL_DOCS_URL: Record<CliKind, string> = {
  claude: "https://docs.anthropic.com/docs/en/setup",
  codex: "https://developers.openai.com/codex/cli/",
};

export const TEST_ERROR_LABEL: Record<string, string> = {
  authentication: "Authentication",
  usageLimit: "Usage limit",
  timeout: "Timeout",
  configuration: "Configuration",
  process: "Process",
  unexpectedOutput: "Unexpected output",
  cancelled: "Cancelled",
};

export const AGENT_TERMS_TEXT =
  "Scheduled AI runs use your own Claude Code or Codex sign-in and count against that account's usage limits. Anthropic and OpenAI recommend API keys for scripted or scheduled use. Subscription plans (Claude Pro/Max, ChatGPT Plus/Pro) are meant for ordinary individual use and may hit 5-hour or weekly limits. You are responsible for following each provider's terms and usage policies. Suggested parameters are not financial advice.";

export function isCliKind(value: unknown): value is CliKind {
  return value === "claude" || value === "codex";
}

/** The first detected program of a kind. */
export function programOf(agent: AgentSnapshot | undefined, kind: CliKind | null | undefined): DetectedCli | undefined {
  if (!kind) return undefined;
  return agent?.clis?.find((cli) => cli.kind === kind);
}

export function certificationOf(
  agent: AgentSnapshot | undefined,
  kind: CliKind | null | undefined,
): CliCertification | undefined {
  if (!kind) return undefined;
  return agent?.cliCertification?.find((entry) => entry.kind === kind);
}

/** Not explicitly refused by its certification. */
export function notRefused(agent: AgentSnapshot | undefined, kind: CliKind | null | undefined): boolean {
  return certificationOf(agent, kind)?.ready !== false;
}

/**
 * Signed in enough to test: found, not signed out or rejected, and signed in or with a known
 * sign-in method.
 */
export function signedInEnough(cli: DetectedCli | undefined): boolean {
  if (!cli?.found) return false;
  if (cli.authStatus === "signedOut" || cli.authStatus === "rejected") return false;
  return cli.signedIn || cli.authMethod !== "unknown";
}

/** The selected program is signed in, certified and needs nothing of the user. */
export function connectedAs(agent: AgentSnapshot | undefined, kind: CliKind): boolean {
  return (
    agent?.selected === kind &&
    !!programOf(agent, kind)?.signedIn &&
    notRefused(agent, kind) &&
    !agent.needsAttention
  );
}

/** A text cut to its first `limit` characters (code points, so no pair is split). */
export function cut(text: string, limit: number): string {
  const points = [...text];
  return points.length <= limit ? text : points.slice(0, limit).join("");
}

export const FAILED_CHECK_LIMIT = 140;

/** A failed check as its error's label, ": " and its reason cut to 140 characters. */
export function failedCheckText(testError: string, reason: string | null | undefined): string {
  const label = TEST_ERROR_LABEL[testError] ?? TEST_ERROR_LABEL.configuration;
  return `${label}: ${cut(reason || "The CLI did not complete the check.", FAILED_CHECK_LIMIT)}`;
}

/** The operation the setup screen runs: a check, a browser sign-in or a deselection. */
export type SetupOperation = "test" | "login" | "deselect";

/** The one word (or phrase) for the agent's state, in the summary and the connected step. */
export function statusWord(agent: AgentSnapshot | undefined, operation: SetupOperation | null): string {
  if (operation === "login") return "signing in";
  if (operation === "test" || agent?.testing) return "testing";
  if (agent?.needsAttention) return "needs attention";
  if (agent?.paused) return "paused";
  if (agent?.running) return "running";
  if (agent?.backingOff) return "backing off";
  if (typeof agent?.nextRunMinutes === "number") return `next run in ${agent.nextRunMinutes} min`;
  if (agent?.selected) return "ready";
  return "not connected";
}

export type SummaryDot = "attention" | "paused" | "ready" | "none";

export interface AgentSummaryState {
  text: string;
  dot: SummaryDot;
}

export interface SummaryInputs {
  agent: AgentSnapshot | undefined;
  acknowledged: boolean;
  operation: SetupOperation | null;
  automatic: boolean;
  /** The automatic reconnect was tried (or given up) in this page's life. */
  reconnectTried: boolean;
}

/** The agent summary beside STOP: its dot and its text. */
export function agentSummary({ agent, acknowledged, operation, automatic, reconnectTried }: SummaryInputs): AgentSummaryState {
  const dot: SummaryDot = agent?.needsAttention
    ? "attention"
    : agent?.paused
      ? "paused"
      : agent?.selected
        ? "ready"
        : "none";
  const configured = agent?.configuredAgent;
  if ((operation === "test" && automatic) || (acknowledged && !!agent?.reconnectAgent && !reconnectTried && !agent.selected)) {
    return { text: "Reconnecting agent…", dot };
  }
  if (!agent || (isCliKind(configured) && !agent.selected && !programOf(agent, configured))) {
    return { text: "Checking agent…", dot };
  }
  if (acknowledged && isCliKind(agent.selected)) {
    return { text: `${CLI_LABEL[agent.selected]} · ${statusWord(agent, operation)}`, dot };
  }
  return { text: "Agent not connected", dot };
}

/** The detection line of a program's card on the "choose" step. */
export function detectionLine(agent: AgentSnapshot | undefined, kind: CliKind): string {
  const cli = programOf(agent, kind);
  if (!cli?.found) return "Not installed";
  if (cli.signedIn) {
    const ready = notRefused(agent, kind) ? "Ready" : "Compatibility check required";
    return `${ready} · ${cli.version}`;
  }
  const version = cli.version || "(version unavailable)";
  return `Installed ${version} · ${cli.authStatus === "signedOut" ? "not signed in" : "sign-in not verified"}`;
}

/** The sign-in kind shown in the connected step's heading. */
export function signInKind(cli: DetectedCli | undefined): string {
  if (cli?.authMethod === "apiKey") return "API key";
  if (cli?.authMethod === "subscription") return "subscription";
  return "CLI sign-in";
}

/** The connected step's heading: label, version, sign-in kind and " · ready". */
export function connectedHeading(agent: AgentSnapshot | undefined, kind: CliKind): string {
  const cli = programOf(agent, kind);
  const version = (cli?.version ?? "").replace(/^codex-cli /, "");
  return `${CLI_LABEL[kind]}${version ? ` ${version}` : ""} · ${signInKind(cli)} · ready`;
}

// ---- The console ------------------------------------------------------------------------------

/** The console header's state. */
export function consoleState(agent: AgentSnapshot | undefined, stopped: boolean): string {
  if (stopped || agent?.paused) return "Paused";
  if (agent?.running) return "Running";
  if (agent?.selected) return "Ready";
  return "Not connected";
}

export interface RunNowInputs {
  agent: AgentSnapshot | undefined;
  /** Stopped, before quote choices are applied, or busy. */
  stopped: boolean;
  requesting: boolean;
  bridge: boolean;
}

/** Whether "Run now" is disabled. */
export function runNowDisabled({ agent, stopped, requesting, bridge }: RunNowInputs): boolean {
  if (stopped || requesting || !bridge || !agent?.selected) return true;
  if (agent.running || agent.testing || agent.paused || agent.needsAttention) return true;
  const workflow = agent.workflow;
  return !!workflow && !workflow.mandate;
}

/** A console run's duration in seconds with one decimal. */
export function runDuration(ms: number | null | undefined): string | null {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms < 0) return null;
  return `${(ms / 1000).toFixed(1)} s`;
}
