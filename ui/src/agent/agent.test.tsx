import { act, Profiler } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  AGENT_TERMS_TEXT,
  agentSummary,
  detectionLine,
  failedCheckText,
  runNowDisabled,
  type SummaryInputs,
} from "../model/agent";
import type { AgentSnapshot } from "../model/snapshots";
import { AGENT_TERMS_KEY } from "../settings/storage";
import { agentSnapshot, cli, fakeAgentBridge } from "../test/agentFixtures";
import { testRoot } from "../test/dom";
import { AgentConsole, RUN_NOT_STARTED, RUN_REFRESH_FAILED } from "./AgentConsole";
import { AgentSetupPanel, AgentSummary } from "./AgentSetup";
import { AgentSetupController } from "./AgentSetupController";

const dom = testRoot();

const buttons = () => [...dom.host.querySelectorAll("button")];
const button = (name: string) => buttons().find((candidate) => candidate.textContent === name);

function acknowledge() {
  localStorage.setItem(AGENT_TERMS_KEY, JSON.stringify({ version: "L-2/v1", text: AGENT_TERMS_TEXT }));
}

afterEach(() => {
  localStorage.clear();
  vi.useRealTimers();
});

describe("texts of the agent setup", () => {
  const ready = agentSnapshot({ selected: "claude" });
  const summary = (inputs: Partial<SummaryInputs>) =>
    agentSummary({ agent: ready, acknowledged: true, operation: null, automatic: false, reconnectTried: true, ...inputs });

  it.each<[string, Partial<SummaryInputs>, string, string]>([
    ["before the first snapshot", { agent: undefined }, "Checking agent…", "none"],
    ["a configured program not detected yet", { agent: agentSnapshot({ configuredAgent: "codex", clis: [] }) }, "Checking agent…", "none"],
    ["a pending reconnect", { agent: agentSnapshot({ reconnectAgent: "claude" }), reconnectTried: false }, "Reconnecting agent…", "none"],
    ["the automatic check", { operation: "test", automatic: true }, "Reconnecting agent…", "ready"],
    ["a selected program", {}, "Claude Code · ready", "ready"],
    ["a check the user started", { operation: "test" }, "Claude Code · testing", "ready"],
    ["a browser sign-in", { operation: "login" }, "Claude Code · signing in", "ready"],
    ["a scheduled run ahead", { agent: { ...ready, nextRunMinutes: 3 } }, "Claude Code · next run in 3 min", "ready"],
    ["a paused agent", { agent: { ...ready, paused: true, running: true } }, "Claude Code · paused", "paused"],
    ["an agent needing attention", { agent: { ...ready, needsAttention: "Check sign-in", paused: true } }, "Claude Code · needs attention", "attention"],
    ["the notice not acknowledged", { acknowledged: false }, "Agent not connected", "ready"],
    ["no program selected", { agent: agentSnapshot() }, "Agent not connected", "none"],
  ])("the summary with %s reads %s", (_, inputs, text, dot) => {
    expect(summary(inputs)).toEqual({ text, dot });
  });

  it.each<[string, AgentSnapshot, string]>([
    ["not found", agentSnapshot({ clis: [cli({ found: false, signedIn: false, authStatus: "missing" })] }), "Not installed"],
    ["signed in", agentSnapshot(), "Ready · 2.1.322"],
    [
      "signed in, not certified",
      agentSnapshot({ cliCertification: [{ kind: "claude", ready: false, reason: "Update Claude Code" }] }),
      "Compatibility check required · 2.1.322",
    ],
    [
      "signed out, no version",
      agentSnapshot({ clis: [cli({ signedIn: false, authStatus: "signedOut", version: "" })] }),
      "Installed (version unavailable) · not signed in",
    ],
    [
      "sign-in unknown",
      agentSnapshot({ clis: [cli({ signedIn: false, authStatus: "unknown", authMethod: "unknown", version: "2.1.400" })] }),
      "Installed 2.1.400 · sign-in not verified",
    ],
  ])("a program %s is detected as %s", (_, agent, line) => {
    expect(detectionLine(agent, "claude")).toBe(line);
  });

  it.each([
    ["timeout", "r".repeat(300), `Timeout: ${"r".repeat(140)}`],
    ["usageLimit", "Limit reached", "Usage limit: Limit reached"],
    ["configuration", null, "Configuration: The CLI did not complete the check."],
    // 140 characters outside the basic plane are 140, and no pair is split.
    ["process", "😀".repeat(150), `Process: ${"😀".repeat(140)}`],
  ])("a failed check of category %s reads its label and at most 140 characters of its reason", (error, reason, text) => {
    expect(failedCheckText(error, reason)).toBe(text);
  });
});

