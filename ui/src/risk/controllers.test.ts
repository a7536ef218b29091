import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ExchangeRiskBridge, LossBridge } from "../bridge/risk";
import type { ExchangeRiskView, MakerLossAction, MakerLossView } from "../model/limits";
import type { AppSnapshot } from "../model/snapshots";
import { ACCOUNT, liveExchangeRisk, liveLossView, liveSnapshot } from "../test/riskFixtures";
import { ExchangeRiskController } from "./ExchangeRiskController";
import { LOSS_REQUEST_FAILED, LossLimitsController } from "./LossLimitsController";

/** A promise settled from the test. */
function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

function withVersion(version: number, changes: Partial<ExchangeRiskView> = {}): ExchangeRiskView {
  const view = liveExchangeRisk();
  view.settings!.policy_version = version;
  return { ...view, ...changes };
}

function exchangeBridge(answers: (() => Promise<ExchangeRiskView>)[]) {
  const read = vi.fn(() => (answers.shift() ?? (() => Promise.resolve(liveExchangeRisk())))());
  const save = vi.fn(() => Promise.resolve(withVersion(4, { lastWrite: "saved" })));
  const bridge: ExchangeRiskBridge = { read, save };
  return { bridge, read, save };
}

function signedIn(change: (snapshot: AppSnapshot) => void = () => {}): AppSnapshot {
  const snapshot = liveSnapshot();
  change(snapshot);
  return snapshot;
}

describe("ExchangeRiskController", () => {
  it("reads at sign-in and every 30 seconds, one read at a time", async () => {
    const slow = deferred<ExchangeRiskView>();
    const { bridge, read } = exchangeBridge([() => slow.promise]);
    const controller = new ExchangeRiskController(bridge);
    controller.setSnapshot(signedIn());
    expect(read).toHaveBeenCalledTimes(1);
    expect(controller.getState().busy).toBe(true);

    await vi.advanceTimersByTimeAsync(30_000);
    expect(read).toHaveBeenCalledTimes(1);
    slow.resolve(liveExchangeRisk());
    await settle();
    expect(controller.getState()).toMatchObject({ busy: false, accountId: ACCOUNT });

    await vi.advanceTimersByTimeAsync(30_000);
    expect(read).toHaveBeenCalledTimes(2);
    controller.setSnapshot(signedIn((s) => (s.signedIn = false)));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(read).toHaveBeenCalledTimes(2);
    controller.dispose();
  });

  it("ignores a reply for another account and never goes back to an older policy version", async () => {
    const { bridge } = exchangeBridge([
      () => Promise.resolve(withVersion(5)),
      () => Promise.resolve(withVersion(9, { accountId: "acct-2" })),
      () => Promise.resolve(withVersion(4)),
    ]);
    const controller = new ExchangeRiskController(bridge);
    controller.setSnapshot(signedIn());
    await settle();
    await vi.advanceTimersByTimeAsync(30_000);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(controller.getState().view?.settings?.policy_version).toBe(5);
    controller.dispose();
  });

  it("a failed read keeps the last settings, shown stale and not writable", async () => {
    const { bridge } = exchangeBridge([
      () => Promise.resolve(withVersion(5, { lastWrite: "saved", unresolved: false })),
      () => Promise.reject("Exchange risk HTTP unavailable"),
    ]);
    const controller = new ExchangeRiskController(bridge);
    controller.setSnapshot(signedIn());
    await settle();
    expect(controller.getState().view).toMatchObject({ readState: "ready", stale: false, writeAllowed: true });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(controller.getState().view).toMatchObject({
      readState: "readFailed",
      stale: true,
      writeAllowed: false,
      lastWrite: "saved",
      settings: { policy_version: 5 },
    });
    controller.dispose();
  });

  it.each([
    ["a new connection generation", (s: AppSnapshot) => void (s.market.connectionGeneration = 2), "ready"],
    ["another device key", (s: AppSnapshot) => void (s.market.deviceKeyId = "key-2"), "ready"],
    [
      "a withdrawn capability",
      (s: AppSnapshot) => void (s.market.exchangeMakerRiskCapability = { available: false, read_allowed: false, write_allowed: false }),
      "notAvailableYet",
    ],
  ])("after %s, the view read before is stale and not writable", async (_, change, readState) => {
    const hold = deferred<ExchangeRiskView>();
    const { bridge, read } = exchangeBridge([() => Promise.resolve(liveExchangeRisk()), () => hold.promise]);
    const controller = new ExchangeRiskController(bridge);
    controller.setSnapshot(signedIn());
    await settle();
    controller.setSnapshot(signedIn(change));
    // The new scope is read at once; until it answers the old view stays visible.
    expect(read).toHaveBeenCalledTimes(2);
    expect(controller.getState().view).toMatchObject({ readState, stale: true, writeAllowed: false, settings: { policy_version: 3 } });
    controller.dispose();
  });

  it("writing needs a healthy connection and the capability's write permission", async () => {
    const { bridge } = exchangeBridge([]);
    const controller = new ExchangeRiskController(bridge);
    const snapshot = signedIn();
    controller.setSnapshot(snapshot);
    await settle();
    expect(controller.getState().view?.writeAllowed).toBe(true);
    // Read again under the new scope, the view still may not be written.
    controller.setSnapshot(signedIn((s) => (s.market.exchangeMakerRiskCapability = { available: true, read_allowed: true, write_allowed: false })));
    await settle();
    expect(controller.getState().view?.writeAllowed).toBe(false);
    controller.dispose();
  });

  it("a save's answer becomes the view; a save while a read runs is dropped", async () => {
    const hold = deferred<ExchangeRiskView>();
    const { bridge, save } = exchangeBridge([() => hold.promise]);
    const controller = new ExchangeRiskController(bridge);
    controller.setSnapshot(signedIn());
    expect(await controller.save(ACCOUNT, 3, null)).toEqual({ kind: "dropped" });
    hold.resolve(liveExchangeRisk());
    await settle();
    const outcome = await controller.save(ACCOUNT, 3, null);
    expect(outcome.kind).toBe("answered");
    expect(save).toHaveBeenCalledOnce();
    expect(save).toHaveBeenCalledWith(ACCOUNT, 3, null);
    expect(controller.getState().view).toMatchObject({ lastWrite: "saved", settings: { policy_version: 4 } });
    expect(await controller.save("acct-2", 4, null)).toEqual({ kind: "dropped" });
    controller.dispose();
  });
});

