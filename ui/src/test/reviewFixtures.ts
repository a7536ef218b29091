// One account with a ready BTC preview of 1,000 contracts under a saved maximum of 1,000, a live
// BTC price and a connected agent: every go-live check passes. Each test changes one thing.
import type { ChatTurn, PreviewAsset } from "../bridge/commands";
import type { AgentSnapshot, AppSnapshot } from "../model/snapshots";
import type { RiskStatus } from "../risk/riskModel";
import { agentSnapshot } from "./agentFixtures";
import { liveSnapshot, liveWorkflow } from "./riskFixtures";

export const TURN_ID = 7;

export function btcRow(overrides: Partial<PreviewAsset> = {}): PreviewAsset {
  return { symbol: "BTCUSDT", size: 1_000, edge: 0.02, vol: [0.5, 0.52, 0.55, 0.6, 0.65, 0.7], ...overrides };
}

export function readyTurn(overrides: Partial<ChatTurn> = {}): ChatTurn {
  return {
    id: TURN_ID,
    conversationId: 1,
    kind: "preview",
    state: "ready",
    user: "Focus on BTC.",
    plan: "Quote BTC on all six horizons.",
    planTruncated: false,
    mandateText: "Quote BTC within my limits.",
    withdrawalProposal: null,
    preview: { assets: [btcRow()], reason: "Realised volatility is calm, so a tight edge covers fees." },
    previewStale: false,
    appliedVersion: null,
    outcome: null,
    ...overrides,
  };
}

/** The application snapshot: BTC live at 65,000.50 with no sheet of its own yet. */
export function reviewSnapshot(): AppSnapshot {
  const snapshot = liveSnapshot();
  snapshot.market.prices = [{ symbol: "BTCUSDT", price: "65000.5" }];
  snapshot.market.sheets = [];
  return snapshot;
}

export function reviewAgent(turn: ChatTurn = readyTurn()): AgentSnapshot {
  const workflow = liveWorkflow();
  return agentSnapshot({
    selected: "claude",
    workflow: {
      ...workflow,
      conversationId: 1,
      limits: { ...workflow.limits, maxSizes: { BTCUSDT: 1_000, ETHUSDT: 3 } },
      mandate: null,
      withdrawnByYou: [],
      turns: [turn],
    },
  });
}

export const LIVE_STATUS: RiskStatus = { state: "ready", label: "Live", reason: null, canGoLive: true };
