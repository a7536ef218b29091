import { act, type ReactElement, type ReactNode } from "react";
import { describe, expect, it, vi } from "vitest";
import type { AgentSnapshot, AppSnapshot } from "../model/snapshots";
import { testRoot } from "../test/dom";
import { appSnapshot } from "../test/fixtures";
import { makeSnapshot, subscription } from "../test/marketsFixtures";
import { createMakeBridge, type MakeTransport } from "./MakeBridge";
import { useMakingPage } from "./MakingPage";
import { MAKE_TABS } from "./MakeTabs";
import { MAKE_UNAVAILABLE_NOTICE, MakeWorkspace, NOTHING_TO_RESUME } from "./MakeWorkspace";
import { routedCards } from "./RequestsRoutedBoard";
import type { MakeRequest, MakeSnapshot, ReadinessCheck } from "./types";
import { formValues, maxLiveQuotesCap, percentToBps, settingsFromForm, setupSteps, stepStatus, takeSnapshot } from "./workspaceModel";

const asset = (symbol: string) => ({ context: { asset: symbol, source: "binance-usdm-perp", settlement: "close" }, tickSize: "1" });

describe("which Make snapshot the workspace holds", () => {
  const shown = makeSnapshot({ revision: 20, notice: "held" });
  it.each([
    ["contract version 2", makeSnapshot({ revision: 21, contractVersion: 2 }), "held"],
    ["another account", makeSnapshot({ revision: 21, accountId: "acct-2" }), "held"],
    ["an older revision", makeSnapshot({ revision: 19, notice: "older" }), "held"],
    ["an equal revision", makeSnapshot({ revision: 20, notice: "equal" }), "equal"],
    ["a newer revision", makeSnapshot({ revision: 21, notice: "newer" }), "newer"],
    ["no snapshot at all", { accountId: "acct-1" }, "held"],
  ])("%s", (_name, incoming, notice) => {
    expect(takeSnapshot(shown, incoming, "acct-1")?.notice).toBe(notice);
  });
});

describe("the limits form's conversions", () => {
  it.each([
    ["1.5", 150],
    ["1.05", 105],
    ["0", 0],
    ["12", 1200],
    ["999.99", 99_999],
    ["1.", null],
    ["1.234", null],
    ["01", null],
    ["1000", null],
  ])("%s percent is %s basis points", (text, bps) => {
    expect(percentToBps(text)).toBe(bps);
  });

  const saved = makeSnapshot().settings;
  it.each([
    ["no exchange cap: 100", null, "100", 100, true],
    ["no exchange cap: not 101", null, "101", 100, false],
    ["a cap of 5: 5", 5, "5", 5, true],
    ["a cap of 5: not 6", 5, "6", 5, false],
    ["a cap above 100: not 101", 500, "101", 100, false],
    ["never 0", 5, "0", 5, false],
  ])("Max live quotes, %s", (_name, serverCap, typed, cap, accepted) => {
    const snapshot = makeSnapshot({ quoteCapacity: { ...makeSnapshot().quoteCapacity, serverCap } });
    expect(maxLiveQuotesCap(snapshot)).toBe(cap);
    const result = settingsFromForm({ ...formValues(saved), maxLiveQuotes: typed }, saved, [], cap);
    expect(result.settings?.limits.maxLiveQuotes ?? null).toBe(accepted ? Number(typed) : null);
    if (!accepted) expect(result.problems).toEqual([`Max live quotes: enter a whole number from 1 to ${cap}.`]);
  });

  it("sends the saved milliseconds for untouched minute fields, whole minutes or not", () => {
    const odd = { ...saved, limits: { ...saved.limits, minExpiryMs: 900_001, maxExpiryMs: 86_459_999 } };
    const untouched = settingsFromForm(formValues(odd), odd, [], 100);
    expect(untouched.settings?.limits).toMatchObject({ minExpiryMs: 900_001, maxExpiryMs: 86_459_999 });
    const edited = settingsFromForm({ ...formValues(odd), maxExpiry: "1440" }, odd, [], 100);
    expect(edited.settings?.limits).toMatchObject({ minExpiryMs: 900_001, maxExpiryMs: 86_400_000 });
    const bad = settingsFromForm({ ...formValues(odd), minExpiry: "15.5" }, odd, [], 100);
    expect(bad.problems).toEqual(["Minimum expiry: enter a whole number of minutes from 15 to 43,200."]);
  });
});