function lossBridge(answers: (() => Promise<MakerLossView>)[]) {
  const action = vi.fn((_: MakerLossAction) => (answers.shift() ?? (() => Promise.resolve(liveLossView())))());
  const bridge: LossBridge = { action };
  return { bridge, action };
}

describe("LossLimitsController", () => {
  it("refreshes at once and every 30 seconds, not while the page is hidden or a review is open", async () => {
    let hidden = false;
    const review = { ...liveLossView(), review: { token: "a".repeat(32), operation: "settings", request: {} } };
    const { bridge, action } = lossBridge([() => Promise.resolve(liveLossView())]);
    const controller = new LossLimitsController(ACCOUNT, bridge, () => hidden);
    controller.start();
    await settle();
    expect(action.mock.calls).toEqual([[{ type: "refresh" }]]);

    hidden = true;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(action).toHaveBeenCalledTimes(1);
    hidden = false;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(action).toHaveBeenCalledTimes(2);

    action.mockImplementationOnce(() => Promise.resolve(review));
    await controller.run({ type: "review_policy", policy: null, expected_policy_version: 2 });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(action).toHaveBeenCalledTimes(3);
    controller.dispose();
  });

  it("drops a second action while one is in flight", async () => {
    const hold = deferred<MakerLossView>();
    const { bridge, action } = lossBridge([() => hold.promise]);
    const controller = new LossLimitsController(ACCOUNT, bridge, () => false);
    const first = controller.run({ type: "refresh" });
    expect(controller.getState().busy).toBe(true);
    expect(await controller.run({ type: "confirm", token: "b".repeat(32) })).toBeUndefined();
    expect(action).toHaveBeenCalledOnce();
    hold.resolve(liveLossView());
    expect(await first).toEqual(liveLossView());
    expect(controller.getState()).toMatchObject({ busy: false, error: null, accountId: ACCOUNT });
  });

  it("a failure keeps the view without its review and says what to do", async () => {
    const review = { ...liveLossView(), review: { token: "a".repeat(32), operation: "resume", request: {} } };
    const { bridge } = lossBridge([() => Promise.resolve(review), () => Promise.reject(new Error("transport"))]);
    const controller = new LossLimitsController(ACCOUNT, bridge, () => false);
    await controller.run({ type: "review_resume", incident_ids: ["inc-1"] });
    await controller.run({ type: "confirm", token: "a".repeat(32) });
    expect(controller.getState()).toMatchObject({ error: LOSS_REQUEST_FAILED, busy: false, view: { review: null, current: true } });
  });

  it("a reply that arrives after the holder ended is dropped", async () => {
    const hold = deferred<MakerLossView>();
    const { bridge } = lossBridge([() => hold.promise]);
    const controller = new LossLimitsController(ACCOUNT, bridge, () => false);
    const pending = controller.run({ type: "refresh" });
    controller.dispose();
    hold.resolve(liveLossView());
    expect(await pending).toBeUndefined();
    expect(controller.getState().view).toBeUndefined();
  });
});
