import { afterEach, describe, expect, it } from "vitest";
import { takeQuoteNoticesKey } from "./storage";
import { TakeQuoteNoticeStore, type TakeRequest } from "./takeQuoteNotices";

afterEach(() => localStorage.clear());

const NOW = 1_800_000_000_000;
const SCOPE = "real:acct-1";

function request(id: string, quotes: [string, number, number][], extra: Partial<TakeRequest> = {}): TakeRequest {
  return {
    rfq_id: id,
    status: "open",
    window_ends_at: NOW + 600_000,
    quotes: quotes.map(([quote_id, version, validFor]) => ({
      quote_id,
      version,
      status: "live",
      valid_until: NOW + validFor,
    })),
    ...extra,
  };
}

describe("TakeQuoteNoticeStore", () => {
  it("the first inspection records arrivals silently but warns of a quote ending within a minute", () => {
    const store = new TakeQuoteNoticeStore(SCOPE);
    const notices = store.inspect([request("r1", [["q1", 1, 300_000], ["q2", 1, 45_000]])], [], NOW);
    expect(notices.map((n) => [n.quoteId, n.kind])).toEqual([["q2", "expiring"]]);
    expect(store.inspect([request("r1", [["q1", 1, 300_000], ["q2", 1, 45_000]])], [], NOW)).toEqual([]);
  });

  it("a version 3 inside the last minute after version 2 gives one arrivalExpiring notice", () => {
    const store = new TakeQuoteNoticeStore(SCOPE);
    store.inspect([request("r1", [["q1", 2, 300_000]])], [], NOW);
    const notices = store.inspect([request("r1", [["q1", 3, 30_000]])], [], NOW);
    expect(notices).toEqual([
      {
        id: JSON.stringify([JSON.stringify(["r1", "q1"]), 3, "arrivalExpiring"]),
        kind: "arrivalExpiring",
        requestId: "r1",
        quoteId: "q1",
        version: 3,
        until: NOW + 30_000,
      },
    ]);
    expect(store.inspect([request("r1", [["q1", 3, 30_000]])], [], NOW)).toEqual([]);
    expect(store.inspect([request("r1", [["q1", 2, 30_000]])], [], NOW)).toEqual([]);
  });

  it("a quote that nears its end later gets its expiry notice once", () => {
    const store = new TakeQuoteNoticeStore(SCOPE);
    store.inspect([request("r1", [["q1", 1, 120_000]])], [], NOW);
    expect(store.inspect([request("r1", [["q1", 1, 120_000]])], [], NOW + 61_000).map((n) => n.kind)).toEqual([
      "expiring",
    ]);
    expect(store.inspect([request("r1", [["q1", 1, 120_000]])], [], NOW + 62_000)).toEqual([]);
  });

  it.each([
    ["without server time", [request("r1", [["q1", 1, 30_000]])], [], null],
    ["for a request that is not open", [request("r1", [["q1", 1, 30_000]], { status: "accepted" })], [], NOW],
    ["for a request with a pending accept", [request("r1", [["q1", 1, 30_000]])], ["r1"], NOW],
    ["for a quote that ended", [request("r1", [["q1", 1, 0]])], [], NOW],
    ["for a quote past the request window", [request("r1", [["q1", 1, 30_000]], { window_ends_at: NOW })], [], NOW],
  ])("gives nothing %s", (_, requests, pending, now) => {
    const store = new TakeQuoteNoticeStore(SCOPE);
    expect(store.inspect(requests, pending, now)).toEqual([]);
  });

  it("never shows more than five notices", () => {
    const store = new TakeQuoteNoticeStore(SCOPE);
    store.inspect([], [], NOW);
    const quotes: [string, number, number][] = Array.from({ length: 210 }, (_, i) => [`q${i}`, 1, 300_000]);
    const notices = store.inspect([request("r1", quotes)], [], NOW);
    expect(notices).toHaveLength(210);
    expect(store.visible.map((n) => n.quoteId)).toEqual(["q205", "q206", "q207", "q208", "q209"]);
  });

  it("keeps still-valid notices, drops ended ones and dismissed ones", () => {
    const store = new TakeQuoteNoticeStore(SCOPE);
    store.inspect([], [], NOW);
    store.inspect([request("r1", [["q1", 1, 300_000]]), request("r2", [["q2", 1, 300_000]])], [], NOW);
    expect(store.visible).toHaveLength(2);
    store.inspect([request("r1", [["q1", 1, 300_000]]), request("r2", [["q2", 1, 300_000]], { status: "filled" })], [], NOW);
    expect(store.visible.map((n) => n.quoteId)).toEqual(["q1"]);
    store.dismiss(store.visible[0].id);
    expect(store.visible).toEqual([]);
  });

  it("remembers across a reload, and forgets quotes ended more than 30 minutes ago", () => {
    const first = new TakeQuoteNoticeStore(SCOPE);
    first.inspect([request("r1", [["q1", 1, 300_000]])], [], NOW);
    const stored = JSON.parse(localStorage.getItem(takeQuoteNoticesKey(SCOPE))!);
    expect(stored).toEqual([[JSON.stringify(["r1", "q1"]), { version: 1, near: false, until: NOW + 300_000 }]]);

    const reloaded = new TakeQuoteNoticeStore(SCOPE);
    reloaded.inspect([], [], NOW);
    expect(reloaded.inspect([request("r1", [["q1", 1, 300_000]])], [], NOW)).toEqual([]);
    reloaded.inspect([], [], NOW + 300_000 + 1_800_001);
    expect(JSON.parse(localStorage.getItem(takeQuoteNoticesKey(SCOPE))!)).toEqual([]);
  });

  it.each([
    ["more than 2048 pairs", Array.from({ length: 2049 }, (_, i) => [`k${i}`, { version: 1, near: false, until: NOW }])],
    ["pairs of another form", [["k", { version: 0, near: false, until: NOW }], ["k2"], [1, {}], ["x".repeat(513), { version: 1, near: false, until: NOW }]]],
  ])("ignores %s when loading", (_, stored) => {
    localStorage.setItem(takeQuoteNoticesKey(SCOPE), JSON.stringify(stored));
    const store = new TakeQuoteNoticeStore(SCOPE);
    store.inspect([], [], NOW);
    // Nothing was remembered, so nothing was forgotten and nothing written.
    expect(localStorage.getItem(takeQuoteNoticesKey(SCOPE))).toBe(JSON.stringify(stored));
  });
});
