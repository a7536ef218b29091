import { describe, expect, it } from "vitest";
import { appSnapshot } from "../test/fixtures";
import { connectedAgent, turn } from "../test/chatFixtures";
import { agentSnapshot } from "../test/agentFixtures";
import {
  MESSAGE_LIMIT,
  appendPreset,
  codePoints,
  connectionSentence,
  gettingStartedSteps,
  type GettingStartedInputs,
  cutToCodePoints,
  homePrompts,
  previewReason,
  primaryAction,
  relativeAge,
  sheetUpdateFailure,
  strategyPresets,
  turnStatusLine,
  withdrawalCard,
  type ChatInputs,
  type ChatTurn,
  type WithdrawalProposal,
} from "./chat";
import type { AgentSnapshot } from "./snapshots";

const BOTH = ["BTCUSDT", "ETHUSDT", "SOLUSDT"];

describe("strategy presets and home prompts", () => {
  it.each<[string, string[], string | null, string | null, boolean, boolean]>([
    ["BTC and ETH", BOTH, "Conservative BTC + ETH", "Make conservative markets on BTC and ETH. This strategy quotes only BTC and ETH;", true, true],
    ["ETH alone", ["ETHUSDT", "SOLUSDT"], "Conservative ETH", "Make conservative markets on ETH. This strategy quotes only ETH;", false, false],
    ["BTC alone", ["BTCUSDT"], "Conservative BTC", "Make conservative markets on BTC. This strategy quotes only BTC;", true, true],
    ["neither", ["SOLUSDT"], null, null, false, false],
  ])("with %s tradable", (_, tradable, label, opening, btcFocus, takeAView) => {
    const presets = strategyPresets(tradable);
    const conservative = presets.find((preset) => preset.label.startsWith("Conservative"));
    expect(conservative?.label ?? null).toBe(label);
    if (opening) expect(conservative?.text.startsWith(opening)).toBe(true);
    if (label === "Conservative ETH") expect(conservative?.text).not.toContain("BTC");
    expect(presets.some((preset) => preset.label === "BTC focus")).toBe(btcFocus);
    expect(presets.map((preset) => preset.label)).toEqual(
      expect.arrayContaining(["Follow realized vol", "Inventory aware", "Market opens"]),
    );
    expect(homePrompts(tradable).some((prompt) => prompt.label === "Take a view")).toBe(takeAView);
    expect(homePrompts(tradable).at(-1)?.label).toBe("Ask anything");
  });

  it("keeps the presets in their order", () => {
    expect(strategyPresets(BOTH).map((preset) => preset.label)).toEqual([
      "Conservative BTC + ETH",
      "Follow realized vol",
      "BTC focus",
      "Inventory aware",
      "Market opens",
    ]);
  });
});

describe("the 1,000-character limit, in code points", () => {
  const preset = strategyPresets(BOTH)[0].text;
  const astral = "𝔸";

  it("a preset appended to 900 characters gives exactly 1,000", () => {
    const result = appendPreset("a".repeat(900), preset);
    expect(codePoints(result)).toBe(MESSAGE_LIMIT);
    expect(result.startsWith(`${"a".repeat(900)}\n${preset.slice(0, 20)}`)).toBe(true);
  });

  it("a preset on an empty text is the preset alone", () => {
    expect(appendPreset("", preset)).toBe(preset);
  });

  it.each<[string, string, number]>([
    ["1,000 characters outside the basic plane pass", astral.repeat(1000), 1000],
    ["1,001 are cut to 1,000", astral.repeat(1001), 1000],
    ["a preset after 999 of them ends with the new line", astral.repeat(999), 1000],
  ])("%s, no pair split", (_, text, points) => {
    const result = _.startsWith("a preset") ? appendPreset(text, preset) : cutToCodePoints(text, MESSAGE_LIMIT);
    expect(codePoints(result)).toBe(points);
    // Every surrogate is paired: the text survives a round trip through UTF-8.
    expect(new TextDecoder().decode(new TextEncoder().encode(result))).toBe(result);
  });
});

