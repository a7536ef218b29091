// The chats inside the shell: where they are drawn, the sheet-update notice before and after a
// sheet was started, and how often the chat and the chat list are drawn again.
import { act, memo } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeAgentBridge } from "../test/agentFixtures";
import { connectedAgent } from "../test/chatFixtures";
import { testRoot } from "../test/dom";
import { appSnapshot, CATALOG } from "../test/fixtures";
import { fakeCore, renderShell, shellBridges } from "../test/shellFixtures";
import { resetDismissedSheetUpdates } from "../agent/SheetUpdateNotice";

// Each drawing of the chat panels and the chat list, counted.
const draws = vi.hoisted(() => ({ chat: 0, list: 0 }));
vi.mock("../agent/AgentChat", async (original) => {
  const actual = await original<typeof import("../agent/AgentChat")>();
  const Inner = actual.AgentChat;
  return {
    ...actual,
    AgentChat: memo((props: import("../agent/AgentChat").AgentChatProps) => {
      draws.chat++;
      return <Inner {...props} />;
    }),
  };
});
vi.mock("../agent/ChatList", async (original) => {
  const actual = await original<typeof import("../agent/ChatList")>();
  const Inner = actual.ChatList;
  return {
    ...actual,
    ChatList: memo((props: import("../agent/ChatList").ChatListProps) => {
      draws.list++;
      return <Inner {...props} />;
    }),
  };
});

const dom = testRoot();
const SIGNED_IN = { signedIn: true, accountId: "a1" };
const PRICES = [{ symbol: "BTCUSDT", price: "65000" }];

beforeEach(() => {
  window.webkit = { messageHandlers: { veltrano: { postMessage: async () => '{"ok":null}' } } };
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  delete window.webkit;
  localStorage.clear();
  resetDismissedSheetUpdates();
  vi.restoreAllMocks();
});

async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i += 1) await Promise.resolve();
  });
}

const market = (extra: Record<string, unknown> = {}) => ({ connection: "connected", catalogAssets: CATALOG, prices: PRICES, ...extra });

async function signedInShell() {
  let revision = 10;
  const agent = connectedAgent();
  const { core, push } = fakeCore(() => appSnapshot({ revision: ++revision, ...SIGNED_IN }, market()));
  renderShell(dom, shellBridges(core, fakeAgentBridge(() => agent)));
  await settle();
  return {
    push: async (extra: Record<string, unknown>) => {
      push(appSnapshot({ revision: ++revision + 100, ...SIGNED_IN }, market(extra)));
      await settle();
    },
  };
}

const button = (name: string) =>
  [...dom.host.querySelectorAll("button")].find((candidate) => candidate.textContent === name);
const text = () => dom.host.textContent ?? "";

describe("the chats in the shell", () => {
  it("draws the chat list in the sidebar and the home chat in the home view", async () => {
    await signedInShell();
    expect(dom.host.querySelector(".chat-list-host [aria-label='Chats']")).not.toBeNull();
    expect(dom.host.querySelector(".chat-home")).not.toBeNull();
    // The sidebar holds the chat list, so the panel leaves out its own title row and tabs.
    expect(dom.host.querySelector(".chat-home .chat-title-row, .chat-home .recent-chats")).toBeNull();
    expect(text()).toContain("Hey, what do you want to do today?");
  });

  it("a refused first sheet update keeps the sheet chat with its notice; a started sheet shows it on the sheets page", async () => {
    const shell = await signedInShell();
    act(() => button("Sheets")!.click());
    await shell.push({ sheetStatus: [{ updateId: 1, symbol: "BTCUSDT", status: "validation" }] });
    const rejected = "BTC sheet update was rejected: the sheet values did not pass validation. Review the plan and try again.";
    expect(dom.host.querySelector(".chat-sheet")).not.toBeNull();
    expect(dom.host.querySelector(".chat-sheet .sheet-update-notice")?.textContent).toContain(rejected);

    await shell.push({ sheetStatus: [{ updateId: 2, symbol: "BTCUSDT", status: "accepted" }], liveSheet: { version: 1, sentAt: 1 } });
    expect(dom.host.querySelector(".chat-sheet")).toBeNull();
    await shell.push({ sheetStatus: [{ updateId: 3, symbol: "BTCUSDT", status: "rate_limited" }], liveSheet: { version: 1, sentAt: 1 } });
    expect(dom.host.querySelector(".sheet-update-notice")?.textContent).toContain(
      "BTC sheet update was rejected: too many updates were sent. Wait before trying again.",
    );
    // The notice's own "Dismiss": the page may show other notices with one.
    act(() => dom.host.querySelector<HTMLButtonElement>(".sheet-update-notice button")!.click());
    expect(dom.host.querySelector(".sheet-update-notice")).toBeNull();
  });

  it("a price-only push draws neither the chat nor the chat list again", async () => {
    const shell = await signedInShell();
    const before = { ...draws };
    await shell.push({ prices: [{ symbol: "BTCUSDT", price: "65001" }] });
    await shell.push({ prices: [{ symbol: "BTCUSDT", price: "65002" }] });
    expect(text()).toContain("65,002");
    expect(draws).toEqual(before);
  });
});
