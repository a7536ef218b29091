import { afterEach, describe, expect, it, vi } from "vitest";
import { invoke, listen, NATIVE_EVENT, subscription } from "./native";

// A stand-in for the desktop shell's script message handler, which replies with JSON text.
function installShell(reply: (message: unknown) => Promise<unknown>) {
  const postMessage = vi.fn(async (message: unknown) => JSON.stringify(await reply(message)));
  window.webkit = { messageHandlers: { veltrano: { postMessage } } };
  return postMessage;
}

function emit(detail: unknown) {
  window.dispatchEvent(new CustomEvent(NATIVE_EVENT, { detail }));
}

afterEach(() => {
  delete window.webkit;
});

describe("invoke", () => {
  it("sends the command with its arguments, an empty object when none", async () => {
    const postMessage = installShell(async () => ({ ok: null }));
    await invoke("get_snapshot");
    await invoke("set_quote_assets", { assets: ["BTC", "ETH"] });
    expect(postMessage.mock.calls).toEqual([
      [{ cmd: "get_snapshot", args: {} }],
      [{ cmd: "set_quote_assets", args: { assets: ["BTC", "ETH"] } }],
    ]);
  });

  it.each([
    ["an object", { revision: 7, signedIn: true }],
    ["null (a command that returns nothing)", null],
    ["a string", "0.2.19"],
    ["false", false],
  ])("resolves with the command's result: %s", async (_, result) => {
    installShell(async () => ({ ok: result }));
    await expect(invoke("get_snapshot")).resolves.toEqual(result);
  });

  it.each([
    ["a sentence", "Sign in first."],
    ["an object {code, message}", { code: "stale_revision", message: "The plan changed." }],
  ])("rejects with the command's error unchanged: %s", async (_, error) => {
    installShell(async () => ({ err: error }));
    await expect(invoke("make_action", { request: {} })).rejects.toEqual(error);
  });

  it("keeps the keys of a result in the order of the reply's text", async () => {
    window.webkit = { messageHandlers: { veltrano: { postMessage: async () => '{"ok":{"reason":"Quote BTC","assets":[],"edge":1}}' } } };
    expect(Object.keys((await invoke("get_agent")) as object)).toEqual(["reason", "assets", "edge"]);
  });

  it.each([
    ["null", "null"],
    ["a bare string", '"ok"'],
    ["an array", '[{"ok":1}]'],
    ["an object with neither key", '{"result":1}'],
    ["an object with both keys", '{"ok":1,"err":"Sign in first."}'],
    ["text that is not JSON", '{"ok":'],
    ["an object instead of text", { ok: 1 }],
    ["nothing", undefined],
  ])("rejects with an Error, not a sentence, when the reply is %s", async (_, reply) => {
    window.webkit = { messageHandlers: { veltrano: { postMessage: async () => reply } } };
    const rejection = await invoke("get_snapshot").catch((e: unknown) => e);
    expect(rejection).toBeInstanceOf(Error);
  });

  it("rejects with an Error when the transport itself fails", async () => {
    installShell(async () => {
      throw new TypeError("handler gone");
    });
    const rejection = await invoke("stop").catch((e: unknown) => e);
    expect(rejection).toBeInstanceOf(Error);
    expect((rejection as Error).cause).toBeInstanceOf(TypeError);
  });
});

describe("listen", () => {
  it("hands the handler the payloads of its event only", async () => {
    installShell(async () => ({ ok: null }));
    const snapshots: unknown[] = [];
    await listen("exchange-snapshot", (payload) => snapshots.push(payload));

    emit({ event: "exchange-snapshot", payload: { revision: 1 } });
    emit({ event: "make-snapshot", payload: { revision: 2 } });
    emit({ event: "exchange-snapshot", payload: { revision: 3 } });
    emit(null);
    emit("exchange-snapshot");
    window.dispatchEvent(new Event(NATIVE_EVENT));

    expect(snapshots).toEqual([{ revision: 1 }, { revision: 3 }]);
  });

  it("delivers an event without payload as undefined", async () => {
    installShell(async () => ({ ok: null }));
    const handler = vi.fn();
    await listen("open-settings", handler);
    emit({ event: "open-settings" });
    expect(handler).toHaveBeenCalledExactlyOnceWith(undefined);
  });

  it("stops delivering after unsubscribe and leaves other listeners in place", async () => {
    installShell(async () => ({ ok: null }));
    const first = vi.fn();
    const second = vi.fn();
    const unsubscribe = await listen("update-available", first);
    await listen("update-available", second);

    emit({ event: "update-available", payload: "0.2.19" });
    unsubscribe();
    unsubscribe();
    emit({ event: "update-available", payload: "0.2.20" });

    expect(first.mock.calls).toEqual([["0.2.19"]]);
    expect(second.mock.calls).toEqual([["0.2.19"], ["0.2.20"]]);
  });
});

describe("outside the desktop app", () => {
  it.each([
    ["no webkit object", undefined],
    ["webkit without the handler", { messageHandlers: {} }],
  ])("invoke and listen reject with the unreachable-core sentence: %s", async (_, webkit) => {
    if (webkit) window.webkit = webkit;
    const sentence = /^The native core cannot be reached: .*inside the Veltrano desktop app\.$/;
    await expect(invoke("get_snapshot")).rejects.toMatch(sentence);
    await expect(listen("exchange-snapshot", () => {})).rejects.toMatch(sentence);
  });
});

describe("subscription", () => {
  it("ends a registration that resolves after the caller left, at once", async () => {
    const off = vi.fn();
    let resolve!: (value: () => void) => void;
    const end = subscription(() => new Promise((r) => (resolve = r)), vi.fn());
    end();
    resolve(off);
    await vi.waitFor(() => expect(off).toHaveBeenCalledOnce());
  });

  it("ends a live registration when the caller leaves", async () => {
    const off = vi.fn();
    const end = subscription(async () => off, vi.fn());
    await Promise.resolve();
    await Promise.resolve();
    expect(off).not.toHaveBeenCalled();
    end();
    expect(off).toHaveBeenCalledOnce();
  });

  it("reports a failed registration only while the caller is there", async () => {
    const reported = vi.fn();
    subscription(() => Promise.reject("gone"), reported);
    const end = subscription(() => Promise.reject("late"), reported);
    end();
    await vi.waitFor(() => expect(reported).toHaveBeenCalledExactlyOnceWith("gone"));
  });
});