describe("the sheet chat's primary action and preview reason", () => {
  const tradable = BOTH;
  const ready = turn();
  const inputs = (agent: AgentSnapshot | undefined, extra: Partial<ChatInputs> = {}): ChatInputs => ({
    agent,
    tradable,
    shellBlocked: null,
    pending: false,
    confirmingClose: false,
    text: "",
    ...extra,
  });

  it.each<[string, ChatInputs, { review: boolean; connect: boolean }, string, boolean, string | null]>([
    ["no agent", inputs(agentSnapshot()), { review: true, connect: true }, "Connect agent", false, "Connect an agent first"],
    ["no agent and no connect callback", inputs(agentSnapshot()), { review: true, connect: false }, "Connect agent", true, "Connect an agent first"],
    ["an agent needing attention", inputs(connectedAgent({}, { needsAttention: "Sign in again" })), { review: true, connect: true }, "Connect agent", false, "Connect an agent first"],
    ["limits not saved yet", inputs(connectedAgent({ needsInitialLimits: true })), { review: true, connect: true }, "Pick assets", false, "Choose a strategy"],
    ["no allowed tradable asset", inputs(connectedAgent({ limits: { allowedAssets: ["XRPUSDT"] } })), { review: true, connect: true }, "Pick assets", false, "Choose at least one allowed asset"],
    ["the workflow loading", inputs(connectedAgent({}, { workflow: null })), { review: true, connect: true }, "Pick assets", false, "Loading asset limits"],
    ["an unreadable workflow", inputs(connectedAgent({ error: "Saved agent settings could not be read." })), { review: true, connect: true }, "Pick assets", false, "Saved agent settings could not be read."],
    ["no text and no turns", inputs(connectedAgent()), { review: true, connect: true }, "Preview plan", true, "Choose a strategy"],
    ["a strategy written", inputs(connectedAgent(), { text: "Quote BTC" }), { review: true, connect: true }, "Preview plan", false, null],
    ["STOP active", inputs(connectedAgent(), { text: "Quote BTC", shellBlocked: "STOP is active · Resume before previewing" }), { review: true, connect: true }, "Preview plan", true, "STOP is active · Resume before previewing"],
    ["an operation pending", inputs(connectedAgent(), { text: "x", pending: true }), { review: true, connect: true }, "Previewing…", true, "Operation pending"],
    ["a close confirmation open", inputs(connectedAgent(), { text: "x", confirmingClose: true }), { review: true, connect: true }, "Preview plan", true, "Close chat confirmation pending"],
    ["a run in progress", inputs(connectedAgent({}, { running: true }), { text: "x" }), { review: true, connect: true }, "Preview plan", true, "Agent run in progress"],
    ["a check in progress", inputs(connectedAgent({}, { testing: true }), { text: "x" }), { review: true, connect: true }, "Preview plan", true, "Agent check in progress"],
    ["a paused agent", inputs(connectedAgent({}, { paused: true }), { text: "x" }), { review: true, connect: true }, "Preview plan", true, "Agent paused"],
    ["the last turn previewing", inputs(connectedAgent({ turns: [turn({ state: "previewing", preview: null })] }), { text: "x" }), { review: true, connect: true }, "Previewing…", false, null],
    ["a ready plan with the review page", inputs(connectedAgent({ turns: [ready] })), { review: true, connect: true }, "Review plan", false, null],
    ["a ready plan without the review page", inputs(connectedAgent({ turns: [ready] })), { review: false, connect: true }, "Go live", false, null],
    ["a ready plan while blocked", inputs(connectedAgent({ turns: [ready] }), { shellBlocked: "Operation pending" }), { review: true, connect: true }, "Review plan", true, "Operation pending"],
    [
      "a ready plan quoting an unlisted asset, without the review page",
      inputs(connectedAgent({ turns: [turn({ preview: { assets: [{ symbol: "XRPUSDT", size: 1, edge: 0.1, vol: [1, 1, 1, 1, 1, 1] }], reason: "" } })] })),
      { review: false, connect: true },
      "Go live",
      true,
      null,
    ],
    ["a stale ready plan", inputs(connectedAgent({ turns: [turn({ previewStale: true })] })), { review: true, connect: true }, "Preview plan", true, null],
    ["a ready plan with text written", inputs(connectedAgent({ turns: [ready] }), { text: "Wider" }), { review: true, connect: true }, "Preview plan", false, null],
  ])("%s: %s", (_, chatInputs, options, label, disabled, reason) => {
    const action = primaryAction(chatInputs, { canConnect: options.connect, reviewAvailable: options.review });
    expect([action.label, action.disabled]).toEqual([label, disabled]);
    expect(previewReason(chatInputs)).toBe(reason);
  });
});

