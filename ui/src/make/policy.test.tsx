import { act, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { testRoot } from "../test/dom";
import { makeSnapshot, subscription } from "../test/marketsFixtures";
import { createConfirmations, GENERATION_FAILED, GuidedPricingSetup, type GoLiveConfirmations } from "./GuidedPricingSetup";
import type { MakeBridge } from "./MakeBridge";
import {
  ACTIVATION_MESSAGES,
  goLiveReviewValid,
  runActivationChain,
  setupContext,
  waitForReadiness,
  type PolicyReview,
} from "./policyActivation";
import { buildSimplePolicy, EXAMPLE_POLICY_JSON, sameStagedPolicy, templateDefaults, type SimplePolicyForm } from "./policyTemplate";
import { PolicyCoverageTable } from "./PolicyViews";
import { AdvancedPolicyEditor, RecalibrationEnvelope } from "./PricingPolicyPanel";
import { SubscriptionsPanel } from "./SubscriptionsPanel";
import type { MakeAsset, MakeSnapshot } from "./types";

const BTC: MakeAsset = {
  context: { asset: "BTCUSDT", source: "binance-usdm-perp", settlement: "usdm_perp_1m_candle_close_ending_at_T" },
  tickSize: "0.01",
};

const CONFIRMED = subscription({
  remoteState: "confirmed",
  reviewed: {
    description: "BTC digitals",
    filters: {
      assets: ["BTCUSDT"],
      allowCombinations: false,
      blockKinds: ["digital"],
      minExpiryMs: 900_000,
      maxExpiryMs: 86_400_000,
      maxPayoutUsd: "100.000000",
      rfqsPerSecond: 1,
    },
    modeOverride: null,
  },
});

/** Paused, synced, with BTC allowed and one confirmed digital subscription. */
function readySnapshot(overrides: Partial<MakeSnapshot> = {}): MakeSnapshot {
  const base = makeSnapshot();
  return makeSnapshot({
    paused: true,
    assets: [BTC],
    subscriptions: [CONFIRMED],
    reconciliation: { status: "complete", explicitResumeRequired: false },
    features: { ...base.features, publication: true, recovery: true, subscriptionTransport: true },
    settings: { ...base.settings, limits: { ...base.settings.limits, allowedAssets: ["BTCUSDT"], maxSize: "2" } },
    ...overrides,
  });
}

/** The same value with every object's keys in reverse order, as another writer may list them. */
function reordered<T>(value: T): T {
  if (Array.isArray(value)) return value.map(reordered) as T;
  if (value && typeof value === "object") {
    return Object.fromEntries(
      Object.entries(value)
        .reverse()
        .map(([key, entry]) => [key, reordered(entry)]),
    ) as T;
  }
  return value;
}

function form(overrides: Partial<SimplePolicyForm> = {}): SimplePolicyForm {
  return { ...templateDefaults(readySnapshot(), "BTCUSDT"), volatility: "0.5", edge: "0.02", maxPayout: "100", ...overrides };
}

function setValue(element: HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement, value: string) {
  const prototype = Object.getPrototypeOf(element) as object;
  const setter = Object.getOwnPropertyDescriptor(prototype, "value")!.set!;
  act(() => {
    setter.call(element, value);
    element.dispatchEvent(new Event(element instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  });
}

function control(host: HTMLElement, label: string) {
  const found = [...host.querySelectorAll("label")].find((entry) => entry.textContent?.startsWith(label));
  return found!.querySelector("input, textarea, select") as HTMLInputElement;
}

function button(host: HTMLElement, text: string) {
  return [...host.querySelectorAll("button")].find((entry) => entry.textContent === text)!;
}

async function settle() {
  await act(async () => {
    for (let index = 0; index < 10; index += 1) await Promise.resolve();
  });
}

describe("the template policy", () => {
  it("builds one volatility point when the minimum and maximum minutes are equal", () => {
    const result = buildSimplePolicy(form({ minMinutes: "60", maxMinutes: "60" }), readySnapshot());
    expect(result.messages).toEqual([]);
    const policy = JSON.parse(result.json!);
    expect(policy.assets).toEqual([{ context: BTC.context, vol: [{ horizonMs: 3_600_000, sigma: "0.5" }] }]);
    expect(policy.rules).toEqual([{ blockKind: "digital", netEdge: "0.02" }]);
    expect(policy.coverage).toEqual({ minHorizonMs: 3_600_000, maxHorizonMs: 3_600_000, maxSize: "2", maxPayoutUsd: "100" });
    expect([policy.priceMaxAgeMs, policy.modelMaxAgeMs, policy.quoteValidityMs, policy.maxMoveBps]).toEqual([
      2000, 3_600_000, 30_000, null,
    ]);
    expect(result.json).toBe(JSON.stringify(policy, null, 2));
  });

  it("keeps two points for a range and starts from the reviewed subscription's coverage within the saved limits", () => {
    const defaults = templateDefaults(readySnapshot(), "BTCUSDT");
    expect(defaults).toMatchObject({ minMinutes: "15", maxMinutes: "1440", maxSize: "2", maxPayout: "100.000000" });
    expect(buildSimplePolicy({ ...defaults, volatility: "0.5", edge: "0.02" }, readySnapshot()).messages).toEqual([]);
    const without = templateDefaults(readySnapshot({ subscriptions: [] }), "BTCUSDT");
    expect(without).toMatchObject({ minMinutes: "15", maxMinutes: "43200" });
    const policy = JSON.parse(buildSimplePolicy(form({ maxMinutes: "1440" }), readySnapshot()).json!);
    expect(policy.assets[0].vol.map((point: { horizonMs: number }) => point.horizonMs)).toEqual([900_000, 86_400_000]);
  });

  it.each<[string, Partial<SimplePolicyForm>, Partial<MakeSnapshot>, string[]]>([
    [
      "an asset with two contexts, then every bad input in order",
      {
        template: "straddle",
        volatility: "11",
        edge: "1.5",
        maxSize: "0",
        maxPayout: "x",
        minMinutes: "10",
        maxMinutes: "43201",
        priceAgeMs: "2001",
        modelAgeSeconds: "0",
        validitySeconds: "31",
        moveBps: "-1",
      },
      { assets: [BTC, { ...BTC, context: { ...BTC.context, source: "another-perp" } }] },
      [
        "Choose a supported pricing template.",
        "Choose one currently allowed asset with an unambiguous exchange context.",
        "This template needs matching coverage in a reviewed, exchange-confirmed subscription.",
        "Annual volatility: enter a positive decimal no greater than 10.",
        "Net edge: enter a nonnegative decimal no greater than 0.999.",
        "Maximum size: enter a positive decimal.",
        "Maximum payout: enter a positive decimal.",
        "Minimum minutes: enter a whole number from 15 to 43200.",
        "Maximum minutes: enter a whole number from 15 to 43200.",
        "Maximum price age (ms): enter a whole number from 1 to 2000.",
        "Maximum model age (seconds): enter a whole number from 1 to 86400.",
        "Quote validity (seconds): enter a whole number from 1 to 30.",
        "Price move band: enter a nonnegative decimal no greater than 10000.",
      ],
    ],
    [
      "limits and coverage",
      { maxSize: "3", maxPayout: "100.0000001", minMinutes: "60", maxMinutes: "30" },
      {},
      [
        "Maximum size exceeds your reviewed Make limit.",
        "Maximum payout supports at most six decimal places.",
        "Maximum payout exceeds the reviewed subscription coverage.",
        "Coverage must stay within the reviewed expiry limits, in increasing order.",
        "Each template block must fit one reviewed subscription’s expiry and payout coverage.",
      ],
    ],
    [
      "a spread template without spread coverage",
      { template: "spread", maxMinutes: "1440" },
      {},
      ["This template needs matching coverage in a reviewed, exchange-confirmed subscription."],
    ],
    [
      "a subscription with a pending draft covers nothing",
      { maxMinutes: "1440" },
      { subscriptions: [{ ...CONFIRMED, draftRevision: 4, draft: CONFIRMED.reviewed }] },
      ["This template needs matching coverage in a reviewed, exchange-confirmed subscription."],
    ],
  ])("%s", (_name, overrides, snapshot, messages) => {
    expect(buildSimplePolicy(form(overrides), readySnapshot(snapshot)).messages).toEqual(messages);
  });
});

describe("the staged template comparison", () => {
  const sent = buildSimplePolicy(form({ maxMinutes: "1440" }), readySnapshot()).json!;
  const rewrite = (change: (policy: Record<string, any>) => void) => {
    const policy = JSON.parse(sent);
    change(policy);
    return JSON.stringify(policy);
  };
  it.each<[string, string, boolean]>([
    ["the payout written with six decimals, keys reordered", rewrite((policy) => (policy.coverage = { maxPayoutUsd: "100.000000", ...policy.coverage, })), true],
    ["the payout 100.000000", rewrite((policy) => (policy.coverage.maxPayoutUsd = "100.000000")), true],
    ["another payout", rewrite((policy) => (policy.coverage.maxPayoutUsd = "100.000001")), false],
    ["the size written with decimals", rewrite((policy) => (policy.coverage.maxSize = "2.0")), false],
    ["another edge", rewrite((policy) => (policy.rules[0].netEdge = "0.020")), false],
    ["an added key", rewrite((policy) => (policy.extra = 1)), false],
    ["unreadable", "{", false],
  ])("%s", (_name, staged, same) => {
    expect(sameStagedPolicy(sent, staged)).toBe(same);
  });
});

function fakeBridge(overrides: Partial<MakeBridge> = {}): MakeBridge {
  const refuse = () => Promise.reject({ code: "unavailable", message: "no" });
  return new Proxy({ accountId: "acct-1", ...overrides } as MakeBridge, {
    get: (target, key: string) => (key in target ? target[key as keyof MakeBridge] : vi.fn(refuse)),
  });
}

const run = (action: () => Promise<MakeSnapshot>) => action().catch(() => undefined);

function Harness({
  bridge,
  start,
  confirmations = createConfirmations(),
  agentReady = false,
  agentConnected = agentReady,
  onConnectAgent,
}: {
  bridge: MakeBridge;
  start: MakeSnapshot;
  confirmations?: GoLiveConfirmations;
  agentReady?: boolean;
  agentConnected?: boolean;
  onConnectAgent?: () => void;
}) {
  const [snapshot, setSnapshot] = useState(start);
  const take = async (action: () => Promise<MakeSnapshot>) => {
    const reply = await run(action);
    if (reply) setSnapshot(reply);
    return reply;
  };
  return (
    <GuidedPricingSetup
      snapshot={snapshot}
      bridge={bridge}
      run={take}
      busy={false}
      active
      context={setupContext(snapshot, "safe")}
      safetyContext="safe"
      agentReady={agentReady}
      agentConnected={agentConnected}
      onConnectAgent={onConnectAgent}
      serverTime={1_700_000_000_000}
      live={!snapshot.paused && snapshot.reconciliation.status === "complete"}
      focus={0}
      confirmations={confirmations}
    />
  );
}

describe("the guided template review", () => {
  const root = testRoot();

  async function stageWith(stagedPayout: string, replyOrder: <T>(value: T) => T = (value) => value) {
    const start = readySnapshot();
    const stagePolicy = vi.fn((revision: number, json: string) => {
      const policy = JSON.parse(json);
      policy.coverage.maxPayoutUsd = stagedPayout;
      return Promise.resolve(
        replyOrder(
          readySnapshot({ revision: revision + 1, policy: { ...start.policy, draft: { version: 1, json: JSON.stringify(policy) } } }),
        ),
      );
    });
    const validatePolicy = vi.fn((revision: number) => Promise.resolve(replyOrder(readySnapshot({ revision: revision + 1 }))));
    root.render(<Harness bridge={fakeBridge({ stagePolicy, validatePolicy })} start={start} />);
    setValue(control(root.host, "Pricing asset") as unknown as HTMLSelectElement, "BTCUSDT");
    setValue(control(root.host, "Flat annual volatility"), "0.5");
    setValue(control(root.host, "Net edge"), "0.02");
    setValue(control(root.host, "Maximum covered minutes"), "1440");
    setValue(control(root.host, "Maximum covered payout"), "100");
    act(() => button(root.host, "Review template policy").click());
    await settle();
    return { stagePolicy, validatePolicy };
  }

  it("accepts the staged draft whose payout was written as 100.000000", async () => {
    const { stagePolicy } = await stageWith("100.000000");
    expect(stagePolicy).toHaveBeenCalledTimes(1);
    expect(JSON.parse(stagePolicy.mock.calls[0][1]).coverage.maxPayoutUsd).toBe("100");
    expect(root.host.textContent).toContain("Review policy draft 1");
    expect(root.host.textContent).toContain("Your flat volatility assumption · not a live market calibration.");
  });

  it("takes replies that list the snapshot's keys in another order as the same setup", async () => {
    const { stagePolicy } = await stageWith("100", reordered);
    expect(stagePolicy).toHaveBeenCalledTimes(1);
    expect(root.host.textContent).toContain("Review policy draft 1");
    expect(root.host.textContent).not.toContain(GENERATION_FAILED);
  });

  it("refuses a staged draft that differs otherwise", async () => {
    const { stagePolicy } = await stageWith("99");
    expect(stagePolicy).toHaveBeenCalledTimes(1);
    expect(root.host.textContent).not.toContain("Review policy draft 1");
    expect(root.host.textContent).toContain(GENERATION_FAILED);
  });

  it("stages nothing while an input is out of range", async () => {
    const start = readySnapshot();
    const stagePolicy = vi.fn();
    root.render(<Harness bridge={fakeBridge({ stagePolicy })} start={start} />);
    setValue(control(root.host, "Pricing asset") as unknown as HTMLSelectElement, "BTCUSDT");
    setValue(control(root.host, "Flat annual volatility"), "0.5");
    setValue(control(root.host, "Net edge"), "1.5");
    expect(root.host.textContent).toContain("Complete the template inputs before review.");
    const review = button(root.host, "Review template policy");
    expect(review.disabled).toBe(true);
    // The unmet requirement stands beside the disabled button, not inside a closed disclosure.
    const beside = document.getElementById(review.getAttribute("aria-describedby") ?? "");
    expect(beside?.textContent).toContain("Net edge: enter a nonnegative decimal no greater than 0.999.");
    expect(beside?.closest("details")).toBeNull();
    expect(stagePolicy).not.toHaveBeenCalled();
  });
});

describe("the guided agent draft", () => {
  const root = testRoot();

  // Without a connected agent the line offers to connect one; a connected one that is busy (a run,
  // a check, paused) only waits.
  it.each<[string, boolean, boolean, string, boolean]>([
    ["no agent", false, false, "Connect a ready agent to generate a policy, or use a template without an agent.", true],
    ["a busy agent", false, true, "Connect a ready agent to generate a policy, or use a template without an agent.", false],
    ["a ready agent", true, true, "Agent proposal · review every input; not a live calibration.", false],
  ])("with %s", async (_name, agentReady, agentConnected, text, connect) => {
    const start = readySnapshot();
    const describePolicy = vi.fn((revision: number, _text: string) =>
      Promise.resolve(readySnapshot({ revision: revision + 1, policy: { ...start.policy, draft: { version: 2, json: "{}" } } })),
    );
    const onConnectAgent = vi.fn();
    root.render(
      <Harness
        bridge={fakeBridge({ describePolicy })}
        start={start}
        agentReady={agentReady}
        agentConnected={agentConnected}
        onConnectAgent={onConnectAgent}
      />,
    );
    // Templates stay the first way in, with or without an agent.
    expect(button(root.host, "Review template policy")).toBeDefined();
    act(() => button(root.host, "Ask my agent").click());
    setValue(control(root.host, "Describe your policy"), "BTC digitals at 50% volatility");
    expect(button(root.host, "Generate policy draft").disabled).toBe(!agentReady);
    expect(button(root.host, "Connect agent") !== undefined).toBe(connect);
    if (connect) {
      act(() => button(root.host, "Connect agent").click());
      expect(onConnectAgent).toHaveBeenCalledTimes(1);
    }
    act(() => button(root.host, "Generate policy draft").click());
    await settle();
    expect(root.host.textContent).toContain(text);
    expect(describePolicy.mock.calls.map((call) => call[1])).toEqual(agentReady ? ["BTC digitals at 50% volatility"] : []);
  });
});

describe("the guided Go live", () => {
  const root = testRoot();
  const draft = { version: 4, json: '{"version":"policy/v1"}' };
  const ready = { canGoLive: true, checks: [], blockers: [] };

  function bridgeFor(goLive: MakeBridge["goLive"]) {
    const saved = (revision: number, overrides: Partial<MakeSnapshot> = {}) =>
      readySnapshot({ revision: revision + 1, readiness: ready, policy: { ...readySnapshot().policy, active: draft }, ...overrides });
    const calls: string[] = [];
    const bridge = fakeBridge({
      applyPolicy: (revision, version) => (calls.push(`applyPolicy ${version}`), Promise.resolve(saved(revision))),
      reviewConfiguration: (revision) => (calls.push("reviewConfiguration"), Promise.resolve(saved(revision))),
      reviewGoLive: (revision) => {
        calls.push("reviewGoLive");
        const base = saved(revision);
        return Promise.resolve({
          ...base,
          goLiveReview: {
            token: "token-1",
            configurationRevision: base.configurationRevision,
            subscriptionVersions: [{ id: "sub-1", version: 3 }],
            policyVersion: 4,
            settings: base.settings,
          },
        });
      },
      goLive: (revision, token) => (calls.push(`goLive ${token}`), goLive(revision, token)),
    });
    return { bridge, calls };
  }

  async function prepare(bridge: MakeBridge, confirmations = createConfirmations()) {
    root.render(
      <Harness bridge={bridge} start={readySnapshot({ policy: { ...readySnapshot().policy, draft } })} confirmations={confirmations} />,
    );
    act(() => button(root.host, "Review saved draft").click());
    expect(root.host.textContent).toContain("Review policy draft 4");
    act(() => button(root.host, "Save policy and review Go live").click());
    await settle();
    expect(root.host.textContent).toContain("Subscription sub-1 · version 3 · Exchange confirmed");
  }

  it("sends goLive once for a token, even after a failure", async () => {
    const { bridge, calls } = bridgeFor(() => Promise.reject({ code: "unavailable", message: "timeout" }));
    const confirmations = createConfirmations();
    await prepare(bridge, confirmations);
    expect(calls).toEqual(["applyPolicy 4", "reviewConfiguration", "reviewGoLive"]);
    act(() => button(root.host, "Confirm Go live").click());
    await settle();
    expect(root.host.textContent).toContain(
      "Activation outcome unconfirmed. Refresh Make; do not confirm again. Nothing is resent automatically.",
    );
    expect(button(root.host, "Confirm Go live").disabled).toBe(true);
    act(() => button(root.host, "Confirm Go live").click());
    await settle();
    expect(calls.filter((call) => call.startsWith("goLive"))).toEqual(["goLive token-1"]);
    expect(confirmations.tokens.has("token-1")).toBe(true);
  });

  it("reads Make is live once the reply is live with the reviewed policy", async () => {
    const { bridge } = bridgeFor((revision) =>
      Promise.resolve(
        readySnapshot({ revision: revision + 1, paused: false, policy: { ...readySnapshot().policy, active: draft } }),
      ),
    );
    await prepare(bridge);
    act(() => button(root.host, "Confirm Go live").click());
    await settle();
    expect(root.host.textContent).toContain("Make is live.");
  });
});

describe("the Go live review's validity", () => {
  const policy = { version: 4, json: '{"version":"policy/v1"}' };
  const snapshot = readySnapshot({
    readiness: { canGoLive: true, checks: [], blockers: [] },
    policy: { ...readySnapshot().policy, active: policy },
  });
  const held = {
    token: "token-1",
    configurationRevision: snapshot.configurationRevision,
    subscriptionVersions: [{ id: CONFIRMED.id, version: CONFIRMED.version }],
    policyVersion: 4,
    settings: snapshot.settings,
  };
  const context = setupContext({ ...snapshot, goLiveReview: held }, "safe");

  it.each<[string, MakeSnapshot, boolean]>([
    ["the snapshot it was made from", { ...snapshot, goLiveReview: held }, true],
    ["the same snapshot with its keys in another order", reordered({ ...snapshot, goLiveReview: held }), true],
    ["another review token", { ...snapshot, goLiveReview: { ...held, token: "token-2" } }, false],
  ])("%s", (_, current, valid) => {
    expect(goLiveReviewValid(held, policy, current, setupContext(current, "safe"), context)).toBe(valid);
  });
});

describe("the policy editor's byte limit", () => {
  const root = testRoot();

  it("counts UTF-8 bytes: 32,768 may be validated and staged, 32,769 not", () => {
    const validatePolicy = vi.fn(() => Promise.resolve(readySnapshot()));
    const stagePolicy = vi.fn(() => Promise.resolve(readySnapshot()));
    root.render(
      <AdvancedPolicyEditor
        snapshot={readySnapshot()}
        bridge={fakeBridge({ validatePolicy, stagePolicy })}
        run={run}
        busy={false}
        open
        onOpenChange={() => undefined}
        focusText={0}
        onApplied={() => undefined}
      />,
    );
    const area = control(root.host, "Policy JSON");
    // 10,922 three-byte characters between quotes: 10,924 characters, 32,768 bytes.
    const atLimit = `"${"€".repeat(10_922)}"`;
    setValue(area, atLimit);
    expect(root.host.textContent).toContain("32768/32768 bytes");
    expect(button(root.host, "Validate policy").disabled).toBe(false);

    setValue(area, atLimit + " ");
    expect(root.host.textContent).toContain("32769/32768 bytes");
    expect(root.host.textContent).toContain("Policy JSON exceeds 32768 bytes");
    expect(button(root.host, "Validate policy").disabled).toBe(true);
    expect(button(root.host, "Stage policy for review").disabled).toBe(true);
    act(() => button(root.host, "Stage policy for review").click());
    expect(validatePolicy).not.toHaveBeenCalled();
    expect(stagePolicy).not.toHaveBeenCalled();
  });
});

describe("the wait for exchange sync", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const draft = { version: 4, json: '{"version":"policy/v1"}' };
  const pending = (revision: number, overrides: Partial<MakeSnapshot> = {}) =>
    readySnapshot({
      revision,
      reconciliation: { status: "pending", explicitResumeRequired: false },
      policy: { ...readySnapshot().policy, active: draft },
      ...overrides,
    });

  function review(): PolicyReview {
    const start = readySnapshot({ policy: { ...readySnapshot().policy, draft } });
    return {
      kind: "draft",
      policy: draft,
      configurationRevision: start.configurationRevision,
      context: setupContext(start, "safe"),
      active: null,
      diff: [],
      origin: "",
      preparedAt: null,
    };
  }

  function chain(bridge: MakeBridge) {
    return runActivationChain({
      review: review(),
      bridge,
      run,
      current: () => readySnapshot(),
      contextOf: (snapshot) => setupContext(snapshot, "safe"),
      shown: () => true,
      signal: new AbortController().signal,
      progress: () => undefined,
    });
  }

  it("gives up after 13,000 ms of pending and says the policy was saved but is not live", async () => {
    const reviewGoLive = vi.fn();
    const bridge = fakeBridge({
      applyPolicy: () => Promise.resolve(pending(21)),
      reviewConfiguration: () => Promise.resolve(pending(22)),
      snapshot: () => Promise.resolve(pending(22)),
      subscribe: () => Promise.resolve(() => undefined),
      reviewGoLive,
    });
    let result: Awaited<ReturnType<typeof chain>> | undefined;
    void chain(bridge).then((value) => (result = value));
    await vi.advanceTimersByTimeAsync(12_999);
    expect(result).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(result).toEqual({ ok: false, message: ACTIVATION_MESSAGES.saved });
    expect(reviewGoLive).not.toHaveBeenCalled();
  });

  it.each<[string, Partial<MakeBridge>, string]>([
    ["the save is refused", {}, ACTIVATION_MESSAGES.unconfirmed],
    [
      "the configuration review is refused after the save",
      { applyPolicy: () => Promise.resolve(pending(21)) },
      ACTIVATION_MESSAGES.saved,
    ],
    [
      "the save reply is no longer paused",
      { applyPolicy: () => Promise.resolve(pending(21, { paused: false })) },
      ACTIVATION_MESSAGES.notPaused,
    ],
    [
      "the save left another policy active",
      { applyPolicy: () => Promise.resolve(pending(21, { policy: { ...readySnapshot().policy, active: { version: 5, json: "{}" } } })) },
      ACTIVATION_MESSAGES.paused,
    ],
  ])("reports when %s", async (_name, overrides, message) => {
    await expect(chain(fakeBridge(overrides))).resolves.toEqual({ ok: false, message });
  });

  it("settles on the first snapshot not older than the start: complete and ready goes on", async () => {
    let push: (snapshot: MakeSnapshot) => void = () => undefined;
    const bridge = fakeBridge({
      snapshot: () => Promise.resolve(pending(21)),
      subscribe: (handler) => {
        push = handler;
        return Promise.resolve(() => undefined);
      },
    });
    let ready: MakeSnapshot | null | undefined;
    const start = pending(22);
    void waitForReadiness(bridge, start, () => true, new AbortController().signal).then((value) => (ready = value));
    await vi.advanceTimersByTimeAsync(0);
    push({ ...start, revision: 20, reconciliation: { status: "complete", explicitResumeRequired: false } });
    await vi.advanceTimersByTimeAsync(0);
    expect(ready).toBeUndefined();
    push({
      ...start,
      revision: 23,
      reconciliation: { status: "complete", explicitResumeRequired: false },
      readiness: { canGoLive: true, checks: [], blockers: [] },
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(ready?.revision).toBe(23);
  });

  it("asks for the Go live review at the revision of the sync it waited for, though the screen has not drawn it yet", async () => {
    let push: (snapshot: MakeSnapshot) => void = () => undefined;
    const reviewGoLive = vi.fn((revision: number) => Promise.reject({ code: "staleRevision", message: `at ${revision}` }));
    const bridge = fakeBridge({
      applyPolicy: () => Promise.resolve(pending(21)),
      reviewConfiguration: () => Promise.resolve(pending(22)),
      snapshot: () => Promise.resolve(pending(22)),
      subscribe: (handler) => {
        push = handler;
        return Promise.resolve(() => undefined);
      },
      reviewGoLive,
    });
    void chain(bridge);
    await vi.advanceTimersByTimeAsync(0);
    push(pending(23, { reconciliation: { status: "complete", explicitResumeRequired: false }, readiness: { canGoLive: true, checks: [], blockers: [] } }));
    await vi.advanceTimersByTimeAsync(0);
    expect(reviewGoLive.mock.calls.map(([revision]) => revision)).toEqual([23]);
  });

  it.each<[string, Partial<MakeSnapshot>]>([
    ["complete without canGoLive", { reconciliation: { status: "complete", explicitResumeRequired: false } }],
    ["failed", { reconciliation: { status: "failed", explicitResumeRequired: false } }],
  ])("fails at once when sync is %s", async (_name, overrides) => {
    const bridge = fakeBridge();
    await expect(waitForReadiness(bridge, pending(22, overrides), () => true, new AbortController().signal)).resolves.toBeNull();
  });
});

describe("new-listing notices", () => {
  const root = testRoot();
  beforeEach(() => localStorage.clear());

  const allListed = (id: string) =>
    subscription({
      id,
      creationAssetMode: "allListed",
      reviewed: {
        ...subscription().reviewed!,
        description: id,
        catalogAtStage: ["BTCUSDT"],
        filters: { ...subscription().reviewed!.filters, assets: ["BTCUSDT"] },
      },
    });

  it("a listing dismissed for one subscription still shows for another", () => {
    const snapshot = readySnapshot({
      assets: [BTC, { ...BTC, context: { ...BTC.context, asset: "ETHUSDT" } }],
      subscriptions: [allListed("sub-1"), allListed("sub-2")],
    });
    const panel = () => (
      <SubscriptionsPanel snapshot={snapshot} bridge={fakeBridge()} run={run} busy={false} active agentConnected={false} />
    );
    root.render(panel());
    const notices = () => [...root.host.querySelectorAll(".new-listing-notices li")].map((entry) => entry.textContent);
    expect(notices()).toHaveLength(2);
    expect(notices()[0]).toContain("New asset listed: ETH. ");
    act(() =>
      (root.host.querySelector('[aria-label="Dismiss ETHUSDT listing notice for subscription sub-1"]') as HTMLButtonElement).click(),
    );
    expect(root.host.querySelector('[aria-label="Dismiss ETHUSDT listing notice for subscription sub-1"]')).toBeNull();
    expect(root.host.querySelector('[aria-label="Add ETHUSDT to subscription sub-2"]')).not.toBeNull();
    expect(localStorage.getItem('veltrano.make.dismissed-listings.v1:["real","acct-1","sub-1"]')).toBe('["ETHUSDT"]');
    expect(localStorage.getItem('veltrano.make.dismissed-listings.v1:["real","acct-1","sub-2"]')).toBeNull();
  });
});

describe("the coverage table", () => {
  const root = testRoot();
  const policy = (coverage: [number, number], horizons: number[]) =>
    JSON.stringify({
      ...JSON.parse(EXAMPLE_POLICY_JSON),
      assets: [{ context: BTC.context, vol: horizons.map((horizonMs) => ({ horizonMs, sigma: "0.4" })) }],
      coverage: { minHorizonMs: coverage[0], maxHorizonMs: coverage[1], maxSize: "2", maxPayoutUsd: "10" },
    });

  it.each<[string, string, string]>([
    ["the example policy", EXAMPLE_POLICY_JSON, "✓✓✓✓✓✓"],
    ["coverage and volatility points both bound the cells", policy([3_600_000, 86_400_000], [900_000, 14_400_000]), "○✓✓○○○"],
    ["a single volatility point", policy([900_000, 2_592_000_000], [86_400_000]), "○○○✓○○"],
  ])("%s", (_name, json, cells) => {
    root.render(<PolicyCoverageTable json={json} assets={[BTC, { ...BTC, context: { ...BTC.context, asset: "ETHUSDT" } }]} />);
    const rows = [...root.host.querySelectorAll("tbody tr")].map((row) =>
      [...row.querySelectorAll("td")].map((cell) => cell.textContent).join(""),
    );
    expect(rows).toEqual([cells, "○○○○○○"]);
  });

  it("reads an unreadable policy as unavailable", () => {
    root.render(<PolicyCoverageTable json="{" assets={[BTC]} />);
    expect(root.host.textContent).toBe("Coverage summary unavailable · inspect exact JSON.");
  });
});

describe("the recalibration envelope", () => {
  const root = testRoot();
  const envelope = (anchor: number) =>
    JSON.stringify({ version: 1, anchorPolicyVersion: anchor, enabled: true, minIntervalMs: 60_000, maxUpdatesPerHour: 6, parameters: [] });

  it("reviews only bounds anchored to the current policy, and confirms the exact held text", () => {
    const onConfirm = vi.fn();
    const held = readySnapshot({ policy: { ...readySnapshot().policy, active: { version: 3, json: EXAMPLE_POLICY_JSON } } });
    root.render(<RecalibrationEnvelope snapshot={held} busy={false} onConfirm={onConfirm} />);
    const area = control(root.host, "Recalibration bounds JSON");
    setValue(area, envelope(2));
    expect(root.host.textContent).toContain("Envelope anchor must match current policy version 3.");
    expect(button(root.host, "Review recalibration envelope").disabled).toBe(true);

    setValue(area, envelope(3));
    act(() => button(root.host, "Review recalibration envelope").click());
    expect(root.host.textContent).toContain("Preview only · app validation on Confirm · policy 3");
    setValue(area, envelope(3) + " ");
    expect(root.host.textContent).toContain("Policy or configuration changed. Review the envelope again.");
    expect(button(root.host, "Confirm recalibration envelope").disabled).toBe(true);

    setValue(area, envelope(3));
    act(() => button(root.host, "Confirm recalibration envelope").click());
    expect(onConfirm).toHaveBeenCalledExactlyOnceWith(envelope(3));
    expect(root.host.querySelector('[aria-label="Envelope confirmation"]')).toBeNull();
  });
});