describe("AgentSetupPanel", () => {
  function mount(agent: AgentSnapshot, setupEnabled = true) {
    const bridge = fakeAgentBridge(() => agent);
    const controller = new AgentSetupController({ bridge, onSnapshot: vi.fn(), onFreshConnection: vi.fn() });
    controller.setInputs({ assets: ["BTCUSDT"], setupEnabled, sectionVisible: true });
    dom.render(<AgentSetupPanel controller={controller} setupEnabled={setupEnabled} />);
    return { bridge, controller };
  }

  it("asks for the acknowledgment again and offers no setup button until it is given", async () => {
    localStorage.setItem(AGENT_TERMS_KEY, JSON.stringify({ version: "L-1/v1", text: AGENT_TERMS_TEXT }));
    const { controller } = mount(agentSnapshot());
    controller.start();
    await act(async () => {});
    expect(dom.host.textContent).toContain(AGENT_TERMS_TEXT);
    expect(button("Connect Claude Code")).toBeUndefined();

    const box = dom.host.querySelector<HTMLInputElement>("input[type=checkbox]")!;
    act(() => box.click());
    expect(button("Connect Claude Code")?.disabled).toBe(false);
    expect(button("Connect Codex")?.disabled).toBe(false);
    controller.stop();
  });

  it("shows a failed check's reason cut to 140 characters", async () => {
    acknowledge();
    const reason = "x".repeat(300);
    const { bridge, controller } = mount(agentSnapshot());
    bridge.test.mockResolvedValue(
      agentSnapshot({ clis: [cli({ signedIn: false, authStatus: "unknown", testError: "timeout", testReason: reason })] }),
    );
    controller.start();
    await act(async () => {});
    await act(() => controller.choose("claude"));
    expect(dom.host.querySelector("[role=alert]")?.textContent).toBe(`Timeout: ${"x".repeat(140)}`);
    expect(button("Retry test")).toBeDefined();
    controller.stop();
  });

  it("keeps the API-key note for zsh and bash", () => {
    mount(agentSnapshot());
    const note = dom.host.querySelector(".api-key-note")?.textContent ?? "";
    expect(note).toContain("~/.zprofile or ~/.zshenv, not ~/.zshrc (zsh), or in ~/.bash_profile or ~/.profile, not ~/.bashrc (bash)");
    expect(note).toContain("claude setup-token");
    expect(note).toContain("The app never reads or stores CLI keys or tokens.");
  });
});

describe("the agent summary's renders", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it("an agent poll equal to the held snapshot commits nothing; a changed one commits", async () => {
    acknowledge();
    let agent = agentSnapshot({ selected: "claude", runs: [{ id: 1, trigger: "manual", startedAt: 1, text: "a\n" }] });
    const bridge = fakeAgentBridge(() => structuredClone(agent));
    const controller = new AgentSetupController({ bridge, onSnapshot: vi.fn(), onFreshConnection: vi.fn() });
    controller.setInputs({ assets: ["BTCUSDT"], setupEnabled: true, sectionVisible: false });
    const commits = vi.fn();
    dom.render(
      <Profiler id="agent-summary" onRender={commits}>
        <AgentSummary controller={controller} onChoose={() => {}} />
      </Profiler>,
    );
    controller.start();
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(dom.host.textContent).toBe("Claude Code · ready");
    const settled = commits.mock.calls.length;

    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(bridge.getAgent).toHaveBeenCalledTimes(6);
    expect(commits).toHaveBeenCalledTimes(settled);

    agent = { ...agent, running: true };
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    expect(dom.host.textContent).toBe("Claude Code · running");
    expect(commits).toHaveBeenCalledTimes(settled + 1);
    controller.stop();
  });
});

