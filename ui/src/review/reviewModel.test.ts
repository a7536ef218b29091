import { describe, expect, it } from "vitest";
import type { ChatTurn } from "../bridge/commands";
import { CURVE_REQUIRED } from "../model/fairValue";
import type { AgentSnapshot, AppSnapshot, WorkflowSnapshot } from "../model/snapshots";
import { CATALOG } from "../test/fixtures";
import { LIVE_STATUS, TURN_ID, btcRow, readyTurn, reviewAgent, reviewSnapshot } from "../test/reviewFixtures";
import {
  AGENT_BUSY,
  AGENT_PAUSED,
  ALREADY_LIVE,
  APPLY_UNAVAILABLE,
  BINDING_CHANGED,
  CONNECT_AGENT,
  GOING_LIVE,
  LIMITS_UNREADABLE,
  LOADING_LIMITS,
  NO_ASSETS,
  NO_PREVIEW,
  NOT_CURRENT,
  RISK_PAUSED,
  SAVE_LIMITS_FIRST,
  SIGN_IN_FIRST,
  allowableAssets,
  blockingReason,
  estimateFor,
  formatCents,
  formatMaxSize,
  formatOffer,
  formatVol,
  freezeReview,
  goLiveCheck,
  hasReadyPreview,
  headline,
  nothingToChange,
  rationale,
} from "./reviewModel";

const TRADABLE = CATALOG.map((asset) => asset.symbol);

interface World {
  snapshot: AppSnapshot;
  agent: AgentSnapshot;
}

const workflowOf = (world: World) => world.agent.workflow as WorkflowSnapshot;
const turnOf = (world: World) => (workflowOf(world).turns as ChatTurn[])[0];

/**
 * The check after `before` shaped the world the review opened on and `after` changed it
 * afterwards.
 */
function checkWith(before: (world: World) => void, after: (world: World) => void = () => {}): string | null {
  const world: World = { snapshot: reviewSnapshot(), agent: reviewAgent() };
  before(world);
  const frozen = freezeReview(world.snapshot, world.agent, TURN_ID);
  const now = structuredClone(world);
  after(now);
  return goLiveCheck({ snapshot: now.snapshot, agent: now.agent, frozen, tradable: TRADABLE });
}

const nothing = () => {};

