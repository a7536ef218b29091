import { describe, expect, it, vi } from "vitest";
import { isPriceStale, mergeSnapshot } from "./snapshots";
import {
  CORE_UNREACHABLE,
  QUOTE_CHOICES_FAILED,
  quoteKey,
  runStartup,
  type StartupHost,
} from "./startup";
import type { AgentSnapshot, AppSnapshot } from "./snapshots";
import { parseAssetPreferences, type AssetPreferences } from "../settings/storage";
import { appSnapshot, CATALOG } from "../test/fixtures";

describe("snapshot merge", () => {
  it.each([
    [undefined, 5, 5],
    [4, 5, 5],
    [5, 5, 5],
    [6, 5, 6],
  ])("held %s, incoming %s: holds %s", (held, incoming, expected) => {
    const heldSnapshot = held === undefined ? undefined : appSnapshot({ revision: held });
    const result = mergeSnapshot(heldSnapshot, appSnapshot({ revision: incoming, deviceName: "new" }));
    expect(result?.revision).toBe(expected);
  });

  it.each([
    ["a payload without market", { revision: 7, signedIn: true, note: "from native" }],
    ["a revision that is text", { ...appSnapshot(), revision: "9" }],
    ["null", null],
    ["a sentence", "Could not update screen"],
  ])("ignores %s", (_, incoming) => {
    const held = appSnapshot({ revision: 3 });
    expect(mergeSnapshot(held, incoming)).toBe(held);
    expect(mergeSnapshot(undefined, incoming)).toBeUndefined();
  });

  it("an equal revision replaces the held snapshot", () => {
    const incoming = appSnapshot({ revision: 3, stopped: true });
    expect(mergeSnapshot(appSnapshot({ revision: 3 }), incoming)).toBe(incoming);
  });
});

describe("stale price rule", () => {
  const now = 1_000_000;
  it.each([
    ["healthy, live feed, old receipt", { connectionHealthy: true }, "live", now - 60_000, false],
    ["healthy, no feed status, fresh", { connectionHealthy: true }, undefined, now - 35_000, false],
    ["healthy, no feed status, 35 001 ms old", { connectionHealthy: true }, undefined, now - 35_001, true],
    ["healthy, no feed status, receipt unknown", { connectionHealthy: true }, undefined, undefined, false],
    ["healthy, paused feed", { connectionHealthy: true }, "paused", now, true],
    ["unhealthy", { connectionHealthy: false, connection: "connected" }, "live", now, true],
    ["health absent, connected", { connection: "connected" }, "live", now, false],
    ["health absent, reconnecting", { connection: "reconnecting" }, "live", now, true],
  ] as const)("%s", (_, health, feed, receivedAt, stale) => {
    const market = {
      ...health,
      feedStatus: feed ? [{ symbol: "BTCUSDT", status: feed }] : [],
      priceUpdatedAt: (receivedAt === undefined ? {} : { BTCUSDT: receivedAt }) as Record<string, number>,
    };
    expect(isPriceStale(market, "BTCUSDT", now)).toBe(stale);
  });
});

// A host that records what the sequence does.
function host(options: {
  listenFails?: boolean;
  snapshot?: AppSnapshot | string;
  snapshotRejects?: unknown;
  agent?: AgentSnapshot | string;
  setQuoteAssets?: (assets: string[]) => AppSnapshot | string;
  preferences?: AssetPreferences;
  insideShell?: boolean;
}) {
  let held: AppSnapshot | undefined;
  let preferences = options.preferences ?? parseAssetPreferences(undefined);
  const calls: string[] = [];
  const sent: string[][] = [];
  const keys: (string | undefined)[] = [];
  const stored: AgentSnapshot[] = [];
  const reply = <T>(value: T | string): Promise<T> =>
    typeof value === "string" ? Promise.reject(value) : Promise.resolve(value);
  const h: StartupHost = {
    insideShell: options.insideShell ?? true,
    listenSnapshots: vi.fn(async () => {
      calls.push("listen");
      if (options.listenFails) throw "The native core cannot be reached";
      return () => {};
    }),
    getSnapshot: () => {
      calls.push("get_snapshot");
      if (options.snapshotRejects !== undefined) return Promise.reject(options.snapshotRejects);
      return reply(options.snapshot ?? appSnapshot());
    },
    getAgent: () => {
      calls.push("get_agent");
      return reply(options.agent ?? {});
    },
    setQuoteAssets: (assets) => {
      calls.push("set_quote_assets");
      sent.push(assets);
      return reply(options.setQuoteAssets ? options.setQuoteAssets(assets) : appSnapshot({ revision: 9 }));
    },
    merge: (snapshot) => {
      held = mergeSnapshot(held, snapshot);
    },
    current: () => held,
    preferences: () => preferences,
    setPreferences: (next) => {
      preferences = next;
    },
    storeAgent: (agent) => stored.push(agent),
    rememberQuoteKey: (key) => keys.push(key),
  };
  return { h, calls, sent, keys, stored, held: () => held, preferences: () => preferences };
}

