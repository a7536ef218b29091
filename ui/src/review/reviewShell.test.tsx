// The review inside the page shell: where it opens and closes, what "Go live" sends, and what an
// agent poll or a price push commits.
import { act, Profiler } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ShellBridges } from "../bridge/core";
import type { AgentSnapshot } from "../model/snapshots";
import { SettingsProvider } from "../settings/SettingsProvider";
import { AppShell } from "../shell/AppShell";
import { fakeAgentBridge } from "../test/agentFixtures";
import { testRoot } from "../test/dom";
import { NO_NOTIFICATIONS, fakeCore, shellBridges } from "../test/shellFixtures";
import { LOSS_NOT_OFFERED } from "../test/riskFixtures";
import { TURN_ID, btcRow, readyTurn, reviewAgent, reviewSnapshot } from "../test/reviewFixtures";
import { BINDING_CHANGED } from "./reviewModel";

const dom = testRoot();

beforeEach(() => {
  window.webkit = { messageHandlers: { veltrano: { postMessage: async () => '{"ok":null}' } } };
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  delete window.webkit;
  localStorage.clear();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

function shell(agent: () => AgentSnapshot = () => reviewAgent()) {
  // No exchange limits are offered yet: the first sheet may go live.
  const snapshot = reviewSnapshot();
  snapshot.market.exchangeMakerRiskCapability = null;
  const { core, push } = fakeCore(() => snapshot);
  const bridges = shellBridges(core, fakeAgentBridge(() => structuredClone(agent())), {
    risk: {
      exchangeRisk: { read: vi.fn(() => Promise.reject("Exchange limits are not offered.")), save: vi.fn() },
      loss: { action: vi.fn(async () => ({ ...LOSS_NOT_OFFERED })) },
      assetSettings: { view: vi.fn(() => Promise.reject("Asset settings are not readable.")) },
    },
  });
  return { bridges, snapshot, push };
}

async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i += 1) await Promise.resolve();
  });
}

const commits = vi.fn();

async function mount(bridges: ShellBridges) {
  dom.render(
    <Profiler id="shell" onRender={commits}>
      <SettingsProvider>
        <AppShell bridges={bridges} notifications={NO_NOTIFICATIONS} />
      </SettingsProvider>
    </Profiler>,
  );
  await settle();
}

const button = (name: string) =>
  [...dom.host.querySelectorAll("button")].find((candidate) => candidate.textContent === name);
const review = () => dom.host.querySelector("[data-testid=strategy-review-page]");

async function press(element: HTMLElement | undefined | null) {
  await act(async () => element!.click());
  await settle();
}

async function openSheets() {
  await press(dom.host.querySelector<HTMLButtonElement>("nav button[aria-label=Sheets]"));
}

