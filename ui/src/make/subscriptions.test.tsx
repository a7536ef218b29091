import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { testRoot } from "../test/dom";
import { makeSnapshot, subscription } from "../test/marketsFixtures";
import type { MakeBridge } from "./MakeBridge";
import { SubscriptionsPanel } from "./SubscriptionsPanel";
import type { MakeAsset, MakeSnapshot, StagedSubscriptionDraft } from "./types";

const asset = (symbol: string): MakeAsset => ({
  context: { asset: symbol, source: "binance-usdm-perp", settlement: "usdm_perp_1m_candle_close_ending_at_T" },
  tickSize: "0.01",
});

function snapshot(overrides: Partial<MakeSnapshot> = {}): MakeSnapshot {
  const base = makeSnapshot();
  return makeSnapshot({
    assets: [asset("BTCUSDT"), asset("ETHUSDT")],
    // Saved expiries that are not whole minutes: untouched fields must send them unchanged.
    settings: { ...base.settings, limits: { ...base.settings.limits, minExpiryMs: 930_500, maxExpiryMs: 86_400_000 } },
    ...overrides,
  });
}

function setValue(element: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    setter.call(element, value);
    element.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

function button(host: HTMLElement, text: string) {
  return [...host.querySelectorAll("button")].find((entry) => entry.textContent === text)!;
}

function setText(element: HTMLTextAreaElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
  act(() => {
    setter.call(element, value);
    element.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("the Subscriptions tab", () => {
  const root = testRoot();

  it("stages all markets for a new subscription and opens the new one's draft review", async () => {
    const staged: StagedSubscriptionDraft[] = [];
    const existing = subscription({ id: "sub-1" });
    let shown = snapshot({ subscriptions: [existing] });
    const stageSubscription = vi.fn((revision: number, _id: string | null, draft: StagedSubscriptionDraft) => {
      staged.push(draft);
      shown = snapshot({
        revision: revision + 1,
        subscriptions: [existing, subscription({ id: "sub-2", version: 0, reviewed: null, draftRevision: 1, draft })],
      });
      return Promise.resolve(shown);
    });
    const bridge = { accountId: "acct-1", stageSubscription } as unknown as MakeBridge;
    const run = async (action: () => Promise<MakeSnapshot>) => {
      const reply = await action();
      render();
      return reply;
    };
    const render = () =>
      root.render(<SubscriptionsPanel snapshot={shown} bridge={bridge} run={run} busy={false} active agentConnected={false} />);
    render();
    act(() => button(root.host, "New subscription").click());
    act(() => button(root.host, "All markets and structures").click());
    expect(button(root.host, "Stage subscription for review").disabled).toBe(false);
    const payout = [...root.host.querySelectorAll("label")]
      .find((label) => label.textContent?.startsWith("Maximum full-size payout"))!
      .querySelector("input")!;
    setValue(payout, "100");
    await act(async () => {
      root.host.querySelector<HTMLFormElement>('form[aria-label="Subscription editor"]')!.requestSubmit();
    });
    expect(stageSubscription).toHaveBeenCalledWith(20, null, expect.anything());
    expect(staged[0]).toEqual({
      assetMode: "allListed",
      description: "All listed assets, all supported structures and expiries within my reviewed limits.",
      modeOverride: "approveRequests",
      filters: {
        assets: ["BTCUSDT", "ETHUSDT"],
        allowCombinations: true,
        blockKinds: ["digital", "call_spread", "put_spread", "butterfly", "condor", "iron_condor", "capped_linear", "condition"],
        minExpiryMs: 930_500,
        maxExpiryMs: 86_400_000,
        maxPayoutUsd: "100",
        rfqsPerSecond: 1,
      },
    });
    expect(document.activeElement?.textContent).toBe("Review subscription draft 1");
    expect(root.host.querySelector('form[aria-label="Subscription editor"] legend')?.textContent).toBe("Edit subscription");
  });

  it("names the chosen assets the applied Make settings do not open to custom quotes", () => {
    const bridge = { accountId: "acct-1" } as MakeBridge;
    const base = snapshot();
    const shown = snapshot({ settings: { ...base.settings, limits: { ...base.settings.limits, allowedAssets: ["BTCUSDT"] } } });
    root.render(
      <SubscriptionsPanel
        snapshot={shown}
        bridge={bridge}
        run={() => Promise.resolve(undefined)}
        busy={false}
        active
        agentConnected={false}
      />,
    );
    act(() => button(root.host, "New subscription").click());
    const editor = () => root.host.querySelector('form[aria-label="Subscription editor"]')!.textContent ?? "";
    expect(editor()).toContain("Not open to custom quotes in the applied Make settings: ETH.");
    const eth = [...root.host.querySelectorAll("label")].find((label) => label.textContent === "ETH")!.querySelector("input")!;
    act(() => eth.click());
    expect(editor()).not.toContain("Not open to custom quotes");
  });

  // Describe runs the user's agent program: without one it is disabled and says where to connect
  // one, while the filter form stays usable.
  it.each<[string, Partial<MakeSnapshot>, boolean, string | null, boolean]>([
    [
      "no agent",
      {},
      false,
      "Describing filters needs your agent. Connect it in Agent settings, or build the filters below.",
      true,
    ],
    ["a connected agent", {}, true, null, false],
    [
      "no describe on the native side, even with an agent",
      { features: { ...makeSnapshot().features, subscriptionDescribe: false } },
      true,
      "Describe unavailable. Build and review the filters manually.",
      false,
    ],
  ])("Describe subscription filters with %s", async (_name, overrides, agentConnected, line, connect) => {
    const describeSubscription = vi.fn(() => Promise.resolve(snapshot()));
    const bridge = { accountId: "acct-1", describeSubscription } as unknown as MakeBridge;
    const onConnectAgent = vi.fn();
    root.render(
      <SubscriptionsPanel
        snapshot={snapshot(overrides)}
        bridge={bridge}
        run={(action) => action()}
        busy={false}
        active
        agentConnected={agentConnected}
        onConnectAgent={onConnectAgent}
      />,
    );
    act(() => button(root.host, "New subscription").click());
    setText(root.host.querySelector("textarea")!, "BTC spreads up to a day");
    const describe = button(root.host, "Describe subscription filters");
    expect(describe.disabled).toBe(line !== null);
    const hints = [...root.host.querySelectorAll<HTMLElement>('form[aria-label="Subscription editor"] .hint')];
    const said = hints.find((hint) => hint.previousElementSibling === describe);
    expect(said?.firstChild?.textContent ?? null).toBe(line);
    expect(button(root.host, "Connect agent") !== undefined).toBe(connect);
    if (connect) {
      act(() => button(root.host, "Connect agent").click());
      expect(onConnectAgent).toHaveBeenCalledTimes(1);
    }
    await act(async () => describe.click());
    expect(describeSubscription.mock.calls).toEqual(line === null ? [[20, null, "BTC spreads up to a day"]] : []);
    // The manual way stays open either way.
    act(() => button(root.host, "All markets and structures").click());
    expect(button(root.host, "Stage subscription for review").disabled).toBe(false);
  });

  it.each<[string, Partial<MakeSnapshot>, boolean, string]>([
    ["busy", {}, true, "Operation pending"],
    ["a store needing recovery", { corruptStore: true }, false, "Settings need recovery · Refresh"],
    [
      "no subscription review",
      { features: { ...makeSnapshot().features, subscriptionReview: false } },
      false,
      "Subscription review unavailable",
    ],
  ])("is blocked with %s", (_name, overrides, busy, reason) => {
    const bridge = { accountId: "acct-1" } as MakeBridge;
    root.render(
      <SubscriptionsPanel
        snapshot={snapshot({ subscriptions: [subscription()], ...overrides })}
        bridge={bridge}
        run={() => Promise.resolve(undefined)}
        busy={busy}
        active
        agentConnected={false}
      />,
    );
    expect(root.host.textContent).toContain(reason);
    expect(button(root.host, "Disable local subscription").disabled).toBe(true);
    expect(button(root.host, "New subscription").disabled).toBe(true);
  });

  it.each<[string, string, string]>([
    ["a description", "BTC spreads", "Edit subscription BTC spreads"],
    ["a blank description", "  ", "Edit subscription 5a19d4f2…"],
  ])("names the subscription by %s and keeps its whole id in the description", (_name, description, label) => {
    const id = "5a19d4f2c0e14b7d9a3f6e2b8c1d0a97";
    const shown = subscription({ id, reviewed: { ...subscription().reviewed!, description } });
    root.render(
      <SubscriptionsPanel
        snapshot={snapshot({ subscriptions: [shown] })}
        bridge={{ accountId: "acct-1" } as MakeBridge}
        run={() => Promise.resolve(undefined)}
        busy={false}
        active
        agentConnected={false}
      />,
    );
    const edit = button(root.host, label);
    expect(edit).toBeDefined();
    expect(root.host.querySelector(`#${edit.getAttribute("aria-describedby")}`)?.textContent).toBe(`Subscription id ${id}`);
    expect([...root.host.querySelectorAll("button")].some((entry) => (entry.textContent ?? "").includes(id))).toBe(false);
  });
});
