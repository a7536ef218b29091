import { act, Profiler, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AgentSnapshot } from "../model/snapshots";
import { AGENT_TERMS_TEXT } from "../model/agent";
import { AGENT_TERMS_KEY } from "../settings/storage";
import { fakeAgentBridge } from "../test/agentFixtures";
import { chat, connectedAgent, turn } from "../test/chatFixtures";
import { testRoot } from "../test/dom";
import { AgentChat, type AgentChatProps } from "./AgentChat";
import { ChatController } from "./ChatController";
import { ChatList } from "./ChatList";
import { AgentSetupController } from "./AgentSetupController";
import { resetDismissedSheetUpdates } from "./SheetUpdateNotice";

const dom = testRoot();
const TRADABLE = ["BTCUSDT", "ETHUSDT"];

const buttons = () => [...dom.host.querySelectorAll("button")];
const button = (name: string) => buttons().find((candidate) => candidate.textContent === name || candidate.getAttribute("aria-label") === name);
const text = () => dom.host.textContent ?? "";

async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i += 1) await Promise.resolve();
  });
}

async function press(name: string) {
  const target = button(name);
  if (!target) throw new Error(`no button ${name}`);
  await act(async () => target.click());
  await settle();
}

/** Types into the chat's text box as a user would (React sees an input event). */
function type(value: string) {
  const box = dom.host.querySelector("textarea") as HTMLTextAreaElement;
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")?.set;
  act(() => {
    setter?.call(box, value);
    box.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

function setup(agent: AgentSnapshot, bridge = fakeAgentBridge(() => agent)) {
  const onSnapshot = vi.fn();
  const openHome = vi.fn();
  const controller = new ChatController({ bridge, onSnapshot, openHome });
  return { bridge, controller, onSnapshot, openHome };
}

function chatProps(agent: AgentSnapshot, controller: ChatController, overrides: Partial<AgentChatProps> = {}): AgentChatProps {
  return {
    variant: "home",
    visible: true,
    agent,
    tradable: TRADABLE,
    controller,
    blockedReason: null,
    sidebarHost: false,
    sheetStarted: false,
    sheetFocusRequest: 0,
    sheetUpdateFailure: null,
    onOpenMarkets: () => {},
    onConnect: () => {},
    ...overrides,
  };
}

afterEach(() => {
  localStorage.clear();
  resetDismissedSheetUpdates();
  vi.useRealTimers();
});

describe("the home chat", () => {
  it("greets with prompt ideas, sends the text and keeps Build a structure unavailable", async () => {
    const agent = connectedAgent();
    const { bridge, controller, onSnapshot } = setup(agent);
    dom.render(<AgentChat {...chatProps(agent, controller)} />);
    expect(text()).toContain("Hey, what do you want to do today?");
    expect(button("Build a structure")?.disabled).toBe(true);
    expect(button("Send")?.disabled).toBe(true);

    await press("Ask anything");
    expect((dom.host.querySelector("textarea") as HTMLTextAreaElement).value).toBe(
      "What can I do here? Explain my options and help me decide where to start.",
    );
    await press("Send");
    expect(bridge.sendChat).toHaveBeenCalledExactlyOnceWith("What can I do here? Explain my options and help me decide where to start.");
    expect(onSnapshot).toHaveBeenCalledWith(agent);
    expect((dom.host.querySelector("textarea") as HTMLTextAreaElement).value).toBe("");
  });

  it.each<[string, boolean, "structure" | "making" | null]>([
    ["Take a view", false, "structure"],
    ["Build a custom structure", false, "structure"],
    ["Start market making", false, "making"],
    ["Ask anything", false, null],
    ["Take a view", true, null],
    ["Start market making", true, null],
  ])("%s with an agent connected: %s, opens %s", async (prompt, withAgent, opens) => {
    const agent = withAgent ? connectedAgent() : connectedAgent({}, { selected: null });
    const { controller } = setup(agent);
    const onOpenStructureFlow = vi.fn();
    const onOpenMarketMaking = vi.fn();
    dom.render(<AgentChat {...chatProps(agent, controller, { onOpenStructureFlow, onOpenMarketMaking })} />);
    await press(prompt);
    expect(onOpenStructureFlow).toHaveBeenCalledTimes(opens === "structure" ? 1 : 0);
    expect(onOpenMarketMaking).toHaveBeenCalledTimes(opens === "making" ? 1 : 0);
    // A prompt that opens no screen writes its question; without an agent the line beside it says
    // where to connect one.
    expect((dom.host.querySelector("textarea") as HTMLTextAreaElement).value === "").toBe(opens !== null);
    expect(text().includes("Connect your agent to chat")).toBe(!withAgent);
  });

  it("keeps 1,000 characters outside the basic plane and counts them as 1,000", () => {
    const agent = connectedAgent();
    const { controller } = setup(agent);
    dom.render(<AgentChat {...chatProps(agent, controller)} />);
    type("😀".repeat(1001));
    const box = dom.host.querySelector("textarea") as HTMLTextAreaElement;
    expect([...box.value]).toHaveLength(1000);
    expect(box.value).toBe("😀".repeat(1000));
    expect(text()).toContain("1,000 / 1,000 characters");
  });

  it("shows a failed send's sentence under the turns and keeps the text", async () => {
    const agent = connectedAgent();
    const bridge = fakeAgentBridge(() => agent);
    bridge.sendChat.mockRejectedValueOnce(new Error("transport"));
    const { controller } = setup(agent, bridge);
    dom.render(<AgentChat {...chatProps(agent, controller)} />);
    type("Hello");
    await press("Send");
    expect(dom.host.querySelector(".chat-error")?.textContent).toBe("Could not send your message. Check your agent, then try again.");
    expect((dom.host.querySelector("textarea") as HTMLTextAreaElement).value).toBe("Hello");
  });

  it("draws an agent reply's link and image as text and leaves out its HTML block", () => {
    const reply = "See [docs](javascript:alert(1)) ![chart](https://example.com/x.png)\n\n<iframe src=\"https://example.com\"></iframe>";
    const agent = connectedAgent({ turns: [turn({ kind: "conversation", state: "answered", plan: reply, preview: null })] });
    const { controller } = setup(agent);
    dom.render(<AgentChat {...chatProps(agent, controller)} />);
    const turnView = dom.host.querySelector(".chat-turn") as HTMLElement;
    expect(turnView.querySelectorAll("a, img, iframe")).toHaveLength(0);
    expect(turnView.textContent).toContain("See docs chart");
    expect(turnView.textContent).toContain("Reply complete");
  });

  it("offers Apply plan on a ready plan, disabled while stale or quoting an unlisted asset", async () => {
    const apply = async (given: AgentSnapshot) => {
      const { bridge, controller } = setup(given);
      dom.render(<AgentChat {...chatProps(given, controller)} />);
      return { bridge, applyButton: button("Apply plan") };
    };
    const ready = await apply(connectedAgent({ turns: [turn({ id: 9 })] }));
    expect(ready.applyButton?.disabled).toBe(false);
    await press("Apply plan");
    expect(ready.bridge.applyPlan).toHaveBeenCalledExactlyOnceWith(9);

    expect((await apply(connectedAgent({ turns: [turn({ previewStale: true })] }))).applyButton?.disabled).toBe(true);
    expect(text()).toContain("Preview again: the mandate, agent or limits changed");
    const unlisted = turn({ preview: { assets: [{ symbol: "DOGEUSDT", size: 1, edge: 0.1, vol: [1, 1, 1, 1, 1, 1] }], reason: "x" } });
    expect((await apply(connectedAgent({ turns: [unlisted] }))).applyButton?.disabled).toBe(true);
  });
});

describe("the sheet chat", () => {
  it("appends a preset on a new line, then previews the strategy", async () => {
    const agent = connectedAgent();
    const { bridge, controller } = setup(agent);
    dom.render(<AgentChat {...chatProps(agent, controller, { variant: "sheet" })} />);
    expect(text()).toContain("Getting started");
    expect(text()).toContain("Step 3 of 3");
    type("Keep it small.");
    await press("BTC focus");
    const box = dom.host.querySelector("textarea") as HTMLTextAreaElement;
    expect(box.value.startsWith("Keep it small.\nFocus on BTC across all six horizons.")).toBe(true);
    await press("Preview plan");
    expect(bridge.previewPlan).toHaveBeenCalledExactlyOnceWith(box.value === "" ? expect.stringContaining("Focus on BTC") : box.value);
  });

  it("shows a ready preview's table and goes live from the chat while there is no review page", async () => {
    const agent = connectedAgent({
      turns: [turn({ id: 4, preview: { assets: [{ symbol: "BTCUSDT", size: 1200, edge: 0.015, vol: [0.5, 0.5, 0.5, 0.6, 0.6, 0.6] }], reason: "Small" } })],
      withdrawnByYou: ["BTCUSDT"],
    });
    const { bridge, controller } = setup(agent);
    dom.render(<AgentChat {...chatProps(agent, controller, { variant: "sheet" })} />);
    const table = dom.host.querySelector("table[aria-label='Preview 4']") as HTMLTableElement;
    expect([...table.querySelectorAll("tbody td")].slice(0, 3).map((cell) => cell.textContent)).toEqual(["BTC", "1,200", "0.015"]);
    expect(table.querySelector(".vol-chip")?.textContent).toBe("1m 0.50");
    expect(text()).toContain("This preview quotes BTC. Your allowed-assets limit is unchanged.");
    expect(text()).toContain("Applying this plan re-enables BTC, which you withdrew.");
    expect(text()).toContain("This preview has not been applied. Review the assets and time periods below.");
    await press("Go live");
    expect(bridge.applyPlan).toHaveBeenCalledExactlyOnceWith(4);
  });

  it("opens the review for the ready plan's turn when the review page exists", async () => {
    const agent = connectedAgent({ turns: [turn({ id: 6 })] });
    const onOpenReview = vi.fn();
    const { bridge, controller } = setup(agent);
    dom.render(<AgentChat {...chatProps(agent, controller, { variant: "sheet", onOpenReview })} />);
    await press("Review plan");
    expect(onOpenReview).toHaveBeenCalledExactlyOnceWith(6);
    expect(bridge.applyPlan).not.toHaveBeenCalled();
  });

  it("shows a rejected sheet update until it is dismissed, for the page's life", async () => {
    const agent = connectedAgent();
    const { controller } = setup(agent);
    const failure = { identity: "x", text: "BTC sheet update was rejected: review the plan and try again." };
    dom.render(<AgentChat {...chatProps(agent, controller, { variant: "sheet", sheetUpdateFailure: failure })} />);
    expect(text()).toContain(failure.text);
    await press("Dismiss");
    expect(text()).not.toContain(failure.text);
    dom.render(<AgentChat {...chatProps(agent, controller, { variant: "sheet", sheetUpdateFailure: { ...failure } })} />);
    expect(text()).not.toContain(failure.text);
  });
});

describe("the withdrawal card in a chat turn", () => {
  const proposal = { scope: "assets", assets: ["BTCUSDT"], reason: "Spike", token: "ab".repeat(16), stale: false, requested: false };

  it("requests the withdrawal once with the turn and token, then reports it", async () => {
    const agent = connectedAgent({ turns: [turn({ id: 3, kind: "conversation", state: "answered", preview: null, withdrawalProposal: proposal })] });
    const { bridge, controller, onSnapshot } = setup(agent);
    let resolve: (value: AgentSnapshot) => void = () => {};
    bridge.confirmSheetWithdrawal.mockImplementationOnce(() => new Promise((done) => (resolve = done)));
    dom.render(<AgentChat {...chatProps(agent, controller)} />);
    expect(text()).toContain("Withdraw BTC sheets?");
    await press("Withdraw BTC");
    expect(button("Requesting withdrawal…")?.disabled).toBe(true);
    await act(async () => resolve(agent));
    expect(bridge.confirmSheetWithdrawal).toHaveBeenCalledExactlyOnceWith(3, proposal.token);
    expect(onSnapshot).toHaveBeenCalledWith(agent);
    expect(text()).toContain("Withdrawal requested. Check Sheets for server confirmation.");
  });

  it("shows the fallback sentence when the confirmation fails without one", async () => {
    const agent = connectedAgent({ turns: [turn({ kind: "conversation", state: "answered", preview: null, withdrawalProposal: proposal })] });
    const bridge = fakeAgentBridge(() => agent);
    bridge.confirmSheetWithdrawal.mockRejectedValueOnce({ code: 1 });
    const { controller } = setup(agent, bridge);
    dom.render(<AgentChat {...chatProps(agent, controller)} />);
    await press("Withdraw BTC");
    expect(text()).toContain("Withdrawal could not be confirmed. Check Sheets or ask again.");
    expect(button("Withdraw BTC")?.disabled).toBe(false);
  });
});

describe("closing chats", () => {
  it("a refusal asking for confirmation reads the agent again and opens the confirmation", async () => {
    const listed = connectedAgent({ conversations: [chat(1), chat(2, { title: "Ideas" })] });
    const refreshed = connectedAgent({ conversations: [chat(1), chat(2, { title: "Ideas", hasUnappliedPreview: true })] });
    const bridge = fakeAgentBridge(() => refreshed);
    bridge.closeChat.mockRejectedValueOnce("Confirm closing this chat: it holds an unapplied preview.");
    const { controller, onSnapshot, openHome } = setup(listed, bridge);
    dom.render(<AgentChat {...chatProps(listed, controller)} />);
    await press("Close chat Ideas");
    expect(openHome).toHaveBeenCalled();
    expect(bridge.getAgent).toHaveBeenCalledTimes(1);
    expect(onSnapshot).toHaveBeenCalledWith(refreshed);
    const dialog = dom.host.querySelector("[role=alertdialog]") as HTMLElement;
    expect(dialog.textContent).toContain("Close Ideas?");
    expect(dialog.textContent).toContain(
      "Discard this chat's unapplied preview? The saved mandate, mandate history and live sheet stay unchanged.",
    );
    expect(document.activeElement?.textContent).toBe("Keep chat");
    expect(dom.host.querySelector(".chat-error")).toBeNull();

    await press("Discard preview and close");
    expect(bridge.closeChat.mock.calls).toEqual([
      [2, false],
      [2, true],
    ]);
    expect(dom.host.querySelector("[role=alertdialog]")).toBeNull();
  });

  it("a running chat asks before its run is cancelled, and Escape keeps it", async () => {
    const agent = connectedAgent({ conversations: [chat(1), chat(2, { title: "Busy", running: true })] });
    const { bridge, controller } = setup(agent);
    dom.render(<AgentChat {...chatProps(agent, controller)} />);
    await press("Close chat Busy");
    expect(bridge.closeChat).not.toHaveBeenCalled();
    expect(text()).toContain("Cancel this chat's run and close it?");
    expect(button("Cancel run and close")).toBeDefined();
    const dialog = dom.host.querySelector("[role=alertdialog]") as HTMLElement;
    act(() => {
      dialog.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    expect(dom.host.querySelector("[role=alertdialog]")).toBeNull();
    expect(bridge.closeChat).not.toHaveBeenCalled();
  });

  it("no ninth chat: both new-chat buttons are disabled and the note is shown", () => {
    const eight = connectedAgent({ conversations: Array.from({ length: 8 }, (_, index) => chat(index + 1)) });
    const { controller } = setup(eight);
    dom.render(
      <>
        <ChatList agent={eight} controller={controller} onOpenHome={() => {}} />
        <AgentChat {...chatProps(eight, controller)} />
      </>,
    );
    const newChat = buttons().filter((candidate) => candidate.getAttribute("aria-label") === "New chat");
    expect(newChat).toHaveLength(2);
    expect(newChat.every((candidate) => candidate.disabled)).toBe(true);
    expect(text()).toContain("Eight chats are open. Close a chat to start another.");

    const seven = connectedAgent({ conversations: Array.from({ length: 7 }, (_, index) => chat(index + 1)) });
    dom.render(
      <>
        <ChatList agent={seven} controller={controller} onOpenHome={() => {}} />
        <AgentChat {...chatProps(seven, controller)} />
      </>,
    );
    expect(buttons().filter((candidate) => candidate.getAttribute("aria-label") === "New chat" && !candidate.disabled)).toHaveLength(2);
  });
});

describe("the chat list", () => {
  it("renames a chat and keeps the dialog open with the sentence when it fails", async () => {
    const agent = connectedAgent({ conversations: [chat(1, { title: "Old" })] });
    const bridge = fakeAgentBridge(() => agent);
    bridge.renameChat.mockRejectedValueOnce(new Error("x"));
    const { controller } = setup(agent, bridge);
    dom.render(<ChatList agent={agent} controller={controller} onOpenHome={() => {}} />);
    await press("Chat options Old");
    await press("Rename chat");
    const field = dom.host.querySelector("[role=dialog] input") as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set;
    act(() => {
      setter?.call(field, "New title");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(text()).toContain("9 / 48 characters");
    await press("Save title");
    expect(bridge.renameChat).toHaveBeenCalledWith(1, "New title");
    expect(dom.host.querySelector("[role=dialog] [role=alert]")?.textContent).toBe(
      "Could not rename this chat. Use 1–48 characters and try again.",
    );
    await press("Save title");
    expect(dom.host.querySelector("[role=dialog]")).toBeNull();
  });

  it("moves through the options menu with the keys and returns to its button on Escape", async () => {
    const agent = connectedAgent({ conversations: [chat(1, { title: "Plans" })] });
    const { bridge, controller } = setup(agent);
    dom.render(<ChatList agent={agent} controller={controller} onOpenHome={() => {}} />);
    await press("Chat options Plans");
    const menu = dom.host.querySelector("[role=menu]") as HTMLElement;
    expect(menu.getAttribute("aria-label")).toBe("Chat actions Plans");
    const key = (name: string) =>
      act(() => {
        (document.activeElement as HTMLElement).dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true }));
      });
    expect(document.activeElement?.textContent).toBe("Rename chat");
    key("ArrowDown");
    expect(document.activeElement?.textContent).toBe("Close chat");
    key("ArrowDown");
    expect(document.activeElement?.textContent).toBe("Rename chat");
    key("End");
    expect(document.activeElement?.textContent).toBe("Close chat");
    key("Escape");
    expect(dom.host.querySelector("[role=menu]")).toBeNull();
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Chat options Plans");

    await press("Chat options Plans");
    await press("Close chat");
    expect(bridge.closeChat).toHaveBeenCalledExactlyOnceWith(1, false);
  });

  it("switching to another chat opens the home view first", async () => {
    const agent = connectedAgent({ conversations: [chat(1), chat(2, { title: "Other" })] });
    const { bridge, controller, openHome } = setup(agent);
    const onOpenHome = vi.fn();
    dom.render(<ChatList agent={agent} controller={controller} onOpenHome={onOpenHome} />);
    const [active, other] = [...dom.host.querySelectorAll<HTMLButtonElement>(".chat-row-tab")];
    await act(async () => active.click());
    expect(onOpenHome).toHaveBeenCalledTimes(1);
    expect(bridge.switchChat).not.toHaveBeenCalled();
    await act(async () => other.click());
    await settle();
    expect(openHome).toHaveBeenCalled();
    expect(bridge.switchChat).toHaveBeenCalledExactlyOnceWith(2);
  });
});

describe("focus requests of the sheet chat", () => {
  it.each<[string, AgentSnapshot, string, string]>([
    ["without an agent, the primary action", connectedAgent({}, { selected: null }), "", "Connect agent"],
    ["without text or a ready plan, the first preset", connectedAgent(), "", "Conservative BTC + ETH"],
    ["with text but Preview disabled, the text box", connectedAgent({}, { paused: true }), "Quote BTC", "TEXTAREA"],
    ["with a strategy written, the primary action", connectedAgent(), "Quote BTC", "Preview plan"],
  ])("%s", async (_, agent, draft, focused) => {
    const { controller } = setup(agent);
    controller.setDraft("sheet:1", draft);
    const props = chatProps(agent, controller, { variant: "sheet" });
    dom.render(<AgentChat {...props} />);
    expect(document.activeElement).toBe(document.body);
    dom.render(<AgentChat {...props} sheetFocusRequest={1} />);
    await act(() => new Promise((done) => requestAnimationFrame(() => done(null))));
    const active = document.activeElement as HTMLElement;
    expect(active.tagName === "TEXTAREA" ? "TEXTAREA" : active.textContent).toBe(focused);
  });
});

describe("the chat tabs without the sidebar", () => {
  it.each<[string, number, number | null]>([
    ["ArrowRight", 1, 2],
    ["ArrowLeft", 1, 3],
    ["End", 1, 3],
    ["Home", 2, 1],
    ["ArrowRight", 3, 1],
    ["Home", 1, null],
  ])("%s from chat %s switches to %s", (key, active, target) => {
    const agent = connectedAgent({ conversationId: active, conversations: [chat(1), chat(2), chat(3)] });
    const { bridge, controller } = setup(agent);
    dom.render(<AgentChat {...chatProps(agent, controller)} />);
    const tabs = dom.host.querySelector("[role=tablist]") as HTMLElement;
    act(() => {
      tabs.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
    });
    expect(bridge.switchChat.mock.calls).toEqual(target === null ? [] : [[target]]);
  });
});

describe("saved history and the workflow reset", () => {
  it("builds the history only while open, newest version first", () => {
    const agent = connectedAgent({
      mandate: { version: 2, text: "Quote BTC wide" },
      mandateVersions: [
        { version: 1, text: "First" },
        { version: 2, text: "Quote BTC wide" },
      ],
      messages: [
        { turnId: 1, role: "user", text: "Hi **there**" },
        { turnId: 1, role: "assistant", text: "**Hello**", truncated: true },
      ],
    });
    const { controller } = setup(agent);
    dom.render(<AgentChat {...chatProps(agent, controller)} />);
    const history = dom.host.querySelector(".chat-history") as HTMLDetailsElement;
    expect(history.textContent).toBe("History & versions");
    act(() => {
      history.open = true;
      history.dispatchEvent(new Event("toggle"));
    });
    const shown = history.textContent ?? "";
    expect(shown).toContain("Standing mandatev2 · 14 / 2,000 characters");
    expect(shown).toContain("2 / 50");
    expect(shown.indexOf("Version 2")).toBeLessThan(shown.indexOf("Version 1"));
    expect(shown).toContain("2 / 200 messages");
    expect(shown).toContain("Hi **there**");
    expect(history.querySelector(".agent-markdown strong")?.textContent).toBe("Hello");
    expect(shown).toContain("Reply shortened");
  });

  it("offers the reset when the saved workflow cannot be read, and shows a failed reset under it", async () => {
    const agent = connectedAgent({ error: "Saved agent settings could not be read." });
    const bridge = fakeAgentBridge(() => agent);
    bridge.resetWorkflow.mockRejectedValueOnce(null);
    const { controller } = setup(agent, bridge);
    dom.render(<AgentChat {...chatProps(agent, controller)} />);
    const notice = () => dom.host.querySelector(".workflow-store-notice") as HTMLElement;
    expect(notice().textContent).toContain("Saved agent settings could not be read.");
    expect(notice().textContent).toContain("Reset clears saved plans and conversation, allows no assets and leaves no active mandate.");
    await press("Reset saved agent settings");
    expect(bridge.resetWorkflow).toHaveBeenCalledOnce();
    expect(notice().textContent).toContain("Could not reset saved settings. Check local storage access and try again.");
  });
});

describe("renders of the chat and the chat list", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it("an agent poll equal to the held snapshot commits nothing", async () => {
    localStorage.setItem(AGENT_TERMS_KEY, JSON.stringify({ version: "L-2/v1", text: AGENT_TERMS_TEXT }));
    let agent = connectedAgent({ turns: [turn()], conversations: [chat(1)] });
    const bridge = fakeAgentBridge(() => structuredClone(agent));
    const commits = { chat: 0, list: 0 };
    const noop = () => {};
    // The shell's part: it holds what the agent polls hand it.
    let deliver: (next: AgentSnapshot) => void = noop;
    const chats = new ChatController({ bridge, onSnapshot: (next) => deliver(next), openHome: noop });
    function Shell() {
      const [held, setHeld] = useState<AgentSnapshot>();
      deliver = setHeld;
      return (
        <>
          <Profiler id="list" onRender={() => commits.list++}>
            <ChatList agent={held} controller={chats} onOpenHome={noop} />
          </Profiler>
          <Profiler id="chat" onRender={() => commits.chat++}>
            <AgentChat {...chatProps(held as AgentSnapshot, chats, { variant: "sheet", onOpenMarkets: noop, onConnect: noop })} />
          </Profiler>
        </>
      );
    }
    const polls = new AgentSetupController({ bridge, onSnapshot: (next) => deliver(next), onFreshConnection: noop });
    polls.setInputs({ assets: ["BTCUSDT"], setupEnabled: true, sectionVisible: false });
    dom.render(<Shell />);
    polls.start();
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(text()).toContain("Ready to review");
    const settled = { ...commits };

    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(bridge.getAgent.mock.calls.length).toBeGreaterThanOrEqual(5);
    expect(commits).toEqual(settled);

    agent = { ...agent, running: true };
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    expect(text()).toContain("An agent run is in progress.");
    expect(commits.chat).toBeGreaterThan(settled.chat);
    polls.stop();
  });
});
