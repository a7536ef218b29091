import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AGENT_TERMS_TEXT } from "../model/agent";
import type { AgentSnapshot } from "../model/snapshots";
import { AGENT_TERMS_KEY } from "../settings/storage";
import { agentSnapshot, cli, fakeAgentBridge } from "../test/agentFixtures";
import { AgentSetupController, CHECK_NOT_STARTED } from "./AgentSetupController";

const INPUTS = { assets: ["BTCUSDT"], setupEnabled: true, sectionVisible: false };

function acknowledge(record: unknown = { version: "L-2/v1", text: AGENT_TERMS_TEXT }) {
  localStorage.setItem(AGENT_TERMS_KEY, typeof record === "string" ? record : JSON.stringify(record));
}

function setup(agent: () => AgentSnapshot) {
  const bridge = fakeAgentBridge(agent);
  const onSnapshot = vi.fn();
  const onFreshConnection = vi.fn();
  const controller = new AgentSetupController({ bridge, onSnapshot, onFreshConnection });
  controller.setInputs(INPUTS);
  return { bridge, controller, onSnapshot, onFreshConnection };
}

/** A promise with its resolve and reject at hand. */
function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  localStorage.clear();
});

describe("the agent notice acknowledgment", () => {
  it.each([
    { stored: "the current version and text", record: { version: "L-2/v1", text: AGENT_TERMS_TEXT }, acknowledged: true },
    { stored: "another version", record: { version: "L-1/v1", text: AGENT_TERMS_TEXT }, acknowledged: false },
    { stored: "another text", record: { version: "L-2/v1", text: `${AGENT_TERMS_TEXT} ` }, acknowledged: false },
    { stored: "an unreadable record", record: "{not json", acknowledged: false },
    { stored: "a record without fields", record: {}, acknowledged: false },
  ])("stored with $stored: acknowledged $acknowledged", async ({ record, acknowledged }) => {
    acknowledge(record);
    const { bridge, controller } = setup(() => agentSnapshot({ reconnectAgent: "claude" }));
    expect(controller.getState().acknowledged).toBe(acknowledged);
    controller.start();
    await flush();
    expect(bridge.acknowledgeNotice.mock.calls[0]).toEqual([acknowledged]);
    // Not acknowledged, no setup operation reaches the native side, not even the reconnect.
    await controller.choose("claude");
    await controller.test("claude");
    expect(bridge.test.mock.calls.length > 0).toBe(acknowledged);
    controller.stop();
  });

  it("ticking the box stores the record and reports it before any check", async () => {
    const { bridge, controller } = setup(() => agentSnapshot());
    controller.start();
    await flush();
    controller.acknowledge();
    expect(JSON.parse(localStorage.getItem(AGENT_TERMS_KEY)!)).toEqual({ version: "L-2/v1", text: AGENT_TERMS_TEXT });
    // Chosen at once, before the acknowledgment's poll answered.
    await controller.choose("claude");
    expect(bridge.acknowledgeNotice.mock.calls.slice(0, 2)).toEqual([[false], [true]]);
    expect(bridge.test.mock.invocationCallOrder[0]).toBeGreaterThan(bridge.acknowledgeNotice.mock.invocationCallOrder[1]);
    controller.stop();
  });
});

describe("the automatic reconnect", () => {
  it("checks the remembered program once per page life", async () => {
    acknowledge();
    const { bridge, controller } = setup(() => agentSnapshot({ reconnectAgent: "claude", configuredAgent: "claude" }));
    controller.start();
    await flush();
    await vi.advanceTimersByTimeAsync(6_000);
    expect(bridge.test.mock.calls).toEqual([["claude", true]]);
    controller.stop();
  });

  it("waits for the acknowledgment to be sent and for setup to be enabled", async () => {
    acknowledge();
    const { bridge, controller } = setup(() => agentSnapshot({ reconnectAgent: "claude" }));
    controller.setInputs({ ...INPUTS, setupEnabled: false });
    controller.start();
    await vi.advanceTimersByTimeAsync(4_000);
    expect(bridge.test).not.toHaveBeenCalled();
    controller.setInputs(INPUTS);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(bridge.test).toHaveBeenCalledOnce();
    controller.stop();
  });

  it("none after a cancel, and the cancelled check's result is dropped", async () => {
    acknowledge();
    const pending = deferred<AgentSnapshot>();
    const { bridge, controller, onFreshConnection } = setup(() => agentSnapshot({ reconnectAgent: "claude" }));
    bridge.test.mockImplementationOnce(() => pending.promise);
    controller.start();
    await flush();
    expect(controller.getState()).toMatchObject({ step: "test", operation: "test", automatic: true });

    await controller.cancel();
    expect(bridge.cancelSetup).toHaveBeenCalledOnce();
    pending.resolve(agentSnapshot({ selected: "claude" }));
    await flush();
    expect(controller.getState()).toMatchObject({ step: "signin", operation: null, failedCheck: null });
    expect(bridge.configure).not.toHaveBeenCalled();
    expect(onFreshConnection).not.toHaveBeenCalled();

    await vi.advanceTimersByTimeAsync(6_000);
    expect(bridge.test).toHaveBeenCalledOnce();
    controller.stop();
  });
});

