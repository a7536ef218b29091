// The account menu and the Maker risk section inside the page shell: what the shell's state
// holders read is what the section shows, and snapshots that change nothing the menu shows do not
// draw it again.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppSnapshot } from "../model/snapshots";
import { agentSnapshot, fakeAgentBridge } from "../test/agentFixtures";
import { testRoot } from "../test/dom";
import { fakeCore, renderShell, shellBridges } from "../test/shellFixtures";
import { CATALOG, appSnapshot } from "../test/fixtures";
import { LOSS_NOT_OFFERED, liveExchangeRisk } from "../test/riskFixtures";

const renders = vi.hoisted(() => ({ menu: 0 }));
vi.mock("./AccountMenu", async (importOriginal) => {
  const actual = await importOriginal<typeof import("./AccountMenu")>();
  return {
    ...actual,
    AccountMenu: (props: Parameters<typeof actual.AccountMenu>[0]) => {
      renders.menu += 1;
      return actual.AccountMenu(props);
    },
  };
});

const dom = testRoot();

beforeEach(() => {
  window.webkit = { messageHandlers: { veltrano: { postMessage: async () => '{"ok":null}' } } };
  renders.menu = 0;
});
afterEach(() => {
  delete window.webkit;
  localStorage.clear();
  vi.restoreAllMocks();
});

async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i += 1) await Promise.resolve();
  });
}

let revision = 10;
function signedIn(market: Record<string, unknown> = {}): AppSnapshot {
  revision += 1;
  return appSnapshot(
    {
      revision,
      signedIn: true,
      accountId: "acct-1",
      accountProfile: { id: "p1", createdAt: 1, displayName: "Ada", leaderboardOptIn: false, referralCode: null, referralUrl: null },
    },
    {
      connection: "connected",
      connectionHealthy: true,
      catalogAssets: CATALOG,
      exchangeMakerRiskCapability: { available: true, read_allowed: true, write_allowed: true },
      account: { balance: "5", pots: { pnl: "1", credit: "0", deposit: "4", withdrawable: "4", withdrawableStatus: null } },
      ...market,
    } as never,
  );
}

async function mountSignedIn() {
  const openWebLink = vi.fn(async () => null);
  const exchangeRead = vi.fn(async () => ({ ...liveExchangeRisk(), accountId: "acct-1" }));
  const { core, push } = fakeCore(() => signedIn());
  const bridges = shellBridges(core, fakeAgentBridge(() => agentSnapshot()), {
    openWebLink,
    risk: {
      exchangeRisk: { read: exchangeRead, save: vi.fn() },
      loss: { action: vi.fn(async () => ({ ...LOSS_NOT_OFFERED })) },
      assetSettings: { view: vi.fn(async () => Promise.reject(new Error("not needed"))) },
    },
  });
  renderShell(dom, bridges);
  await settle();
  return { push, openWebLink, exchangeRead };
}

const menuButton = () => dom.host.querySelector<HTMLButtonElement>("[aria-label='Account menu']")!;
const menuItem = (start: string) =>
  [...dom.host.querySelectorAll<HTMLButtonElement>("[role=menuitem]")].find((b) => b.textContent?.startsWith(start))!;

describe("the account menu in the shell", () => {
  it("is not drawn again for snapshots that change nothing it shows", async () => {
    const { push } = await mountSignedIn();
    expect(menuButton().textContent).toBe("AAda");
    const settled = renders.menu;
    for (let i = 0; i < 5; i += 1) push(signedIn({ prices: [{ symbol: "BTCUSDT", price: String(65_000 + i) }] }));
    expect(renders.menu).toBe(settled);
    push(signedIn({ account: { balance: "5", pots: { pnl: "2", credit: "0", deposit: "4", withdrawable: "4", withdrawableStatus: null } } }));
    expect(renders.menu).toBe(settled + 1);
  });

  it("opens the portfolio page through the native command", async () => {
    const { openWebLink } = await mountSignedIn();
    act(() => menuButton().click());
    act(() => menuItem("Portfolio ↗").click());
    await settle();
    expect(openWebLink).toHaveBeenCalledWith("https://veltrano.example/portfolio");
  });

  it("shows in Maker risk what the shell's exchange-limits holder read", async () => {
    const { exchangeRead } = await mountSignedIn();
    act(() => menuButton().click());
    act(() => menuItem("Settings…").click());
    const section = [...dom.host.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === "Maker risk")!;
    act(() => section.click());
    await settle();
    expect(exchangeRead).toHaveBeenCalled();
    const text = dom.host.querySelector("[role=dialog]")!.textContent;
    expect(text).toContain("Enforced by the exchange");
    expect(text).toContain("Opted in · v3");
    expect(text).toContain("App monitor");
    expect(dom.host.querySelector<HTMLInputElement>("[aria-label='BTCUSDT 1m above']")?.value).toBe("10");
  });
});