describe("the go-live checks", () => {
  it.each<[string, (world: World) => void, (world: World) => void, string | null]>([
    ["a plan within every limit", nothing, nothing, null],
    ["a size equal to the saved maximum", (w) => (turnOf(w).preview!.assets[0].size = 1_000), nothing, null],
    ["signed out", nothing, (w) => (w.snapshot.signedIn = false), SIGN_IN_FIRST],
    ["no account", nothing, (w) => (w.snapshot.accountId = null), SIGN_IN_FIRST],
    ["no workflow yet", nothing, (w) => (w.agent.workflow = null), LOADING_LIMITS],
    ["an unreadable workflow", nothing, (w) => (workflowOf(w).error = "The saved workflow is unreadable."), LIMITS_UNREADABLE],
    ["initial limits not saved", nothing, (w) => (workflowOf(w).needsInitialLimits = true), SAVE_LIMITS_FIRST],
    ["a turn without a preview", nothing, (w) => (turnOf(w).preview = null), NO_PREVIEW],
    ["a plan already live", nothing, (w) => (turnOf(w).state = "applied"), ALREADY_LIVE],
    ["a plan going live", nothing, (w) => (turnOf(w).state = "applying"), GOING_LIVE],
    ["a restored preview", nothing, (w) => (turnOf(w).state = "restored"), NOT_CURRENT],
    ["a stale preview", nothing, (w) => (turnOf(w).previewStale = true), BINDING_CHANGED],
    ["another account", nothing, (w) => (w.snapshot.accountId = "acct-2"), BINDING_CHANGED],
    ["another workflow revision", nothing, (w) => (workflowOf(w).revision = 5), BINDING_CHANGED],
    ["another agent", nothing, (w) => (w.agent.selected = "codex"), BINDING_CHANGED],
    ["a preview changed in place", nothing, (w) => (turnOf(w).preview!.assets[0].edge = 0.03), BINDING_CHANGED],
    [
      "the same preview with its members in another order",
      nothing,
      (w) => {
        const turn = turnOf(w);
        const { assets, ...rest } = turn.preview!;
        const reordered = assets.map((row) => Object.fromEntries(Object.entries(row).reverse()));
        turn.preview = { ...Object.fromEntries(Object.entries(rest).reverse()), assets: reordered } as typeof turn.preview;
      },
      null,
    ],
    [
      "another active chat",
      nothing,
      (w) => {
        workflowOf(w).conversationId = 2;
        workflowOf(w).turns = [];
      },
      BINDING_CHANGED,
    ],
    ["no agent selected", (w) => (w.agent.selected = null), nothing, CONNECT_AGENT],
    ["a running agent", nothing, (w) => (w.agent.running = true), AGENT_BUSY],
    ["an agent check running", nothing, (w) => (w.agent.testing = true), AGENT_BUSY],
    ["a paused agent", nothing, (w) => (w.agent.paused = true), AGENT_PAUSED],
    ["an agent needing attention", nothing, (w) => (w.agent.needsAttention = "Sign in to Claude Code again."), "Sign in to Claude Code again."],
    ["a preview without assets", (w) => (turnOf(w).preview!.assets = []), nothing, NO_ASSETS],
    [
      "an asset no longer listed",
      (w) => (turnOf(w).preview!.assets = [btcRow({ symbol: "XRPUSDT" })]),
      nothing,
      "XRP is no longer listed. Preview a new strategy.",
    ],
    [
      "an asset the limits do not allow",
      (w) => (turnOf(w).preview!.assets = [btcRow({ symbol: "SOLUSDT" })]),
      nothing,
      "SOL is not allowed by your limits. Check Settings → Markets.",
    ],
    [
      "an asset twice",
      (w) => (turnOf(w).preview!.assets = [btcRow({ size: 1 }), btcRow({ size: 2 })]),
      nothing,
      "BTC appears twice in this preview. Preview a new strategy.",
    ],
    [
      "an asset without a saved maximum",
      (w) => (workflowOf(w).limits!.maxSizes = { BTCUSDT: 0 }),
      nothing,
      "BTC has no saved size limit. Check Settings → Markets.",
    ],
    [
      "one contract above the saved maximum",
      (w) => (turnOf(w).preview!.assets[0].size = 1_001),
      nothing,
      "BTC exceeds your max size of 1,000 contracts.",
    ],
    ["a size of 0", (w) => (turnOf(w).preview!.assets[0].size = 0), nothing, "BTC exceeds your max size of 1,000 contracts."],
    ["a fractional size", (w) => (turnOf(w).preview!.assets[0].size = 2.5), nothing, "BTC exceeds your max size of 1,000 contracts."],
    ["an edge above 0.999", (w) => (turnOf(w).preview!.assets[0].edge = 1), nothing, "BTC has invalid quote inputs. Preview a new strategy."],
    ["a missing edge", (w) => (turnOf(w).preview!.assets[0].edge = null), nothing, "BTC has invalid quote inputs. Preview a new strategy."],
    [
      "a total variance that falls",
      (w) => (turnOf(w).preview!.assets[0].vol = [0.5, 0.5, 0.5, 0.2, 0.5, 0.5]),
      nothing,
      "BTC has invalid quote inputs. Preview a new strategy.",
    ],
    [
      "a volatility that is not a number",
      (w) => (turnOf(w).preview!.assets[0].vol = [0.5, null, 0.5, 0.5, 0.5, 0.5]),
      nothing,
      "BTC has invalid quote inputs. Preview a new strategy.",
    ],
  ])("%s", (_, before, after, sentence) => {
    expect(checkWith(before, after)).toBe(sentence);
  });

  it("a review opened without any preview asks for one", () => {
    const agent = reviewAgent();
    workflowOf({ snapshot: reviewSnapshot(), agent }).turns = [];
    const frozen = freezeReview(reviewSnapshot(), agent, null);
    expect(goLiveCheck({ snapshot: reviewSnapshot(), agent, frozen, tradable: TRADABLE })).toBe(NO_PREVIEW);
  });

  it("the latest review binds the newest turn with a preview", () => {
    const agent = reviewAgent();
    workflowOf({ snapshot: reviewSnapshot(), agent }).turns = [
      readyTurn({ id: 3 }),
      readyTurn({ id: 4, kind: "conversation", preview: null, state: "answered" }),
    ];
    expect(freezeReview(reviewSnapshot(), agent, null).binding.turnId).toBe(3);
  });
});

describe("the page's blocking reason", () => {
  const paused = { state: "paused", label: "Paused", reason: "STOP is active", canGoLive: false } as const;
  it.each([
    ["the apply error first", { applyError: "Refused.", blockedReason: "Operation pending", riskStatus: paused }, "Refused."],
    ["then the shell's reason", { blockedReason: "Operation pending", riskStatus: paused }, "Operation pending"],
    ["then the risk status", { riskStatus: paused }, "STOP is active"],
    ["a risk status without a reason", { riskStatus: { ...paused, reason: null } }, RISK_PAUSED],
    ["then the go-live check", { check: NO_ASSETS }, NO_ASSETS],
    ["then the apply operation", { canApply: false }, APPLY_UNAVAILABLE],
    ["none", {}, null],
  ])("%s", (_, change, reason) => {
    expect(
      blockingReason({ applyError: null, blockedReason: null, riskStatus: LIVE_STATUS, check: null, canApply: true, ...change }),
    ).toBe(reason);
  });

  it("a risk status that lets a first sheet go live blocks nothing", () => {
    const noSheet = { state: "paused", label: "Paused", reason: "No sheet yet", canGoLive: true } as const;
    expect(blockingReason({ applyError: null, blockedReason: null, riskStatus: noSheet, check: null, canApply: true })).toBeNull();
  });
});

