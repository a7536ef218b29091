// What an agent poll or a price push costs the agent's screens inside the page shell: each screen
// is measured on its own, so a commit of the shell that these screens skip is not counted against
// them. An agent poll equal to the one held commits none of them; a price-only push commits none
// of them either (the strategy review, which follows the price, is measured with the shell).
import { act, createElement, memo, Profiler, type NamedExoticComponent } from "react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { fakeAgentBridge } from "../test/agentFixtures";
import { testRoot } from "../test/dom";
import { LOSS_NOT_OFFERED } from "../test/riskFixtures";
import { reviewAgent, reviewSnapshot } from "../test/reviewFixtures";
import { fakeCore, renderShell, shellBridges } from "../test/shellFixtures";

// Commits per screen, by the name the screen is measured under.
const commits = vi.hoisted(() => new Map<string, number>());

// The screen as it is, measured: rendered exactly when the screen itself would render.
const measured = vi.hoisted(
  () =>
    <P extends object>(name: string, screen: NamedExoticComponent<P>) =>
      memo(
        (props: P) =>
          createElement(
            Profiler,
            { id: name, onRender: () => commits.set(name, (commits.get(name) ?? 0) + 1) },
            createElement(screen, props),
          ),
        (screen as unknown as { compare?: (a: P, b: P) => boolean }).compare ?? undefined,
      ),
);

vi.mock("../agent/AgentChat", async (original) => {
  const real = await original<typeof import("../agent/AgentChat")>();
  return { ...real, AgentChat: measured("chat", real.AgentChat) };
});
vi.mock("../agent/ChatList", async (original) => {
  const real = await original<typeof import("../agent/ChatList")>();
  return { ...real, ChatList: measured("chat list", real.ChatList) };
});
vi.mock("../agent/AgentSetup", async (original) => {
  const real = await original<typeof import("../agent/AgentSetup")>();
  return { ...real, AgentSummary: measured("agent summary", real.AgentSummary) };
});
vi.mock("../risk/RiskLimitsCard", async (original) => {
  const real = await original<typeof import("../risk/RiskLimitsCard")>();
  return { ...real, RiskLimitsCard: measured("risk card", real.RiskLimitsCard) };
});

const dom = testRoot();

beforeEach(() => {
  window.webkit = { messageHandlers: { veltrano: { postMessage: async () => '{"ok":null}' } } };
  vi.spyOn(console, "warn").mockImplementation(() => {});
  commits.clear();
});
afterEach(() => {
  delete window.webkit;
  localStorage.clear();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

async function settle(ms = 0) {
  await act(() => vi.advanceTimersByTimeAsync(ms));
}

// The shell opens on Home; other views are chosen in the sidebar.
const navigate = (name: string) =>
  name === "Home"
    ? Promise.resolve()
    : act(async () => dom.host.querySelector<HTMLButtonElement>(`nav button[aria-label="${name}"]`)!.click());

it.each([
  { view: "Home", screens: ["chat", "chat list", "agent summary"] },
  { view: "Sheets", screens: ["chat", "chat list", "agent summary", "risk card"] },
])("on $view, equal agent polls and a price-only push commit none of $screens", async ({ view, screens }) => {
  // The polls run on fake timers; the frame's clocks read one frozen time.
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout"] });
  vi.spyOn(Date, "now").mockReturnValue(Date.now());
  const snapshot = reviewSnapshot();
  snapshot.market.exchangeMakerRiskCapability = null;
  const { core, push } = fakeCore(() => snapshot);
  const agent = fakeAgentBridge(() => structuredClone(reviewAgent()));
  renderShell(
    dom,
    shellBridges(core, agent, {
      risk: {
        exchangeRisk: { read: vi.fn(() => Promise.reject("Exchange limits are not offered.")), save: vi.fn() },
        loss: { action: vi.fn(async () => ({ ...LOSS_NOT_OFFERED })) },
        assetSettings: { view: vi.fn(() => Promise.reject("Asset settings are not readable.")) },
      },
    }),
  );
  await settle();
  await navigate(view);
  await settle(2_500);
  for (const screen of screens) expect(commits.get(screen), `${screen} is on show`).toBeGreaterThan(0);
  const settled = new Map(commits);
  const polls = vi.mocked(agent.getAgent).mock.calls.length;

  await settle(4_000);
  expect(vi.mocked(agent.getAgent).mock.calls.length).toBeGreaterThan(polls);
  push({ ...snapshot, revision: snapshot.revision + 1, market: { ...snapshot.market, prices: [{ symbol: "BTCUSDT", price: "65100.25" }] } });
  await settle();
  for (const screen of screens) expect(commits.get(screen), screen).toBe(settled.get(screen));
});