describe("the setup steps", () => {
  const check = (id: string, ready: boolean, blocking = true): ReadinessCheck => ({
    id,
    label: `${id} check`,
    ready,
    blocking,
    detail: `${id} detail`,
  });
  const stepsOf = (checks: ReadinessCheck[]) => {
    const steps = setupSteps(makeSnapshot({ readiness: { canGoLive: false, checks, blockers: [] } }), true);
    const current = steps.findIndex((step) => !step.done);
    return steps.map((step, index) => `${step.label}:${stepStatus(step, index === current)}`);
  };

  it.each([
    [
      "Price blocked while the AI check blocks, even with a reviewed policy",
      [check("subscriptions", true), check("policy", true), check("ai", false)],
      "Price:Blocked",
    ],
    ["Price done when every blocking pricing check is ready", [check("policy", true), check("ai", true)], "Price:Done"],
    ["Price waits without any blocking pricing check", [check("ai", false, false)], "Price:Waiting"],
    ["Price next after Subscribe", [check("subscriptions", true)], "Price:Next"],
  ])("%s", (_name, checks, expected) => {
    expect(stepsOf(checks)).toContain(expected);
  });

  it("lists the unready pricing checks under Price", () => {
    const steps = setupSteps(
      makeSnapshot({ readiness: { canGoLive: false, checks: [check("policy", true), check("ai", false)], blockers: [] } }),
      true,
    );
    expect(steps[1].unready.map((entry) => entry.label)).toEqual(["ai check"]);
  });
});

