// Small chats, turns and previews for the chat screens' tests.
import type { ChatTurn, ConversationInfo, PreviewAsset } from "../model/chat";
import type { AgentSnapshot, WorkflowSnapshot } from "../model/snapshots";
import { agentSnapshot } from "./agentFixtures";

export function previewAsset(symbol: string, overrides: Partial<PreviewAsset> = {}): PreviewAsset {
  return { symbol, size: 5, edge: 0.02, vol: [0.5, 0.52, 0.55, 0.6, 0.62, 0.65], ...overrides };
}

export function turn(overrides: Partial<ChatTurn> = {}): ChatTurn {
  return {
    id: 1,
    conversationId: 1,
    kind: "preview",
    state: "ready",
    user: "Quote BTC",
    plan: "Quote BTC small.",
    planTruncated: false,
    mandateText: null,
    withdrawalProposal: null,
    preview: { assets: [previewAsset("BTCUSDT")], reason: "Small BTC sheet" },
    previewStale: false,
    appliedVersion: null,
    outcome: null,
    ...overrides,
  };
}

export function chat(id: number, overrides: Partial<ConversationInfo> = {}): ConversationInfo {
  return { id, title: `Chat ${id}`, running: false, hasUnappliedPreview: false, createdAt: 0, updatedAt: 0, ...overrides };
}

export function workflow(overrides: Partial<WorkflowSnapshot> = {}): WorkflowSnapshot {
  return {
    needsInitialLimits: false,
    limits: { allowedAssets: ["BTCUSDT", "ETHUSDT"], allowedAssetMode: "selected", maxSizes: { BTCUSDT: 10, ETHUSDT: 10 } },
    revision: 3,
    error: null,
    conversationId: 1,
    conversations: [chat(1)],
    turns: [],
    runningConversationId: null,
    mandate: null,
    mandateVersions: [],
    messages: [],
    withdrawnByYou: [],
    ...overrides,
  };
}

/** A connected agent (Claude Code selected) with a workflow. */
export function connectedAgent(flow: Partial<WorkflowSnapshot> = {}, overrides: Partial<AgentSnapshot> = {}): AgentSnapshot {
  return agentSnapshot({ selected: "claude", workflow: workflow(flow), ...overrides });
}