const signedIn = (market = {}) =>
  appSnapshot({ revision: 2, signedIn: true, accountId: "acct-1" }, { catalogAssets: CATALOG, ...market });

describe("start-up sequence", () => {
  it("stops with the unreachable-core sentence when listening fails", async () => {
    const t = host({ listenFails: true });
    const result = await runStartup(t.h);
    expect(result).toEqual({ quoteChoicesApplied: false, error: CORE_UNREACHABLE });
    expect(t.calls).toEqual(["listen"]);
  });

  it.each([
    ["a sentence", "state not managed for field `core` on command `get_snapshot`", "state not managed for field `core` on command `get_snapshot`"],
    ["no sentence", new Error("transport"), "The core could not complete the action."],
  ])("a failing get_snapshot (%s) leaves quote choices unapplied", async (_, rejection, error) => {
    const t = host({ snapshotRejects: rejection });
    const result = await runStartup(t.h);
    expect(result.quoteChoicesApplied).toBe(false);
    expect(result.error).toBe(error);
    expect(t.calls).toEqual(["listen", "get_snapshot"]);
  });

  it("before the catalog is known sends no quote assets but applies the choices", async () => {
    const t = host({ snapshot: appSnapshot({ revision: 1 }) });
    const result = await runStartup(t.h);
    expect(result).toMatchObject({ quoteChoicesApplied: true });
    expect(result.error).toBeUndefined();
    expect(t.calls).toEqual(["listen", "get_snapshot", "get_agent"]);
  });

  it("sends the tradable symbols quoted and merges the reply", async () => {
    const prefs = parseAssetPreferences({
      BTCUSDT: { quote: true, watch: true },
      SOLUSDT: { quote: true, watch: false },
      ETHUSDT: { quote: false, watch: true },
      allowedAssetMode: "selected",
    });
    const t = host({ snapshot: signedIn(), preferences: prefs, agent: {} });
    const result = await runStartup(t.h);
    expect(result.quoteChoicesApplied).toBe(true);
    expect(t.sent).toEqual([["BTCUSDT", "SOLUSDT"]]);
    expect(t.keys).toEqual([quoteKey(signedIn())]);
    expect(t.held()?.revision).toBe(9);
  });

  it("outside the shell skips get_agent", async () => {
    const t = host({ snapshot: signedIn(), insideShell: false });
    await runStartup(t.h);
    expect(t.calls).toEqual(["listen", "get_snapshot", "set_quote_assets"]);
  });

  it("takes the allowed assets of a workflow past its initial limits", async () => {
    const agent: AgentSnapshot = {
      workflow: { needsInitialLimits: false, limits: { allowedAssets: ["ETHUSDT"] } },
    };
    const t = host({ snapshot: signedIn(), agent });
    await runStartup(t.h);
    expect(t.preferences().mode).toBe("selected");
    expect(t.sent).toEqual([["ETHUSDT"]]);
    expect(t.stored).toEqual([agent]);
  });

  it("keeps the quoted assets while the workflow needs its initial limits", async () => {
    const prefs = parseAssetPreferences({ SOLUSDT: { quote: true, watch: true }, allowedAssetMode: "selected" });
    const agent: AgentSnapshot = { workflow: { needsInitialLimits: true, limits: { allowedAssets: [] } } };
    const t = host({ snapshot: signedIn(), agent, preferences: prefs });
    await runStartup(t.h);
    expect(t.sent).toEqual([["BTCUSDT", "SOLUSDT"]]);
  });

  it.each([
    ["get_agent", { agent: "Agent unavailable" }],
    ["set_quote_assets", { setQuoteAssets: () => "Unknown quote asset" }],
  ])("a failing %s sets the quote-choices error", async (_, failure) => {
    const t = host({ snapshot: signedIn(), ...failure });
    const result = await runStartup(t.h);
    expect(result.quoteChoicesApplied).toBe(false);
    expect(result.error).toBe(QUOTE_CHOICES_FAILED);
  });

  it("forgets the remembered key when set_quote_assets fails", async () => {
    const t = host({ snapshot: signedIn(), setQuoteAssets: () => "Unknown quote asset" });
    await runStartup(t.h);
    expect(t.keys).toEqual([quoteKey(signedIn()), undefined]);
  });

  it("the quote key changes with the account and the tradable list", () => {
    const base = quoteKey(signedIn());
    expect(quoteKey(signedIn())).toBe(base);
    expect(quoteKey({ ...signedIn(), accountId: "acct-2" })).not.toBe(base);
    expect(quoteKey(signedIn({ catalogAssets: CATALOG.slice(0, 2) }))).not.toBe(base);
  });
});
