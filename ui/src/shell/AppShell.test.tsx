import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { testRoot } from "../test/dom";
import type { ShellBridges } from "../bridge/core";
import type { AppSnapshot } from "../model/snapshots";
import { SettingsProvider } from "../settings/SettingsProvider";
import type { MakerLossAction } from "../model/limits";
import { appSnapshot, CATALOG } from "../test/fixtures";
import { agentSnapshot, fakeAgentBridge } from "../test/agentFixtures";
import { LOSS_NOT_OFFERED, liveExchangeRisk } from "../test/riskFixtures";
import { AppShell } from "./AppShell";

const dom = testRoot();

beforeEach(() => {
  // The shell's transport is present: the page runs inside the desktop app.
  window.webkit = { messageHandlers: { veltrano: { postMessage: async () => '{"ok":null}' } } };
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  delete window.webkit;
  localStorage.clear();
  vi.restoreAllMocks();
});

type Reply<T> = T | { reject: unknown };
const answer = <T,>(reply: Reply<T>): Promise<T> =>
  typeof reply === "object" && reply !== null && "reject" in reply ? Promise.reject(reply.reject) : Promise.resolve(reply as T);

function fakeBridges(options: { snapshot?: Reply<AppSnapshot>; signIn?: Reply<AppSnapshot> } = {}) {
  let push: (snapshot: AppSnapshot) => void = () => {};
  let revision = 10;
  const reply = (extra: Partial<AppSnapshot> = {}, market = {}) => appSnapshot({ revision: ++revision, ...extra }, market);
  const core = {
    snapshot: vi.fn(() => answer(options.snapshot ?? reply())),
    signIn: vi.fn(() => answer(options.signIn ?? reply({ signedIn: true, accountId: "a1" }, { connection: "connected", catalogAssets: CATALOG }))),
    cancelSignIn: vi.fn(async () => reply()),
    signOut: vi.fn(async () => reply()),
    stop: vi.fn(async () => reply({ signedIn: true, stopped: true, accountId: "a1" }, { catalogAssets: CATALOG })),
    resume: vi.fn(async () => reply()),
    reconnect: vi.fn(async () => reply()),
    setQuoteAssets: vi.fn(async (_assets: string[]) => reply({ signedIn: true, accountId: "a1" }, { catalogAssets: CATALOG })),
    subscribe: vi.fn(async (handler: (snapshot: AppSnapshot) => void) => {
      push = handler;
      return () => {};
    }),
  };
  const bridges: ShellBridges = {
    core,
    agent: fakeAgentBridge(),
    updates: {
      availableUpdate: vi.fn(async () => null),
      installUpdate: vi.fn(async () => null),
      checkForUpdates: vi.fn(async () => ({ status: "current" })),
      onUpdateAvailable: vi.fn(async () => () => {}),
    },
    openWebLink: vi.fn(async () => null),
    onOpenSettings: vi.fn(async () => () => {}),
  };
  return { bridges, core, push: (snapshot: AppSnapshot) => act(() => push(snapshot)) };
}

async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i += 1) await Promise.resolve();
  });
}

async function mount(bridges: ShellBridges) {
  dom.render(
      <SettingsProvider>
        <AppShell bridges={bridges} notifications={{ granted: async () => false, request: async () => false, send: () => {} }} />
      </SettingsProvider>,
  );
  await settle();
}

const button = (name: string) =>
  [...dom.host.querySelectorAll("button")].find((candidate) => candidate.textContent === name);