describe("AgentConsole", () => {
  const withMandate = agentSnapshot({ selected: "claude", workflow: { mandate: { version: 1, text: "Quote BTC" } } });

  it.each<[string, AgentSnapshot | undefined, Partial<{ stopped: boolean; requesting: boolean; bridge: boolean }>, boolean]>([
    ["a selected program and a mandate", withMandate, {}, false],
    ["a workflow without a mandate", { ...withMandate, workflow: { mandate: null } }, {}, true],
    ["no workflow at all", { ...withMandate, workflow: null }, {}, false],
    ["no program selected", { ...withMandate, selected: null }, {}, true],
    ["stopped", withMandate, { stopped: true }, true],
    ["a run in progress", { ...withMandate, running: true }, {}, true],
    ["a check in progress", { ...withMandate, testing: true }, {}, true],
    ["a paused agent", { ...withMandate, paused: true }, {}, true],
    ["an agent needing attention", { ...withMandate, needsAttention: "Check sign-in" }, {}, true],
    ["a request already sent", withMandate, { requesting: true }, true],
    ["no bridge", withMandate, { bridge: false }, true],
    ["no snapshot", undefined, {}, true],
  ])("Run now with %s: disabled %s", (_, agent, inputs, disabled) => {
    expect(runNowDisabled({ agent, stopped: false, requesting: false, bridge: true, ...inputs })).toBe(disabled);
  });

  function mount(agent: AgentSnapshot, bridge = fakeAgentBridge(() => agent)) {
    const onSnapshot = vi.fn();
    dom.render(
      <AgentConsole
        agent={agent}
        stopped={false}
        liveSheetVersion={7}
        timeZone="utc"
        runNow={bridge.runNow}
        getAgent={bridge.getAgent}
        onSnapshot={onSnapshot}
      />,
    );
    return { bridge, onSnapshot };
  }

  it("without a mandate says how to enable live runs and keeps Run now disabled", () => {
    mount({ ...withMandate, workflow: { mandate: null } });
    expect(dom.host.textContent).toContain("Preview and apply a plan to enable live runs.");
    expect(button("Run now")?.disabled).toBe(true);
    expect(dom.host.textContent).toContain("Watch your agent work");
  });

  it("lists the latest run first and shows the chosen run's output", () => {
    const runs = [
      { id: 4, trigger: "schedule", startedAt: Date.UTC(2026, 0, 2, 9, 30, 0), durationMs: 12_340, outcome: "ok", text: "first\n" },
      { id: 5, trigger: "manual", startedAt: Date.UTC(2026, 0, 2, 9, 40, 0), durationMs: null, outcome: null, text: "second\n" },
    ];
    mount({ ...withMandate, runs });
    const options = [...dom.host.querySelectorAll("option")].map((option) => option.textContent);
    expect(options).toEqual(["Latest · manual · Running", "Run 4 · schedule · ok"]);
    expect(dom.host.querySelector("[aria-label='Agent run output']")?.textContent).toBe("second\n");
    expect(dom.host.textContent).toContain("Live sheet v7");

    const select = dom.host.querySelector("select")!;
    act(() => {
      select.value = "4";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(dom.host.querySelector("[aria-label='Agent run output']")?.textContent).toBe("first\n");
    expect(dom.host.textContent).toContain("09:30:00 UTC · 12.3 s");
  });

  it.each([
    ["a refusal in words", "refusal", "An agent run is already active", 0],
    ["a failed start", "run", RUN_NOT_STARTED, 0],
    ["a failed refresh after the start", "refresh", RUN_REFRESH_FAILED, 0],
    ["a started run", null, null, 1],
  ])("Run now with %s", async (_, failing, sentence, snapshots) => {
    const bridge = fakeAgentBridge(() => withMandate);
    if (failing === "refusal") bridge.runNow.mockRejectedValue("An agent run is already active");
    if (failing === "run") bridge.runNow.mockRejectedValue(new Error("transport"));
    if (failing === "refresh") bridge.getAgent.mockRejectedValue(new Error("transport"));
    const { onSnapshot } = mount(withMandate, bridge);
    await act(async () => button("Run now")!.click());
    expect(bridge.runNow).toHaveBeenCalledOnce();
    expect(dom.host.querySelector("[role=alert]")?.textContent ?? null).toBe(sentence);
    expect(onSnapshot).toHaveBeenCalledTimes(snapshots);
  });
});