describe("the Make workspace", () => {
  const root = testRoot();

  function fakeNative(first: MakeSnapshot) {
    const sent: MakeRequest[] = [];
    let push: ((payload: unknown) => void) | undefined;
    let reply: (request: MakeRequest) => Promise<MakeSnapshot> = () => Promise.resolve(first);
    const transport: MakeTransport = {
      send: (request) => {
        sent.push(request);
        return reply(request);
      },
      listen: (handler) => {
        push = handler;
        return Promise.resolve(() => undefined);
      },
    };
    return {
      bridge: createMakeBridge("acct-1", transport),
      sent,
      push: (payload: unknown) => act(() => push?.(payload)),
      answer: (next: typeof reply) => {
        reply = next;
      },
    };
  }

  async function mount(first: MakeSnapshot, onOpenMarkets?: () => void) {
    const native = fakeNative(first);
    root.render(
      <MakeWorkspace
        accountId="acct-1"
        bridge={native.bridge}
        available
        active
        agentReady={false}
        agentConnected={false}
        safetyContext="[]"
        listed={["BTCUSDT", "ETHUSDT"]}
        onOpenMarkets={onOpenMarkets}
      />,
    );
    await act(async () => {});
    return native;
  }

  const text = () => root.host.textContent ?? "";
  const button = (name: string) =>
    [...root.host.querySelectorAll("button")].find((element) => element.textContent?.trim() === name)!;
  const field = (label: string) =>
    [...root.host.querySelectorAll("label")].find((element) => element.textContent?.startsWith(label))!.querySelector("input")!;
  const type = (input: HTMLInputElement, value: string) =>
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });

  it("ignores an event of contract version 2 and takes one of an equal revision", async () => {
    const native = await mount(makeSnapshot({ revision: 20, notice: "First" }));
    expect(text()).toContain("First");
    native.push(makeSnapshot({ revision: 25, contractVersion: 2, notice: "Other contract" }));
    native.push(makeSnapshot({ revision: 25, accountId: "acct-2", notice: "Other account" }));
    native.push(makeSnapshot({ revision: 19, notice: "Older" }));
    expect(text()).toContain("First");
    native.push(makeSnapshot({ revision: 20, notice: "Equal" }));
    expect(text()).toContain("Equal");
  });

  it("stages the typed limits with a padded fraction and the saved expiries", async () => {
    const saved = makeSnapshot().settings;
    const first = makeSnapshot({
      assets: [asset("BTCUSDT"), asset("DOGEUSDT")],
      quoteCapacity: { ...makeSnapshot().quoteCapacity, serverCap: 3 },
      settings: { ...saved, limits: { ...saved.limits, minExpiryMs: 930_500, maxExpiryMs: 2_592_000_000 } },
    });
    const native = await mount(first);
    native.answer((request) =>
      Promise.resolve(
        request.input.action === "stageSettings"
          ? makeSnapshot({ ...first, revision: 21, settingsDraft: { revision: 21, settings: request.input.settings } })
          : first,
      ),
    );
    act(() => field("BTC").click());
    await type(field("Per-request limit"), "1.5");
    await type(field("Aggregate limit"), "5");
    await type(field("Max live quotes"), "4");
    await act(async () => button("Stage settings for review").click());
    expect(text()).toContain("Max live quotes: enter a whole number from 1 to 3.");
    expect(native.sent.filter((request) => request.input.action === "stageSettings")).toEqual([]);

    await type(field("Max live quotes"), "3");
    await act(async () => button("Stage settings for review").click());
    const staged = native.sent.filter((request) => request.input.action === "stageSettings");
    expect(staged).toHaveLength(1);
    expect(staged[0].input).toEqual({
      action: "stageSettings",
      expectedRevision: 20,
      settings: {
        mode: "approveRequests",
        concurrency: 20,
        calculationMemoryMb: 512,
        limits: {
          maxLiveQuotes: 3,
          allowedAssets: ["BTCUSDT"],
          perRfqBps: 150,
          aggregateBps: 500,
          maxSize: "1",
          minExpiryMs: 930_500,
          maxExpiryMs: 2_592_000_000,
        },
      },
    });
    expect(text()).toContain("Review settings draft 21");
    expect(document.activeElement?.textContent).toBe("Review settings draft 21");
  });

  it("keeps an action's reply notice beside the lane's standing notice until the next action", async () => {
    const synced = "Exchange sync complete. Explicit Resume is required before Make can publish.";
    const confirmed = "Subscription confirmed by the exchange. Make trading remains paused.";
    const native = await mount(makeSnapshot({ revision: 20, notice: synced }));
    native.answer(() => Promise.resolve(makeSnapshot({ revision: 21, notice: confirmed })));
    await act(async () => button("↻ Refresh").click());
    expect(text()).toContain(confirmed);
    // The observation step's next snapshot carries the standing notice again.
    native.push(makeSnapshot({ revision: 21, notice: synced }));
    expect(text()).toContain(confirmed);
    expect(text()).toContain(synced);

    native.answer(() => Promise.resolve(makeSnapshot({ revision: 22, notice: synced })));
    await act(async () => button("↻ Refresh").click());
    expect(text()).not.toContain(confirmed);
    expect(text()).toContain(synced);
  });

  it("offers the Reset its unreadable store's notice names, and shows what the Reset did", async () => {
    const unreadable = "Saved Make settings could not be read. Reset to start fresh.";
    const reset = "Local Make settings reset. Nothing was withdrawn or changed on the exchange.";
    const native = await mount(makeSnapshot({ revision: 20, corruptStore: true, notice: unreadable }));
    expect(text()).toContain(unreadable);
    native.answer(() => Promise.resolve(makeSnapshot({ revision: 21, notice: reset })));
    await act(async () => button("Reset local Make settings").click());
    expect(native.sent.map((request) => request.input)).toContainEqual({ action: "reset", expectedRevision: 20 });
    expect(text()).toContain(reset);
    expect(button("Reset local Make settings")).toBeUndefined();
  });

  it("sends one action at a time and shows a refusal without changing the snapshot", async () => {
    const review = { token: "tok-1", settings: makeSnapshot().settings, configurationRevision: 7, policyVersion: 2, subscriptionVersions: [] };
    const first = makeSnapshot({
      goLiveReview: review,
      features: { ...makeSnapshot().features, publication: true, recovery: true },
      readiness: { canGoLive: true, checks: [], blockers: [] },
    });
    const native = await mount(first);
    let release: (() => void) | undefined;
    native.answer(
      () =>
        new Promise((_resolve, reject) => {
          release = () => reject({ code: "staleRevision", message: "x" });
        }),
    );
    act(() => button("Confirm Go live").click());
    act(() => button("Confirm Go live").click());
    expect(native.sent.filter((request) => request.input.action === "goLive").map((request) => request.input)).toEqual([
      { action: "goLive", expectedRevision: 20, reviewToken: "tok-1" },
    ]);
    expect(button("Confirm Go live").disabled).toBe(true);
    await act(async () => release?.());
    expect(text()).toContain("Make changed. Refresh before applying this action.");
    expect(text()).toContain("Review exact activation");
    expect(button("Confirm Go live").disabled).toBe(false);
  });
  const check = (id: string, ready: boolean): ReadinessCheck => ({ id, label: `${id} check`, ready, blocking: true, detail: `${id} detail` });
  const synced = {
    features: { ...makeSnapshot().features, publication: true, recovery: true },
    reconciliation: { status: "complete", explicitResumeRequired: true },
  };
  const activePolicy = { ...makeSnapshot().policy, active: { version: 2, json: "{}" } };

  it.each<[string, Partial<MakeSnapshot>, string | null]>([
    ["nothing set up", { readiness: { canGoLive: false, checks: [check("summary", false)], blockers: [] } }, NOTHING_TO_RESUME],
    [
      "a policy but a configuration neither reviewed nor live",
      { policy: activePolicy, readiness: { canGoLive: false, checks: [check("summary", false)], blockers: [] } },
      NOTHING_TO_RESUME,
    ],
    [
      "a configuration that went live",
      { policy: activePolicy, readiness: { canGoLive: false, checks: [check("summary", true)], blockers: [] } },
      null,
    ],
  ])("offers Resume Make with %s", async (_name, overrides, reason) => {
    const native = await mount(makeSnapshot({ ...synced, ...overrides }));
    const strip = root.host.querySelector(".make-status-strip")!;
    const resume = [...strip.querySelectorAll("button")].find((element) => element.textContent === "Resume Make")!;
    expect(resume.disabled).toBe(reason !== null);
    // The reason is the button's description, read with it.
    const described = resume.getAttribute("aria-describedby");
    expect(described ? root.host.ownerDocument.getElementById(described)?.textContent : null).toBe(reason);
    if (reason === null) {
      native.answer(() => Promise.resolve(makeSnapshot({ ...synced, ...overrides, revision: 21 })));
      await act(async () => resume.click());
      expect(native.sent.map((request) => request.input.action)).toContain("resume");
    }
  });

  it("points the unready asset check to Settings → Markets", async () => {
    const onOpenMarkets = vi.fn();
    await mount(makeSnapshot({ readiness: { canGoLive: false, checks: [check("assets", false), check("policy", false)], blockers: [] } }), onOpenMarkets);
    const checklist = root.host.querySelector("[aria-label='Make checklist']")!;
    const opens = [...checklist.querySelectorAll("button")].filter((element) => element.textContent === "Open Markets settings");
    expect(opens).toHaveLength(1);
    expect(opens[0].closest("li")?.textContent).toContain("assets check");
    act(() => opens[0].click());
    expect(onOpenMarkets).toHaveBeenCalledOnce();
  });

  it("names the status strip's figures with their values", async () => {
    await mount(
      makeSnapshot({
        subscriptions: [subscription({ remoteState: "confirmed" }), subscription({ id: "sub-2", desiredEnabled: false })],
        quoteCapacity: { ...makeSnapshot().quoteCapacity, used: 3, limit: 3 },
      }),
    );
    const strip = root.host.querySelector(".make-metrics")!;
    expect([...strip.querySelectorAll("[role=group], [role=meter]")].map((element) => element.getAttribute("aria-label"))).toEqual([
      "Subscriptions: 1 on locally, 1 confirmed by the exchange",
      "Inbox: 0",
      "Live quotes: 3 of 3, full; new requests wait",
    ]);
    const live = strip.querySelector("[role=meter]")!;
    expect([live.getAttribute("aria-valuenow"), live.getAttribute("aria-valuemax")]).toEqual(["3", "3"]);
  });

  it("brings a refusal into view, however far down the control that caused it", async () => {
    // jsdom does not scroll: the workspace's calls are recorded instead.
    const scrolled: Element[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this);
    };
    try {
      const native = await mount(makeSnapshot({ assets: [asset("BTCUSDT")] }));
      native.answer(() => Promise.reject({ code: "invalidInput", message: "x" }));
      act(() => field("BTC").click());
      await act(async () => button("Stage settings for review").click());
      const alert = [...root.host.querySelectorAll("[role=alert]")].find((element) =>
        element.textContent?.includes("Review the Make settings and try again."),
      );
      expect(alert).toBeDefined();
      expect(scrolled).toContain(alert);
    } finally {
      delete (Element.prototype as Partial<Element>).scrollIntoView;
    }
  });
});