describe("turn status lines", () => {
  it.each<[string, Partial<ChatTurn>, string]>([
    ["ready", {}, "Ready to review"],
    ["ready and stale", { previewStale: true }, "Preview again: the mandate, agent or limits changed"],
    ["applying", { state: "applying", appliedVersion: 4 }, "Mandate v4 saved · applying…"],
    ["applied", { state: "applied", appliedVersion: 4 }, "Mandate v4 applied"],
    ["answered", { state: "answered", kind: "conversation" }, "Reply complete"],
    ["replying", { state: "replying", kind: "conversation" }, "Replying"],
    ["restored", { state: "restored" }, "Saved history · preview again to apply"],
    ["failed", { state: "failed", outcome: "timeout" }, "Run timeout. Check the console."],
    ["failed without an outcome", { state: "failed" }, "Run failed. Check the console."],
    ["failed after a saved mandate", { state: "failed", outcome: "process", appliedVersion: 2 }, "Mandate v2 saved · Run process. Check the console."],
    ["cancelled", { state: "cancelled" }, "Run cancelled"],
    ["cancelled after a saved mandate", { state: "cancelled", appliedVersion: 5 }, "Mandate v5 saved · Run cancelled"],
    ["previewing", { state: "previewing" }, "Previewing"],
  ])("%s", (_, overrides, line) => {
    expect(turnStatusLine(turn(overrides))).toBe(line);
  });
});

describe("chat ages", () => {
  const now = 10 * 86_400_000;
  it.each<[number | null, string]>([
    [null, ""],
    [Number.NaN, ""],
    [now - 59_999, "Just now"],
    [now - 60_000, "1m ago"],
    [now - 59 * 60_000, "59m ago"],
    [now - 60 * 60_000, "1h ago"],
    [now - 1439 * 60_000, "23h ago"],
    [now - 1440 * 60_000, "1d ago"],
  ])("updated at %s reads %s", (time, age) => {
    expect(relativeAge({ updatedAt: time }, now)).toBe(age);
  });

  it("falls back to the creation time", () => {
    expect(relativeAge({ createdAt: now - 120_000, updatedAt: null }, now)).toBe("2m ago");
  });
});

describe("the withdrawal card", () => {
  const proposal = (overrides: Partial<WithdrawalProposal> = {}): WithdrawalProposal => ({
    scope: "assets",
    assets: ["BTCUSDT"],
    reason: "Volatility spike",
    token: "0123456789abcdef0123456789abcdef",
    stale: false,
    requested: false,
    ...overrides,
  });

  it.each<[string, WithdrawalProposal, boolean, string, string]>([
    ["one listed asset", proposal(), false, "Withdraw BTC sheets?", "Withdraw BTC"],
    ["two listed assets", proposal({ assets: ["BTCUSDT", "ETHUSDT"] }), false, "Withdraw BTC, ETH sheets?", "Withdraw selected sheets"],
    ["a delisted asset among listed ones", proposal({ assets: ["BTCUSDT", "DOGEUSDT"] }), false, "Withdraw BTC sheets?", "fresh"],
    ["all sheets, whatever is listed", proposal({ scope: "all_this_app", assets: [] }), false, "Withdraw all sheets this app posted?", "Withdraw all"],
    ["a stale proposal", proposal({ stale: true }), false, "Withdraw BTC sheets?", "fresh"],
    ["a requested one", proposal({ requested: true, stale: true }), false, "Withdraw BTC sheets?", "requested"],
    ["one confirmed from the card", proposal(), true, "Withdraw BTC sheets?", "requested"],
  ])("%s", (_, given, confirmed, question, footer) => {
    const view = withdrawalCard(given, BOTH, confirmed);
    expect(view.kind).toBe("card");
    if (view.kind !== "card") return;
    expect(view.question).toBe(question);
    expect(view.footer.kind === "button" ? view.footer.label : view.footer.kind).toBe(footer);
  });

  it("a proposal for assets none of which is listed shows only its sentence", () => {
    expect(withdrawalCard(proposal({ assets: ["DOGEUSDT"] }), BOTH, false)).toEqual({ kind: "noListed" });
  });
});

