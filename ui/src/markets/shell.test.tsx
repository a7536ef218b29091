// The Markets section inside the page shell: the allowed-assets notice on home opens Markets with
// every listed asset staged, and a save hands the new agent snapshot to the shell.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { WorkflowSnapshot } from "../model/snapshots";
import { agentSnapshot, fakeAgentBridge } from "../test/agentFixtures";
import { testRoot } from "../test/dom";
import { fakeCore, renderShell, shellBridges } from "../test/shellFixtures";
import { CATALOG, appSnapshot } from "../test/fixtures";
import { assetReview, assetView } from "../test/marketsFixtures";
import { ALL_LISTED_STAGED } from "./AssetSettings";
import type { MarketsBridges } from "./bridge";

const dom = testRoot();

beforeEach(() => {
  window.webkit = { messageHandlers: { veltrano: { postMessage: async () => '{"ok":null}' } } };
});
afterEach(() => {
  delete window.webkit;
  localStorage.clear();
});

async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i += 1) await Promise.resolve();
  });
}

const button = (name: string) => [...dom.host.querySelectorAll("button")].find((each) => each.textContent === name);

describe("Markets in the page shell", () => {
  it("the notice's Allow all opens Markets with every listed asset staged; a save hands over the agent", async () => {
    const workflow: WorkflowSnapshot = {
      needsInitialLimits: false,
      limits: { allowedAssets: ["BTCUSDT"], allowedAssetMode: "selected", maxSizes: { BTCUSDT: 10 } },
    };
    const signedIn = (revision: number) =>
      appSnapshot({ revision, signedIn: true, accountId: "acct-1" }, { connection: "connected", catalogAssets: CATALOG });
    const allowedAll = { allowedAssets: ["BTCUSDT", "ETHUSDT", "SOLUSDT"], allowedAssetMode: "allListed" as const };
    const saved = assetView({ agent: agentSnapshot({ workflow: { ...workflow, revision: 2, limits: allowedAll } }) });
    const markets: MarketsBridges = {
      assetSettings: {
        view: vi.fn(async () => assetView()),
        review: vi.fn(async (_account, draft) => assetReview(draft)),
        apply: vi.fn(async () => saved),
        acknowledge: vi.fn(async () => assetView().preferences),
      },
      make: () => {
        throw new Error("no Make action expected");
      },
    };
    let revision = 10;
    const { core } = fakeCore(() => signedIn(++revision));
    const bridges = shellBridges(core, fakeAgentBridge(() => agentSnapshot({ workflow })), { markets });
    renderShell(dom, bridges);
    await settle();
    expect(dom.host.textContent).toContain("You allow 1 of 3 listed assets.");

    act(() => button("Allow all listed assets?")!.click());
    await settle();
    const section = dom.host.querySelector("[aria-label='Shared asset settings']")!;
    expect(section.textContent).toContain(ALL_LISTED_STAGED);
    expect(section.querySelector<HTMLInputElement>("input[aria-label='Quote sheets all listed assets']")!.checked).toBe(true);

    act(() => button("Review asset changes")!.click());
    await settle();
    act(() => button("Save reviewed assets")!.click());
    await settle();
    expect(markets.assetSettings.apply).toHaveBeenCalledOnce();
    // The saved limits reach the shell: every listed asset is allowed, so the notice is gone.
    act(() => button("Close Esc")!.click());
    await settle();
    expect(dom.host.textContent).not.toContain("listed assets.");
  });
});