describe("a refused describe in the Make workspace", () => {
  const root = testRoot();
  const SETUP_UNAVAILABLE = "Make setup unavailable. Select a certified signed-in CLI, or wait for the active run.";
  // Paused and synced, exchange time known, one exchange-confirmed subscription on BTC: the
  // guided policy setup may ask the agent.
  const ready = makeSnapshot({
    paused: true,
    serverNow: 1_700_000_000_000,
    serverAsOf: 1_700_000_000_000,
    readiness: {
      canGoLive: false,
      checks: [{ id: "exchange", label: "Exchange", ready: true, blocking: true, detail: "" }],
      blockers: [],
    },
    reconciliation: { status: "complete", explicitResumeRequired: false },
    assets: [asset("BTCUSDT")],
    subscriptions: [subscription({ remoteState: "confirmed" })],
    settings: { ...makeSnapshot().settings, limits: { ...makeSnapshot().settings.limits, allowedAssets: ["BTCUSDT"] } },
  });
  const button = (name: string) =>
    [...root.host.querySelectorAll("button")].find((element) => element.textContent?.trim() === name)!;
  const write = (label: string, value: string) =>
    act(() => {
      const area = [...root.host.querySelectorAll("label")]
        .find((element) => element.textContent?.startsWith(label))!
        .querySelector("textarea")!;
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(area, value);
      area.dispatchEvent(new Event("input", { bubbles: true }));
    });
  const alerts = () => [...root.host.querySelectorAll("[role=alert]")].map((element) => element.textContent);

  // The agent was connected when the page drew the control and is gone (or busy) by the time the
  // native side runs it: the refusal says so, not that the exchange is at fault.
  it.each<[string, () => void, string]>([
    [
      "Subscriptions",
      () => {
        act(() => button("New subscription").click());
        write("What you price", "BTC spreads up to a day");
        act(() => button("Describe subscription filters").click());
      },
      "describeSubscription",
    ],
    [
      "Pricing policy",
      () => {
        act(() => button("Ask my agent").click());
        write("Describe your policy", "BTC digitals at 50% volatility");
        act(() => button("Generate policy draft").click());
      },
      "describePolicy",
    ],
  ])("on %s reads as the native side says it, and other refusals as before", async (tab, describe, action) => {
    // The first read answers; every later action is refused with the describe's sentence.
    const sent: string[] = [];
    const bridge = createMakeBridge("acct-1", {
      send: (request) => {
        sent.push(request.input.action);
        if (sent.length === 1) return Promise.resolve(ready);
        return Promise.reject({ code: "unavailable", message: SETUP_UNAVAILABLE });
      },
      listen: () => Promise.resolve(() => undefined),
    });
    root.render(
      <MakeWorkspace
        accountId="acct-1"
        bridge={bridge}
        available
        active
        agentReady
        agentConnected
        safetyContext="[]"
        listed={["BTCUSDT"]}
        subscriptionsTab={MAKE_TABS.subscriptions}
        pricingPolicyTab={MAKE_TABS.pricingPolicy}
      />,
    );
    await act(async () => {});
    act(() => [...root.host.querySelectorAll<HTMLElement>("[role=tab]")].find((element) => element.textContent === tab)!.click());
    describe();
    await act(async () => {});
    expect(sent).toContain(action);
    expect(alerts()).toContain(SETUP_UNAVAILABLE);
    // Any other action keeps the lane's sentence for the same refusal.
    await act(async () => root.host.querySelector<HTMLButtonElement>('[aria-label="Refresh Make"]')!.click());
    expect(alerts()).toContain("Make is unavailable. Check exchange access and reconciliation.");
    expect(alerts()).not.toContain(SETUP_UNAVAILABLE);
  });
});