describe("the sheet-update notice", () => {
  const signedIn = (sheetStatus: unknown) => appSnapshot({ signedIn: true, accountId: "a1" }, { sheetStatus });

  it.each<[string, unknown, string | null]>([
    ["accepted with a trailing blank and a capital", [{ updateId: 1, symbol: "BTCUSDT", status: "Accepted " }], null],
    ["unchanged", [{ updateId: 1, symbol: "BTCUSDT", status: "unchanged" }], null],
    ["validation", [{ updateId: 2, symbol: "BTCUSDT", status: "validation" }], "BTC sheet update was rejected: the sheet values did not pass validation. Review the plan and try again."],
    ["rate limited", [{ updateId: 2, symbol: "ETHUSDT", status: "rate_limited" }], "ETH sheet update was rejected: too many updates were sent. Wait before trying again."],
    ["no price", [{ updateId: 2, status: "price_unavailable" }], "Sheet update was rejected: a current market price is unavailable. Try again when prices return."],
    ["an unclear intent", [{ updateId: 2, status: "Intent unclear. Rephrase your request." }], "Sheet update was rejected: the request was unclear. Rephrase it and try again."],
    ["the intent service down", [{ updateId: 2, status: "Intent service unavailable. Try again later." }], "Sheet update was rejected: the request service is unavailable. Try again later."],
    ["another code", [{ updateId: 2, symbol: "BTCUSDT", status: "internal" }], "BTC sheet update was rejected: review the plan and try again."],
    [
      "the first failure after accepted ones",
      [{ updateId: 1, symbol: "BTCUSDT", status: "accepted" }, { updateId: 1, symbol: "ETHUSDT", status: "validation" }],
      "ETH sheet update was rejected: the sheet values did not pass validation. Review the plan and try again.",
    ],
  ])("%s", (_, status, text) => {
    expect(sheetUpdateFailure(signedIn(status))?.text ?? null).toBe(text);
  });

  it("shows nothing while signed out and names the failure by account, update, asset and status", () => {
    const rejected = [{ updateId: 7, symbol: "BTCUSDT", status: "validation" }];
    expect(sheetUpdateFailure(appSnapshot({ signedIn: false }, { sheetStatus: rejected }))).toBeNull();
    expect(sheetUpdateFailure(signedIn(rejected))?.identity).toBe(JSON.stringify(["a1", 7, "BTCUSDT", "validation"]));
  });
});

describe("getting started", () => {
  const base: GettingStartedInputs = {
    connected: false,
    assetsReady: false,
    sheetStarted: false,
    canConnect: true,
    assetReason: null,
    previewReason: null,
  };
  const states = (inputs: Partial<GettingStartedInputs>) =>
    gettingStartedSteps({ ...base, ...inputs }).map((step) => (step.reason ? `${step.state}: ${step.reason}` : step.state));

  it.each<[string, Partial<GettingStartedInputs>, string[]]>([
    ["at first", {}, ["current", "waiting", "waiting"]],
    ["without a way to connect", { canConnect: false }, ["blocked: Connection setup unavailable", "waiting", "waiting"]],
    ["connected", { connected: true }, ["done", "current", "waiting"]],
    ["connected, limits loading", { connected: true, assetReason: "Loading asset limits" }, ["done", "blocked: Loading asset limits", "waiting"]],
    ["assets ready", { connected: true, assetsReady: true }, ["done", "done", "current"]],
    ["assets ready, STOP active", { connected: true, assetsReady: true, previewReason: "STOP is active · Resume before previewing" }, ["done", "done", "blocked: STOP is active · Resume before previewing"]],
    ["a sheet started", { connected: true, assetsReady: true, sheetStarted: true }, ["done", "done", "done"]],
  ])("%s", (_, inputs, expected) => {
    expect(states(inputs)).toEqual(expected);
  });

  it.each<[string, AgentSnapshot, string]>([
    ["both programs", agentSnapshot(), "Connect Claude Code or Codex to prepare your first sheet."],
    ["Codex alone", agentSnapshot({ clis: [{ ...agentSnapshot().clis![0], found: false }, agentSnapshot().clis![1]] }), "Connect Codex to prepare your first sheet."],
    ["none", agentSnapshot({ clis: [] }), "Connect Claude Code or Codex to create your first sheet."],
  ])("the connection sentence with %s detected", (_, agent, sentence) => {
    expect(connectionSentence(agent)).toBe(sentence);
  });
});
