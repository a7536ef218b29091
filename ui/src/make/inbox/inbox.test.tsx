import { act, useCallback, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { testRoot } from "../../test/dom";
import { armedSnapshot, draft, inboxItem, NOW, risk } from "../../test/inboxFixtures";
import { subscription } from "../../test/marketsFixtures";
import { createMakeBridge, makeErrorText, type MakeTransport } from "../MakeBridge";
import type { InboxItem, MakeError, MakeInput, MakeSnapshot } from "../types";
import { MAKE_TABS } from "../MakeTabs";
import { MakeWorkspace } from "../MakeWorkspace";
import { InboxPanel } from "./InboxPanel";
import { approvalBlockers, exactUsd, riskFreshness, riskKey, sameDraft } from "./model";

describe("the risk review's identity and freshness", () => {
  it("leaves the review time out of its identity, and nothing else", () => {
    expect(riskKey(risk({ asOf: NOW - 1 }))).toBe(riskKey(risk({ asOf: NOW - 50_000 })));
    expect(riskKey(risk({ makerFeeUsd: "0.600001" }))).not.toBe(riskKey(risk()));
    expect(riskKey(risk({ reducingExistingExposure: true }))).not.toBe(riskKey(risk()));
  });

  it.each([
    ["59,999 ms old", "fresh", risk({ asOf: NOW - 59_999 }), NOW],
    ["60,000 ms old", "expired", risk({ asOf: NOW - 60_000 }), NOW],
    ["taken at server time", "fresh", risk({ asOf: NOW }), NOW],
    ["1 ms ahead of server time", "ahead", risk({ asOf: NOW + 1 }), NOW],
    ["without server time", "noTime", risk(), null],
    ["of another version", "invalid", risk({ version: 2 }), NOW],
    ["with an amount that is a number", "invalid", { ...risk(), balanceUsd: 1000 }, NOW],
    ["with an amount in exponent form", "invalid", risk({ collateralUsd: "1e3" }), NOW],
    ["with a zero time", "invalid", risk({ asOf: 0 }), NOW],
    ["with a time past the last date", "invalid", risk({ asOf: 8_640_000_000_000_001 }), NOW],
    ["missing", "invalid", null, NOW],
  ])("a review %s is %s", (_name, expected, review, now) => {
    expect(riskFreshness(review, now)).toBe(expected);
  });

  it.each([
    ["-12.5", false, "−$12.5"],
    ["1234567.000001", true, "+$1,234,567.000001"],
    ["-0.000000", true, "$0.000000"],
    ["+0", true, "$0"],
    ["40.600000", false, "$40.600000"],
  ])("the exact amount %s reads %s", (text, signed, shown) => {
    expect(exactUsd(text, signed)).toBe(shown);
  });
});

describe("the rules an approval waits on", () => {
  it("lists every blocker in order", () => {
    const snapshot = armedSnapshot({ paused: true, reconciliation: { status: "pending", explicitResumeRequired: true } });
    const item = inboxItem({ modeChoiceRequired: true, requestToken: null, status: "needsChoice" });
    expect(approvalBlockers(item, snapshot, NOW + 45_000, true, "awaitingQuoteApproval")).toEqual([
      "Operation pending",
      "Make paused · Resume required",
      "Exchange sync pending",
      "Explicit Resume required",
      "Choose subscription · handling conflict",
      "Request context unavailable · Refresh Make",
      "Request window closed",
      "Request status: needs choice",
    ]);
    expect(approvalBlockers(inboxItem(), armedSnapshot(), null, false, "awaitingQuoteApproval")).toEqual([
      "Server time unavailable",
    ]);
  });

  it("sees a draft with its bands in another order as another draft", () => {
    const two = [
      { asset: "BTCUSDT", ref_price: "1", max_move_bps: "5" },
      { asset: "ETHUSDT", ref_price: "2", max_move_bps: "5" },
    ];
    expect(sameDraft(draft({ bands: two }), draft({ bands: [...two] }))).toBe(true);
    expect(sameDraft(draft({ bands: two }), draft({ bands: [two[1], two[0]] }))).toBe(false);
    expect(sameDraft(draft(), draft({ premiumUsd: "60.0" }))).toBe(false);
  });
});

// The inbox inside a stand-in for the workspace: the snapshot it holds, its busy flag and its
// `run`, with a bridge that records every Make input and answers from `replies`.
function workspace(initial: MakeSnapshot) {
  const root = testRoot();
  const sent: MakeInput[] = [];
  const replies: Partial<Record<MakeInput["action"], (input: MakeInput) => MakeSnapshot | MakeError>> = {};
  let setShown: (snapshot: MakeSnapshot) => void = () => undefined;
  const errors: string[] = [];
  beforeEach(() => {
    sent.length = 0;
    errors.length = 0;
    for (const key of Object.keys(replies)) delete replies[key as MakeInput["action"]];
  });
  const transport: MakeTransport = {
    send: ({ input }) => {
      sent.push(input);
      const reply = replies[input.action]?.(input);
      if (!reply) return Promise.reject({ code: "unavailable", message: input.action });
      return "code" in reply ? Promise.reject(reply) : Promise.resolve(reply);
    },
    listen: () => Promise.resolve(() => undefined),
  };
  const bridge = createMakeBridge("acct-1", transport);

  function Workspace() {
    const [snapshot, setSnapshot] = useState(initial);
    const [busy, setBusy] = useState(false);
    setShown = setSnapshot;
    const run = useCallback(
      async (action: () => Promise<MakeSnapshot>) => {
        if (busy) return;
        setBusy(true);
        try {
          const reply = await action();
          setSnapshot((held) => (reply.revision >= held.revision ? reply : held));
        } catch (error) {
          errors.push(makeErrorText(error));
        } finally {
          setBusy(false);
        }
      },
      [busy],
    );
    return (
      <InboxPanel
        snapshot={snapshot}
        bridge={bridge}
        run={run}
        busy={busy}
        now={NOW}
        onOpenSubscriptions={() => undefined}
      />
    );
  }

  const button = (name: string) =>
    [...root.host.querySelectorAll("button")].find(
      (b) => b.textContent === name || b.getAttribute("aria-label") === name,
    ) as HTMLButtonElement;
  return {
    root,
    sent,
    replies,
    errors,
    button,
    text: () => root.host.textContent ?? "",
    mount: () => root.render(<Workspace />),
    show: (snapshot: MakeSnapshot) => act(() => setShown(snapshot)),
    click: async (name: string) => {
      await act(async () => {
        button(name).click();
      });
    },
    open: async (rfqId = "rfq-1") => {
      await act(async () => {
        button(`Open RFQ ${rfqId}`).click();
      });
    },
  };
}

function withItem(snapshot: MakeSnapshot, item: Partial<InboxItem>, revision = snapshot.revision + 1): MakeSnapshot {
  return { ...snapshot, revision, inbox: [inboxItem(item)] };
}

describe("the quote review", () => {
  const base = armedSnapshot();
  const page = workspace(base);

  it("sends 'approveQuote' with the token of the matching fresh review, once", async () => {
    page.mount();
    await page.open();
    page.replies.approveQuote = () => withItem(base, { status: "live", draftQuote: null, quoteReview: null });
    expect(page.button("Approve exact quote").disabled).toBe(false);
    await page.click("Approve exact quote");
    expect(page.sent).toEqual([{ action: "approveQuote", expectedRevision: 20, rfqId: "rfq-1", reviewToken: "review-token-1" }]);
  });

  it("writes the review's times in the app's time format, without milliseconds", async () => {
    const reviewed = draft({ validUntil: NOW + 30_272 });
    page.mount();
    page.show(withItem(base, { draftQuote: reviewed, quoteReview: { ...inboxItem().quoteReview!, draft: reviewed, risk: risk({ asOf: NOW - 4_728 }) } }));
    await page.open();
    expect(page.text()).toContain("As of 2025-12-31 23:59:55 UTC (server time)");
    expect(page.text()).toContain("Valid until 2026-01-01 00:00:30 UTC.");
    expect(page.text()).not.toMatch(/\d\d:\d\d:\d\d\.\d{3}Z/);
  });

  it.each([
    ["the draft was priced again", { draftQuote: draft({ revision: 4 }) }, "Quote review is stale. Request a fresh exact review before approval."],
    ["the request changed", { requestToken: "req-token-2" }, "Quote review is stale. Request a fresh exact review before approval."],
    ["the draft is gone", { draftQuote: null }, "Quote draft expired. Refresh to price it again."],
    [
      "the draft's validity ran out",
      { draftQuote: draft({ validUntil: NOW }), quoteReview: { ...inboxItem().quoteReview!, draft: draft({ validUntil: NOW }) } },
      "Quote draft expired. Refresh to price it again.",
    ],
    [
      "its risk is a minute old",
      { quoteReview: { ...inboxItem().quoteReview!, risk: risk({ asOf: NOW - 60_000 }) } },
      "Risk expired · Review again before approval.",
    ],
    [
      "its risk is 1 ms ahead of server time",
      { quoteReview: { ...inboxItem().quoteReview!, risk: risk({ asOf: NOW + 1 }) } },
      "Risk timestamp ahead of server time · Review again before approval.",
    ],
    [
      "its risk cannot be read",
      { quoteReview: { ...inboxItem().quoteReview!, risk: null } },
      "Risk data unavailable · Review again before approval.",
    ],
  ])("holds approval back when %s", async (_name, change, reason) => {
    page.mount();
    page.show(withItem(base, change as Partial<InboxItem>));
    await page.open();
    expect(page.text()).toContain(reason);
    expect(page.button("Approve exact quote").disabled).toBe(true);
  });

  it("holds approval back when the configuration changed", async () => {
    page.mount();
    page.show({ ...base, revision: 21, configurationRevision: 8 });
    await page.open();
    expect(page.text()).toContain("Quote review is stale.");
    expect(page.button("Approve exact quote").disabled).toBe(true);
  });

  it("keeps approval for equal amounts reviewed later, and blocks a changed amount until a new review", async () => {
    page.mount();
    await page.open();
    const reviewed = (revision: number, overrides: Parameters<typeof risk>[0]) =>
      withItem(base, { quoteReview: { ...inboxItem().quoteReview!, token: `review-${revision}`, risk: risk(overrides) } }, revision);

    page.show(reviewed(21, { asOf: NOW - 1_000 }));
    expect(page.button("Approve exact quote").disabled).toBe(false);

    page.show(reviewed(22, { asOf: NOW - 500, reservationUsd: "41.000000" }));
    expect(page.text()).toContain("Financial impact or review changed. Request a fresh exact review before approval.");
    expect(page.button("Approve exact quote").disabled).toBe(true);

    page.replies.reviewQuote = () => reviewed(23, { asOf: NOW - 100, reservationUsd: "41.000000" });
    await page.click("Review exact quote draft");
    expect(page.sent).toEqual([{ action: "reviewQuote", expectedRevision: 22, rfqId: "rfq-1", draftRevision: 3 }]);
    expect(page.text()).not.toContain("Financial impact or review changed.");
    expect(page.button("Approve exact quote").disabled).toBe(false);
    expect(document.activeElement?.textContent).toBe("Quote review");

    page.replies.approveQuote = () => ({ code: "staleRevision", message: "stale" });
    await page.click("Approve exact quote");
    expect(page.sent.at(-1)).toEqual({ action: "approveQuote", expectedRevision: 23, rfqId: "rfq-1", reviewToken: "review-23" });
    expect(page.errors).toEqual(["Make changed. Refresh before applying this action."]);
    expect(page.text()).toContain("Financial impact or review changed.");
    expect(page.button("Approve exact quote").disabled).toBe(true);
    expect(page.sent.filter((input) => input.action === "approveQuote")).toHaveLength(1);
  });

  it("sends one 'stageQuote' however often the refresh is pressed", async () => {
    page.mount();
    await page.open();
    page.replies.stageQuote = () => base;
    await act(async () => {
      page.button("Refresh quote draft").click();
      page.button("Refresh quote draft").click();
      page.button("Refresh quote draft").click();
    });
    expect(page.sent.filter((input) => input.action === "stageQuote")).toEqual([
      { action: "stageQuote", expectedRevision: 20, rfqId: "rfq-1", requestToken: "req-token-1" },
    ]);
  });

  it("offers the withdrawal of a live quote while Make is paused and out of sync", async () => {
    page.mount();
    const live = {
      quoteId: "q-9",
      version: 2,
      status: "live",
      premiumUsd: "60.000000",
      validUntil: NOW + 20_000,
      bands: draft().bands,
    };
    page.show({
      ...withItem(base, { status: "live", draftQuote: null, quoteReview: null, quote: live }),
      paused: true,
      reconciliation: { status: "pending", explicitResumeRequired: true },
    });
    await page.open();
    expect(page.text()).toContain("Published quote q-9 · version 2 · live");
    expect(page.button("Decline locally")).toBeUndefined();
    page.replies.withdraw = () => base;
    await page.click("Withdraw quote version 2");
    expect(page.sent).toEqual([{ action: "withdraw", expectedRevision: 21, rfqId: "rfq-1", quoteVersion: 2 }]);
  });
});

describe("a quote the user withdrew", () => {
  const withdrawn = {
    quoteId: "q-9",
    version: 2,
    status: "withdrawn",
    premiumUsd: "60.000000",
    validUntil: NOW + 20_000,
    bands: draft().bands,
  };
  const page = workspace(armedSnapshot());

  it.each([
    ["automatic", "Price and publish again", "stageQuote"],
    ["approveQuotes", "Refresh quote draft", "stageQuote"],
    ["approveRequests", "Approve request for pricing", "approveRequest"],
  ] as const)("in %s mode is quoted again only by the user's '%s'", async (mode, name, action) => {
    page.mount();
    page.show(withItem(armedSnapshot(), { mode, status: "live", draftQuote: null, quoteReview: null, quote: withdrawn }));
    await page.open();
    expect(page.text()).toContain("Published quote q-9 · version 2 · withdrawn");
    expect(page.text()).not.toContain("Request status:");
    expect(page.button("Withdraw quote version 2").disabled).toBe(true);
    page.replies[action] = () => armedSnapshot();
    await page.click(name);
    expect(page.sent.map((input) => input.action)).toEqual([action]);
  });
});

describe("what a request's card and detail say once the request ended or was quoted automatically", () => {
  const quote = (status: string) => ({
    quoteId: "q-9",
    version: 2,
    status,
    premiumUsd: "60.000000",
    validUntil: NOW + 20_000,
    bands: draft().bands,
  });
  const page = workspace(armedSnapshot());
  const countdowns = () => [...page.root.host.querySelectorAll(".make-countdown")].map((c) => c.getAttribute("aria-label"));

  it.each([
    ["filled", { status: "closed", quote: quote("won"), reason: "Request closed" }, [], ["Filled", "· filled"]],
    ["closed without a quote", { status: "closed", quote: null, reason: "Request closed" }, [], ["Request closed"]],
    [
      "live, quoted automatically",
      { mode: "automatic", status: "live", quote: quote("live") },
      ["RFQ window: 45 s left", "Quote validity: 20 s left"],
      ["Published automatically within your limits. No quote approval is needed."],
    ],
  ] as const)("%s", async (_name, item, running, shown) => {
    page.mount();
    page.show(withItem(armedSnapshot(), { draftQuote: null, quoteReview: null, ...item }));
    await page.open();
    expect(countdowns()).toEqual(running);
    for (const words of shown) expect(page.text()).toContain(words);
    expect(page.text()).not.toContain("Risk unavailable");
    expect(page.text()).not.toContain("· won");
  });
});

describe("the quote action bar", () => {
  const page = workspace(armedSnapshot());

  it("names the headroom a reducing update overruns", async () => {
    page.mount();
    const over = risk({ perRfqHeadroomUsd: "-0.001000", aggregateHeadroomUsd: "-12.345000", reducingExistingExposure: true });
    page.show(withItem(armedSnapshot(), { quoteReview: { ...inboxItem().quoteReview!, risk: over } }));
    await page.open();
    const lines = [...page.root.host.querySelectorAll(".make-over li")].map((li) => [li.textContent, li.getAttribute("title")]);
    expect(lines).toEqual([
      ["Per RFQ: Over by less than $0.01", "-0.001000 USD headroom"],
      ["Aggregate: Over by $12.35", "-12.345000 USD headroom"],
      ["Reducing update · app limits apply", null],
    ]);
  });
});

describe("request approval", () => {
  const requests = (item: Partial<InboxItem>) =>
    withItem(armedSnapshot(), { mode: "approveRequests", status: "awaitingRequestApproval", draftQuote: null, quoteReview: null, ...item });
  const page = workspace(armedSnapshot());

  it("approves the request with its token, and declines it locally", async () => {
    page.mount();
    page.show(requests({}));
    await page.open();
    page.replies.approveRequest = () => requests({ status: "pricing" });
    await page.click("Approve request for pricing");
    page.replies.decline = () => requests({ status: "declined" });
    await page.click("Decline locally");
    expect(page.sent).toEqual([
      { action: "approveRequest", expectedRevision: 21, rfqId: "rfq-1", requestToken: "req-token-1" },
      { action: "decline", expectedRevision: 21, rfqId: "rfq-1" },
    ]);
    expect(page.button("Decline locally")).toBeUndefined();
  });

  it("waits once the request window has closed", async () => {
    page.mount();
    page.show(requests({ offer: { ...inboxItem().offer, window_ends_at: NOW } }));
    await page.open();
    expect(page.text()).toContain("Request window closed");
    expect(page.button("Approve request for pricing").disabled).toBe(true);
  });
});

describe("the RFQ detail", () => {
  const base = armedSnapshot({
    subscriptions: [
      subscription({ id: "sub-1" }),
      subscription({ id: "sub-2", archived: true, reviewed: { ...subscription().reviewed!, description: "Old BTC" } }),
      subscription({ id: "sub-3", reviewed: { ...subscription().reviewed!, description: "Fast BTC", modeOverride: "automatic" } }),
    ],
    inbox: [
      inboxItem({
        status: "needsChoice",
        mode: null,
        modeChoiceRequired: true,
        matchingSubscriptionIds: ["sub-1", "sub-2", "sub-3"],
        draftQuote: null,
        quoteReview: null,
      }),
    ],
  });
  const page = workspace(base);

  it("disables the choice of an archived subscription and selects nothing for the user", async () => {
    page.mount();
    await page.open();
    const radios = [...page.root.host.querySelectorAll<HTMLInputElement>("input[type=radio]")];
    expect(radios.map((radio) => [radio.parentElement!.textContent, radio.disabled, radio.checked])).toEqual([
      ["BTC spreads · Approve requests", false, false],
      ["Old BTC · Unavailable", true, false],
      ["Fast BTC · Automatic", false, false],
    ]);
    expect(page.text()).toContain("Select a matching subscription to continue");
    expect(page.button("Use selected subscription").disabled).toBe(true);
    page.replies.chooseSubscription = () => base;
    await act(async () => radios[2].click());
    await page.click("Use selected subscription");
    expect(page.sent).toEqual([{ action: "chooseSubscription", expectedRevision: 20, rfqId: "rfq-1", subscriptionId: "sub-3" }]);
  });

  it("shows the routed terms on the maker's side and the empty inbox's way to subscriptions", async () => {
    page.mount();
    await page.open();
    const text = page.text();
    expect(text).toContain("Taker buys; you sell · No handling mode selected · 45 s left");
    expect(text).toContain("Maker sells · 1 block(s) · size 2");
    expect(text).toContain("Expires 2026-01-01 01:00:00 UTC");
    expect(text).toContain("exact payout bound $200.00");
    page.show({ ...base, revision: 21, inbox: [] });
    expect(page.text()).toContain("No requests waiting");
    expect(page.root.host.querySelector("[aria-label='RFQ rfq-1']")).toBeNull();
  });
});

// The Inbox tab as the workspace holds it: its snapshot, its Make server clock and the Take
// structure card and payoff in the inbox's slots.
describe("the Inbox tab in the workspace", () => {
  const root = testRoot();
  let push: (payload: unknown) => void = () => undefined;
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  async function mount(first: MakeSnapshot) {
    const bridge = createMakeBridge("acct-1", {
      send: () => Promise.resolve(first),
      listen: (handler) => {
        push = handler;
        return Promise.resolve(() => undefined);
      },
    });
    root.render(
      <MakeWorkspace
        accountId="acct-1"
        bridge={bridge}
        available
        active
        agentReady={false}
        agentConnected={false}
        safetyContext="[]"
        listed={["BTCUSDT"]}
        inboxTab={MAKE_TABS.inbox}
      />,
    );
    await act(async () => {});
    const tab = [...root.host.querySelectorAll<HTMLButtonElement>("[role=tab]")].find((b) => b.textContent?.startsWith("Inbox"));
    act(() => tab!.click());
  }
  const pass = (ms: number) => act(() => vi.advanceTimersByTime(ms));
  const windowLeft = () => root.host.querySelector(".make-rfq-card .make-countdown")?.getAttribute("aria-label");
  const text = () => root.host.textContent ?? "";

  it("runs on the workspace's server clock for 30 s, and only while the exchange check is ready", async () => {
    const first = armedSnapshot();
    await mount(first);
    expect(windowLeft()).toBe("RFQ window: 45 s left");
    pass(29_000);
    expect(windowLeft()).toBe("RFQ window: 16 s left");
    pass(1_000);
    expect(windowLeft()).toBe("Time unavailable");
    expect(text()).toContain("Time unavailable Fresh server time is required for approvals.");

    act(() => push({ ...first, revision: 21, serverNow: NOW + 40_000 }));
    expect(windowLeft()).toBe("RFQ window: 5 s left");
    act(() => push({ ...first, revision: 22, serverNow: NOW + 41_000, readiness: { ...first.readiness, checks: [] } }));
    expect(windowLeft()).toBe("Time unavailable");
  });

  it("shows the routed structure, and the quote's payoff with its premium, on the maker's side", async () => {
    await mount(armedSnapshot());
    act(() => root.host.querySelector<HTMLButtonElement>("[aria-label='Open RFQ rfq-1']")!.click());
    const details = [...root.host.querySelectorAll("details")];
    const terms = details.find((d) => d.querySelector("summary")?.textContent === "Exact structure and payoff details")!;
    expect(terms.textContent).toContain("Structure · SellSize 2 · expires 2026-01-01 01:00 UTCExchange bounds · exact");
    expect(terms.textContent).toContain("Gross payout bounds: $0 to $200.000000BTC · source binance-spot");
    expect(terms.textContent).toContain("1. Digital · BTC · aboveStrike65,000.00Payout per unit$100");
    expect(terms.textContent).toContain("Select a quote to see net P&L.");

    const payoff = details.find((d) => d.querySelector("summary")?.textContent === "Quote payoff scenarios · before fees")!;
    expect(payoff.textContent).toContain("Net P&L includes the selected premium for your sell side; requester fee is $0.");
    const rows = [...payoff.querySelectorAll("table.payoff-scenarios tr")].map((tr) => [...tr.children].map((cell) => cell.textContent));
    expect(rows).toEqual([
      ["BTC settlement price", "Gross payoff", "Net P&L · sell"],
      ["0.00", "$0", "$60"],
      ["32,500.00", "$0", "$60"],
      ["65,000.00", "$200", "−$140"],
      ["78,000.00", "$200", "−$140"],
    ]);
  });
});