describe("the Market making page", () => {
  const root = testRoot();
  const custom = (offers: Record<string, unknown>) => ({
    capability: { available: true, take_allowed: true, make_allowed: true },
    offers,
    closed: { "rfq-0": {} },
  });
  const offer = {
    side: "sell",
    contract: {
      structure: { assets: [{ asset: "BTCUSDT" }, { asset: "ETHUSDT" }], payoff: { sum: [{}, {}] } },
      computed: { max_payout_usd: "2.500000" },
    },
  };
  const exchange = (revision: number, price: string, offers: Record<string, unknown>) =>
    appSnapshot(
      { revision, signedIn: true, accountId: "acct-1" },
      { connection: "connected", prices: [{ symbol: "BTCUSDT", price }], custom: custom(offers) },
    );
  const agent = { selected: "claude", clis: [{ kind: "claude", found: true, signedIn: true }] } as AgentSnapshot;
  const bridgeFor = (accountId: string) =>
    createMakeBridge(accountId, { send: () => Promise.resolve(makeSnapshot()), listen: () => Promise.resolve(() => {}) });
  const listed = ["BTCUSDT"];

  it("draws the workspace again for a routed offer, never for a price or an equal agent poll", () => {
    const pages: ReactElement<{ workspace: ReactNode }>[] = [];
    function Harness({ snapshot, agentSnapshot }: { snapshot: AppSnapshot; agentSnapshot: AgentSnapshot }) {
      const page = useMakingPage({ snapshot, agent: agentSnapshot, shown: true, makeSeen: true, listed, bridgeFor });
      pages.push(page as ReactElement<{ workspace: ReactNode }>);
      return page;
    }
    root.render(<Harness snapshot={exchange(1, "65000", { "rfq-1": offer })} agentSnapshot={agent} />);
    root.render(<Harness snapshot={exchange(2, "65001", { "rfq-1": offer })} agentSnapshot={{ ...agent }} />);
    root.render(<Harness snapshot={exchange(3, "65002", { "rfq-1": offer, "rfq-2": offer })} agentSnapshot={agent} />);
    expect(pages[1].props.workspace).toBe(pages[0].props.workspace);
    expect(pages[2].props.workspace).not.toBe(pages[1].props.workspace);
  });

  it("stays mounted, disarmed and read-only when making is withdrawn after it was seen", async () => {
    function Page({ snapshot }: { snapshot: AppSnapshot }) {
      return useMakingPage({ snapshot, agent, shown: true, makeSeen: true, listed, bridgeFor });
    }
    root.render(<Page snapshot={exchange(1, "1", {})} />);
    await act(async () => {});
    const workspace = root.host.querySelector(".make-workspace");
    expect(root.host.querySelector(".make-readonly")).toBeNull();
    const withdrawn = exchange(2, "1", {});
    withdrawn.market.custom = { capability: { available: true, take_allowed: true, make_allowed: false } };
    root.render(<Page snapshot={withdrawn} />);
    await act(async () => {});
    expect(root.host.querySelector(".make-workspace")).toBe(workspace);
    expect(root.host.textContent).toContain(MAKE_UNAVAILABLE_NOTICE);
    expect(root.host.textContent).toContain("Unavailable · disarmed");
    const groups = [...root.host.querySelectorAll<HTMLFieldSetElement>("fieldset.make-readonly")];
    expect(groups).toHaveLength(4);
    expect(groups.every((group) => group.disabled)).toBe(true);
  });

  it("lists the open routed offers and leaves out the closed ones", () => {
    const cards = routedCards(exchange(1, "1", { "rfq-0": offer, "rfq-1": offer }));
    expect(cards).toEqual([
      { rfqId: "rfq-1", assets: "BTC · ETH", side: "Sell", blocks: 2, maxPayoutUsd: "2.500000" },
    ]);
  });
});