describe("nothing to change", () => {
  // The preview repeats the live BTC sheet and the saved mandate.
  function unchangedWorld() {
    const snapshot = reviewSnapshot();
    snapshot.market.sheets = [btcRow()];
    const agent = reviewAgent();
    agent.workflow!.mandate = { version: 2, text: "Quote BTC within my limits." };
    return { snapshot, agent, turn: (agent.workflow!.turns as ChatTurn[])[0] };
  }
  const inputs = (world: ReturnType<typeof unchangedWorld>) => ({
    approved: false,
    turn: world.turn,
    workflow: world.agent.workflow,
    market: world.snapshot.market,
    check: null,
    tradable: TRADABLE,
  });

  it.each<[string, (world: ReturnType<typeof unchangedWorld>) => void, boolean]>([
    ["the same edge, size, volatilities and mandate", nothing, true],
    ["another mandate", (w) => (w.agent.workflow!.mandate = { version: 2, text: "Quote ETH." }), false],
    ["an asset the user withdrew", (w) => (w.agent.workflow!.withdrawnByYou = ["BTCUSDT"]), false],
    ["a withdrawal confirmed on the market", (w) => (w.snapshot.market.sheetWithdrawals = { BTCUSDT: { state: "confirmed" } }), false],
    ["one more contract", (w) => (w.turn.preview!.assets[0].size = 1_001), false],
    ["one volatility changed", (w) => (w.turn.preview!.assets[0].vol[5] = 0.71), false],
  ])("%s: %s", (_, change, expected) => {
    const world = unchangedWorld();
    change(world);
    expect(nothingToChange(inputs(world))).toBe(expected);
  });

  it("is never said of an approved plan or one a check blocks", () => {
    const world = unchangedWorld();
    expect(nothingToChange({ ...inputs(world), approved: true })).toBe(false);
    expect(nothingToChange({ ...inputs(world), check: BINDING_CHANGED })).toBe(false);
  });
});

describe("the headline", () => {
  const live = btcRow();
  it.each<[string, unknown[], ReturnType<typeof btcRow>[], string]>([
    ["no assets", [live], [], "No plan to review yet"],
    ["an asset without a live sheet", [], [btcRow()], "Start quoting BTC"],
    ["two assets, one new", [live], [btcRow(), btcRow({ symbol: "ETHUSDT" })], "Start quoting BTC and ETH"],
    ["an edge change", [live], [btcRow({ edge: 0.03 })], "Update edge on BTC"],
    [
      "volatility and size changes",
      [live],
      [btcRow({ size: 10, vol: [0.5, 0.52, 0.55, 0.6, 0.65, 0.8] })],
      "Update volatility and max size on BTC",
    ],
    ["the live values", [live], [btcRow()], "Keep current quotes for BTC"],
  ])("%s", (_, sheets, assets, text) => {
    expect(headline({ assets, reason: "" }, { sheets })).toBe(text);
  });
});