describe("the review in the shell", () => {
  it("opens from the sheets screen's Review plan and closes with Back to Sheets or choosing Sheets again", async () => {
    const { bridges } = shell();
    await mount(bridges);
    await openSheets();
    expect(review()).toBeNull();
    await press(button("Review plan"));
    expect(review()?.querySelector("h1")?.textContent).toBe("Start quoting BTC");

    await press(button("Back to Sheets"));
    expect(review()).toBeNull();
    await press(button("Review plan"));
    await openSheets();
    expect(review()).toBeNull();
    await press(button("Review plan"));
    await press(review()!.querySelector<HTMLButtonElement>(".review-breadcrumb button"));
    expect(review()).toBeNull();
  });

  it("keeps the review it froze while another view shows, whatever the polls bring meanwhile", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout"] });
    let agent = reviewAgent();
    const { bridges } = shell(() => agent);
    await mount(bridges);
    await openSheets();
    await press(button("Review plan"));
    await press(dom.host.querySelector<HTMLButtonElement>("nav button[aria-label='Open trades']"));
    agent = reviewAgent(readyTurn({ preview: { assets: [btcRow({ symbol: "ETHUSDT", size: 2 })], reason: "" } }));
    agent.workflow!.revision = 5;
    await act(() => vi.advanceTimersByTimeAsync(2_500));
    await openSheets();
    expect(review()?.querySelector("h1")?.textContent).toBe("Start quoting BTC");
    expect(review()?.querySelector(".review-check p")?.textContent).toBe(BINDING_CHANGED);
  });

  it("reads Review strategy without a ready preview once a sheet was started", async () => {
    const { bridges, snapshot } = shell(() => reviewAgent(readyTurn({ state: "applied" })));
    snapshot.market.liveSheet = { version: 3, sentAt: 1 };
    await mount(bridges);
    await openSheets();
    expect(button("Review strategy")).toBeDefined();
    expect(button("Review plan")).toBeUndefined();
  });

  it("Edit with agent opens the chat over the review; Cancel returns to it", async () => {
    const { bridges } = shell();
    await mount(bridges);
    await openSheets();
    await press(button("Review plan"));
    await press(button("Edit with agent"));
    expect(dom.host.querySelector("[aria-label='Edit strategy'] h2")?.textContent).toBe("Edit strategy");
    await press(button("Cancel"));
    expect(dom.host.querySelector("[aria-label='Edit strategy']")).toBeNull();
    expect(review()).not.toBeNull();
  });

  it("Go live sends the frozen turn once and the shell holds the agent snapshot it resolves to", async () => {
    const { bridges } = shell();
    const applying = reviewAgent(readyTurn({ state: "applying", appliedVersion: 1 }));
    vi.mocked(bridges.agent.applyPlan).mockResolvedValueOnce(applying);
    await mount(bridges);
    await openSheets();
    await press(button("Review plan"));
    await press(button("Go live"));
    expect(bridges.agent.applyPlan).toHaveBeenCalledExactlyOnceWith(TURN_ID);
    expect(review()?.textContent).toContain("Plan approved. Check Sheets for the exchange’s live status.");
    // The shell holds the applying turn: no ready preview is left to review, and no sheet was
    // started yet, so Sheets goes back to the sheet chat.
    await press(button("Back to Sheets"));
    expect(review()).toBeNull();
    expect(button("Review plan")).toBeUndefined();
  });

  it("Allow opens Settings → Markets", async () => {
    const { bridges } = shell();
    await mount(bridges);
    await openSheets();
    await press(button("Review plan"));
    await press(button("Allow SOL…"));
    expect(dom.host.querySelector("[role=dialog] section.settings-section")?.getAttribute("aria-label")).toBe("Markets");
  });

  it("an equal agent poll commits nothing; a price-only push re-renders the review and its estimates follow", async () => {
    // The agent polls run on fake timers; the frame's clocks read one frozen time, so a tick that
    // shows the same second commits nothing.
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout"] });
    vi.spyOn(Date, "now").mockReturnValue(Date.now());
    const { bridges, snapshot, push } = shell();
    await mount(bridges);
    await openSheets();
    await press(button("Review plan"));
    const estimate = () => review()?.querySelector(".review-estimate")?.textContent;
    expect(estimate()).toBe("Up 52.0¢ Down 52.1¢ Strike $65,000.51");
    await act(() => vi.advanceTimersByTimeAsync(2_500));
    const settled = commits.mock.calls.length;
    const polls = vi.mocked(bridges.agent.getAgent).mock.calls.length;

    await act(() => vi.advanceTimersByTimeAsync(4_000));
    expect(vi.mocked(bridges.agent.getAgent).mock.calls.length).toBeGreaterThan(polls);
    expect(commits).toHaveBeenCalledTimes(settled);

    push({ ...snapshot, revision: snapshot.revision + 1, market: { ...snapshot.market, prices: [{ symbol: "BTCUSDT", price: "65100.25" }] } });
    expect(estimate()).toBe("Up 52.0¢ Down 52.1¢ Strike $65,100.26");
    expect(commits.mock.calls.length).toBeGreaterThan(settled);
  });
});
