// An agent bridge of mock operations and small agent snapshots for the page's tests.
import { vi } from "vitest";
import type { AgentBridge } from "../bridge/agent";
import type { AgentSnapshot, DetectedCli } from "../model/snapshots";

export function cli(overrides: Partial<DetectedCli> = {}): DetectedCli {
  return {
    kind: "claude",
    found: true,
    signedIn: true,
    authStatus: "signedIn",
    authMethod: "subscription",
    testError: null,
    testReason: null,
    version: "2.1.322",
    message: "",
    ...overrides,
  };
}

export function agentSnapshot(overrides: Partial<AgentSnapshot> = {}): AgentSnapshot {
  return {
    configuredAgent: null,
    reconnectAgent: null,
    selected: null,
    needsAttention: null,
    testing: false,
    running: false,
    paused: false,
    backingOff: false,
    nextRunMinutes: null,
    lastResult: null,
    debugOutput: "",
    setup: null,
    clis: [cli(), cli({ kind: "codex", version: "codex-cli 0.164.0" })],
    cliCertification: [
      { kind: "claude", ready: true, reason: null },
      { kind: "codex", ready: true, reason: null },
    ],
    runs: [],
    workflow: null,
    ...overrides,
  };
}

/** Every agent operation as a mock; `getAgent` answers `agent()` unless told otherwise. */
export function fakeAgentBridge(agent: () => AgentSnapshot = () => ({})) {
  return {
    acknowledgeNotice: vi.fn(async (_accepted: boolean) => null),
    getAgent: vi.fn(async () => agent()),
    getConfiguration: vi.fn(async () => ({ agents: [], defaultAgent: null })),
    saveConfiguration: vi.fn(async () => agent()),
    setChatSelection: vi.fn(async () => agent()),
    configure: vi.fn(async (_kind: string | null, _assets: string[]) => null),
    refresh: vi.fn(async () => null),
    test: vi.fn(async (_kind: string, _automatic: boolean) => agent()),
    login: vi.fn(async (_kind: string) => agent()),
    openTerminal: vi.fn(async (_kind: string) => null),
    cancelSetup: vi.fn(async () => null),
    runNow: vi.fn(async () => null),
    sendChat: vi.fn(async () => agent()),
    previewPlan: vi.fn(async () => agent()),
    newChat: vi.fn(async () => agent()),
    renameChat: vi.fn(async () => agent()),
    switchChat: vi.fn(async () => agent()),
    closeChat: vi.fn(async () => agent()),
    applyPlan: vi.fn(async () => agent()),
    confirmSheetWithdrawal: vi.fn(async () => agent()),
    saveLimits: vi.fn(async () => agent()),
    resetWorkflow: vi.fn(async () => agent()),
  } satisfies AgentBridge;
}