describe("the 5-minute estimates", () => {
  const market = () => reviewSnapshot().market;

  it("prices Up and Down from the first tick above the spot", () => {
    // At 50 % volatility over five minutes the fair probability above 65,000.51 is 0.49965:
    // 519.65 and 520.35 thousandths round up to 52.0¢ and 52.1¢.
    expect(estimateFor(btcRow({ vol: [0.5, 0.5, 0.5, 0.5, 0.5, 0.5] }), market(), CATALOG)).toEqual({
      kind: "quote",
      strike: "65000.51",
      up: 520,
      down: 521,
    });
  });

  it("gives no quote where p + edge passes 0.999", () => {
    const estimate = estimateFor(btcRow({ edge: 0.6 }), market(), CATALOG);
    expect(estimate).toMatchObject({ kind: "quote", up: undefined });
    expect(estimate.kind === "quote" && formatOffer(estimate.up)).toBe("No quote");
  });

  it.each<[string, (m: ReturnType<typeof market>) => void, string]>([
    ["an asset not listed", (m) => (m.catalogAssets = CATALOG.slice(1)), "Asset is not currently listed"],
    ["an unhealthy connection", (m) => (m.connectionHealthy = false), "Waiting for a live feed"],
    ["a paused feed", (m) => (m.feedStatus = [{ symbol: "BTCUSDT", status: "paused" }]), "Waiting for a live feed"],
    ["no price", (m) => (m.prices = []), "Waiting for a market price and tick size"],
    [
      "no tick anywhere",
      (m) => (m.catalogAssets = [{ symbol: "BTCUSDT", tickSize: null }, ...CATALOG.slice(1)]),
      "Waiting for a market price and tick size",
    ],
    ["a price no strike can be formed from", (m) => (m.prices = [{ symbol: "BTCUSDT", price: "-5" }]), "Waiting for valid market inputs"],
  ])("%s", (_, change, reason) => {
    const m = market();
    change(m);
    const tradable = (m.catalogAssets ?? []) as typeof CATALOG;
    expect(estimateFor(btcRow(), m, tradable)).toEqual({ kind: "reason", reason });
  });

  it("takes the market's tick when the catalog has none", () => {
    const m = market();
    m.priceTicks = { BTCUSDT: "0.5" };
    const tradable = [{ symbol: "BTCUSDT", tickSize: null }];
    expect(estimateFor(btcRow(), m, tradable)).toMatchObject({ kind: "quote", strike: "65001.0" });
  });

  it("a curve the kernel refuses gives its reason", () => {
    expect(estimateFor(btcRow({ vol: [0.5, 0.5, 0.5, 0.2, 0.5, 0.5] }), market(), CATALOG)).toEqual({
      kind: "reason",
      reason: CURVE_REQUIRED,
    });
  });
});

describe("the rationale", () => {
  const withReason = (reason: string, plan = "The plan.") => readyTurn({ plan, preview: { assets: [btcRow()], reason } });

  it.each([
    [
      "paragraphs become at most three bullet lines",
      "Calm markets.\nTight edge.\n\nSmall sizes.\n\nSix horizons.\n\nA fourth paragraph.",
      "- Calm markets. Tight edge.\n- Small sizes.\n- Six horizons.",
    ],
    ["a list is kept", "Why:\n- calm markets\n- small sizes", "Why:\n- calm markets\n- small sizes"],
    ["a numbered list is kept", "1) calm\n2) small", "1) calm\n2) small"],
    [
      "a Markdown table is shown unchanged",
      "| Asset | Edge |\n| --- | ---: |\n| BTC | 2.0¢ |",
      "| Asset | Edge |\n| --- | ---: |\n| BTC | 2.0¢ |",
    ],
    ["a word with a hyphen is no list", "-calm markets", "- -calm markets"],
  ])("%s", (_, reason, shown) => {
    expect(rationale(withReason(reason))).toBe(shown);
  });

  it("falls back to the plan, trimmed, and is empty without either", () => {
    expect(rationale(withReason("  ", "  Quote BTC.  "))).toBe("- Quote BTC.");
    expect(rationale(withReason("", ""))).toBe("");
  });
});

describe("the review's formats", () => {
  it.each([
    [formatVol(0.525), "52.5%"],
    [formatVol(0.123456), "12.35%"],
    [formatVol(1), "100%"],
    [formatCents(0.02), "2.0¢"],
    [formatCents(0.0125), "1.3¢"],
    [formatOffer(523), "52.3¢"],
    [formatOffer(undefined), "No quote"],
    [formatMaxSize(undefined), "Not saved"],
    [formatMaxSize(0), "Not saved"],
    [formatMaxSize(2 ** 53 - 1), "No extra limit"],
    [formatMaxSize(1_000), "1,000 contracts"],
  ])("%s reads %s", (text, expected) => {
    expect(text).toBe(expected);
  });
});

describe("assets the review offers to allow", () => {
  it("are the tradable ones neither allowed nor previewed", () => {
    const workflow = reviewAgent().workflow!;
    expect(allowableAssets(workflow, readyTurn().preview, TRADABLE)).toEqual(["SOLUSDT"]);
    expect(allowableAssets(workflow, { assets: [btcRow({ symbol: "SOLUSDT" })], reason: "" }, TRADABLE)).toEqual([]);
    const all = { ...workflow, limits: { ...workflow.limits, allowedAssetMode: "allListed" as const } };
    expect(allowableAssets(all, null, TRADABLE)).toEqual([]);
  });
});

describe("a ready preview", () => {
  it.each<[string, Partial<ChatTurn>, boolean]>([
    ["ready", {}, true],
    ["stale", { previewStale: true }, false],
    ["applied", { state: "applied" }, false],
    ["a reply", { kind: "conversation", preview: null, state: "answered" }, false],
  ])("%s: %s", (_, change, ready) => {
    expect(hasReadyPreview(reviewAgent(readyTurn(change)).workflow)).toBe(ready);
  });
});