describe("the check", () => {
  it("a superseded check's result is dropped", async () => {
    acknowledge();
    const first = deferred<AgentSnapshot>();
    const { bridge, controller } = setup(() => agentSnapshot());
    controller.start();
    await flush();
    bridge.test.mockImplementationOnce(() => first.promise);
    void controller.choose("codex");
    await flush();
    await controller.cancel();
    await controller.choose("claude");
    expect(controller.getState()).toMatchObject({ chosen: "claude", step: "connected" });

    // The first check fails late: nothing of it is shown.
    first.resolve(agentSnapshot({ clis: [cli({ kind: "codex", signedIn: false, authStatus: "unknown", testError: "timeout", testReason: "late" })] }));
    await flush();
    expect(controller.getState()).toMatchObject({ chosen: "claude", step: "connected", failedCheck: null });
    controller.stop();
  });

  it("a passed check connects with the quoted assets and reports a fresh connection", async () => {
    acknowledge();
    let selected: "claude" | null = null;
    const { bridge, controller, onFreshConnection } = setup(() => agentSnapshot({ selected }));
    bridge.configure.mockImplementation(async (kind) => {
      selected = kind as "claude" | null;
      return null;
    });
    controller.start();
    await flush();
    await controller.choose("claude");
    expect(bridge.test.mock.calls).toEqual([["claude", false]]);
    expect(bridge.configure.mock.calls).toEqual([["claude", ["BTCUSDT"]]]);
    expect(controller.getState().step).toBe("connected");
    expect(onFreshConnection).toHaveBeenCalledOnce();

    // Changing the quoted assets while connected sends them again.
    controller.setInputs({ ...INPUTS, assets: ["BTCUSDT", "ETHUSDT"] });
    expect(bridge.configure.mock.calls.at(-1)).toEqual(["claude", ["BTCUSDT", "ETHUSDT"]]);
    controller.stop();
  });

  it("a failed check keeps its category and reason; a refused start shows its sentence", async () => {
    acknowledge();
    const reason = "r".repeat(300);
    const failed = agentSnapshot({
      clis: [cli({ signedIn: false, authStatus: "unknown", testError: null, testReason: reason })],
    });
    const { bridge, controller } = setup(() => agentSnapshot());
    bridge.test.mockResolvedValueOnce(failed).mockRejectedValueOnce(new Error("transport"));
    controller.start();
    await flush();
    await controller.choose("claude");
    expect(controller.getState()).toMatchObject({
      step: "test",
      failedCheck: { kind: "claude", testError: "configuration", testReason: reason },
    });
    await controller.retry();
    expect(controller.getState()).toMatchObject({ step: "test", error: CHECK_NOT_STARTED, operation: null });
    controller.stop();
  });

  it("a program whose sign-in could not be read is not checked on its own", async () => {
    acknowledge();
    const unknown = agentSnapshot({
      clis: [cli({ signedIn: false, authStatus: "unknown", authMethod: "unknown", version: "2.1.400" })],
    });
    const { bridge, controller } = setup(() => unknown);
    controller.start();
    await flush();
    await controller.choose("claude");
    await vi.advanceTimersByTimeAsync(4_000);
    expect(controller.getState().step).toBe("signin");
    expect(bridge.test).not.toHaveBeenCalled();
    await controller.checkExisting();
    expect(bridge.test).toHaveBeenCalledOnce();
    controller.stop();
  });
});

describe("the polls", () => {
  it("a poll equal to the held snapshot publishes nothing", async () => {
    const { controller, onSnapshot } = setup(() => agentSnapshot({ lastResult: "ok" }));
    const listener = vi.fn();
    controller.subscribe(listener);
    controller.start();
    await flush();
    const published = listener.mock.calls.length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(listener).toHaveBeenCalledTimes(published);
    expect(onSnapshot).toHaveBeenCalledOnce();
    controller.stop();
  });

  it("re-detects every 3 s only while the Agent settings show", async () => {
    const { bridge, controller } = setup(() => agentSnapshot());
    controller.start();
    await vi.advanceTimersByTimeAsync(6_000);
    expect(bridge.refresh).not.toHaveBeenCalled();
    controller.setInputs({ ...INPUTS, sectionVisible: true });
    await vi.advanceTimersByTimeAsync(6_000);
    expect(bridge.refresh).toHaveBeenCalledTimes(2);
    controller.stop();
  });
});