describe("AppShell", () => {
  it("starts once, then enables Sign in", async () => {
    const { bridges, core } = fakeBridges();
    await mount(bridges);
    expect(core.subscribe).toHaveBeenCalledOnce();
    expect(core.snapshot).toHaveBeenCalledOnce();
    expect(bridges.agent.getAgent).toHaveBeenCalledOnce();
    expect(core.setQuoteAssets).not.toHaveBeenCalled();
    expect(button("Sign in")?.disabled).toBe(false);
    expect(dom.host.textContent).toContain("○ Signed out");
  });

  it("shows a refused snapshot on the sign-in screen and keeps Sign in disabled", async () => {
    const { bridges } = fakeBridges({ snapshot: { reject: "state not managed for field `core` on command `get_snapshot`" } });
    await mount(bridges);
    expect(dom.host.querySelector("[role=alert]")?.textContent).toBe(
      "state not managed for field `core` on command `get_snapshot`",
    );
    expect(button("Sign in")?.disabled).toBe(true);
  });

  it("a failed sign-in shows its sentence and offers Retry", async () => {
    const { bridges } = fakeBridges({ signIn: { reject: "Sign-in cancelled" } });
    await mount(bridges);
    act(() => button("Sign in")!.click());
    await settle();
    expect(dom.host.querySelector("[role=alert]")?.textContent).toBe("Sign-in cancelled");
    expect(button("Retry")).toBeDefined();
  });

  it("after sign-in sends the quote choices once per account and tradable list", async () => {
    const { bridges, core, push } = fakeBridges();
    await mount(bridges);
    act(() => button("Sign in")!.click());
    await settle();
    expect(dom.host.querySelector("main")?.getAttribute("aria-label")).toBe("Trading workspace");
    expect(core.setQuoteAssets.mock.calls).toEqual([[["BTCUSDT", "ETHUSDT", "SOLUSDT"]]]);

    push(appSnapshot({ revision: 50, signedIn: true, accountId: "a1" }, { catalogAssets: CATALOG }));
    await settle();
    expect(core.setQuoteAssets).toHaveBeenCalledTimes(1);

    push(appSnapshot({ revision: 51, signedIn: true, accountId: "a1" }, { catalogAssets: CATALOG.slice(0, 2) }));
    await settle();
    expect(core.setQuoteAssets.mock.calls.at(-1)).toEqual([["BTCUSDT", "ETHUSDT"]]);

    push(appSnapshot({ revision: 60, signedIn: true, accountId: "a2" }, { catalogAssets: CATALOG.slice(0, 2) }));
    await settle();
    expect(core.setQuoteAssets).toHaveBeenCalledTimes(3);
  });

  it("ignores an event older than a command's result", async () => {
    const { bridges, push } = fakeBridges();
    await mount(bridges);
    act(() => button("Sign in")!.click());
    await settle();
    push(appSnapshot({ revision: 1, signedIn: false }));
    await settle();
    expect(dom.host.querySelector("main")?.getAttribute("aria-label")).toBe("Trading workspace");
  });

  it("STOP runs through the action runner and shows the stop banner", async () => {
    const { bridges, core } = fakeBridges();
    await mount(bridges);
    act(() => button("Sign in")!.click());
    await settle();
    act(() => button("STOP")!.click());
    act(() => button("STOP")!.click());
    await settle();
    expect(core.stop).toHaveBeenCalledOnce();
    expect(dom.host.textContent).toContain("■ Stopped — quoting paused");
    expect(button("STOP")?.disabled).toBe(true);
  });

  it("signing out from the settings returns to the sign-in screen and closes the settings", async () => {
    const { bridges, core } = fakeBridges();
    await mount(bridges);
    act(() => button("Sign in")!.click());
    await settle();
    act(() => dom.host.querySelector<HTMLButtonElement>("[aria-label='Account menu']")!.click());
    act(() => [...dom.host.querySelectorAll<HTMLButtonElement>("[role=menuitem]")].find((b) => b.textContent?.startsWith("Settings…"))!.click());
    act(() => button("Account & security")!.click());
    act(() => button("Sign out of this device")!.click());
    await settle();
    expect(core.signOut).toHaveBeenCalledOnce();
    expect(button("Sign in")).toBeDefined();
    act(() => button("Sign in")!.click());
    await settle();
    expect(dom.host.querySelector("[role=dialog]")).toBeNull();
  });

  it("the Sheets page shows the Risk and limits card once the account's sheet was shown", async () => {
    const { bridges, push } = fakeBridges();
    const exchangeRead = vi.fn(async () => ({ ...liveExchangeRisk(), accountId: "a1" }));
    const lossAction = vi.fn(async (_: MakerLossAction) => ({ ...LOSS_NOT_OFFERED }));
    const assetSettingsView = vi.fn(() => Promise.reject("Command asset_settings_view is not available in this build"));
    bridges.risk = {
      exchangeRisk: { read: exchangeRead, save: vi.fn() },
      loss: { action: lossAction },
      assetSettings: { view: assetSettingsView },
    };
    await mount(bridges);
    act(() => button("Sign in")!.click());
    await settle();
    // Read at sign-in, and again as the quote choices' answer moves the connection's scope.
    expect(exchangeRead).toHaveBeenCalledTimes(2);
    expect(lossAction.mock.calls).toEqual([[{ type: "refresh" }]]);

    act(() => button("Sheets")!.click());
    await settle();
    expect(dom.host.querySelector("[aria-label='Risk and limits']")).toBeNull();
    expect(assetSettingsView).toHaveBeenCalledOnce();

    const signedIn = { signedIn: true, accountId: "a1" };
    push(appSnapshot({ revision: 70, ...signedIn }, { connection: "connected", catalogAssets: CATALOG, sheets: [{ symbol: "BTCUSDT" }] }));
    await settle();
    const card = dom.host.querySelector("[aria-label='Risk and limits']");
    expect(card?.querySelector(".risk-status")?.textContent).toBe("Paused Save your limits in Settings, Markets to start");

    // Started once, the card stays when the sheet goes.
    push(appSnapshot({ revision: 71, ...signedIn }, { connection: "connected", catalogAssets: CATALOG, sheets: [] }));
    await settle();
    expect(dom.host.querySelector("[aria-label='Risk and limits']")).not.toBeNull();
    act(() => button("Settings → Markets")!.click());
    expect(dom.host.querySelector("[role=dialog]")).not.toBeNull();
  });

  it("connecting the agent from the summary beside STOP goes on to Sheets", async () => {
    const { bridges } = fakeBridges();
    let selected: "claude" | "codex" | null = null;
    const agent = fakeAgentBridge(() => agentSnapshot({ selected }));
    agent.configure.mockImplementation(async (kind) => {
      selected = kind as "claude" | "codex" | null;
      return null;
    });
    bridges.agent = agent;
    await mount(bridges);
    act(() => button("Sign in")!.click());
    await settle();
    const summary = () => dom.host.querySelector<HTMLButtonElement>("[aria-label='Agent settings']");
    expect(summary()?.textContent).toBe("Agent not connected");
    // Assistive technology hears the state too, as the button's description.
    const description = () => document.getElementById(summary()!.getAttribute("aria-describedby") ?? "")?.textContent;
    expect(description()).toBe("Agent not connected");

    act(() => summary()!.click());
    expect(dom.host.querySelector("[role=dialog] [aria-label='Agent connection']")).not.toBeNull();
    expect(button("Connect Claude Code")).toBeUndefined();
    act(() => dom.host.querySelector<HTMLInputElement>("[aria-label='Agent connection'] input[type=checkbox]")!.click());
    act(() => button("Connect Claude Code")!.click());
    await settle();

    expect(agent.test.mock.calls).toEqual([["claude", false]]);
    expect(agent.configure.mock.calls).toEqual([["claude", ["BTCUSDT", "ETHUSDT", "SOLUSDT"]]]);
    expect(dom.host.querySelector("[role=dialog]")).toBeNull();
    expect(button("Sheets")?.getAttribute("aria-current")).toBe("page");
    expect(summary()?.textContent).toBe("Claude Code · ready");
    expect(description()).toBe("Claude Code · ready");
  });
});
