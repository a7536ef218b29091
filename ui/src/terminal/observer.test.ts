import { describe, expect, it } from "vitest";
import type { SheetRow } from "./inputs";
import { TerminalObserver, type BeforeInputs } from "./observer";
import { NOW, pnlView, terminalFill, terminalView, VOLS } from "./terminalFixtures";

const row = (edge: number): SheetRow => ({ symbol: "BTCUSDT", vol: VOLS, edge, size: 1, realizedVol: null });

function tick(observer: TerminalObserver, overrides: Partial<BeforeInputs> = {}) {
  observer.before({
    view: terminalView({ fills: [], prices: [] }),
    pnl: pnlView(),
    tradable: ["BTCUSDT"],
    serverTimeMs: NOW,
    pageNowMs: 0,
    liveVersion: 3,
    sheets: [row(0.02)],
    ...overrides,
  });
}

describe("fresh fills", () => {
  it("a fill arriving once the history is primed is fresh for 1.5 s of page time", () => {
    const observer = new TerminalObserver();
    tick(observer);
    tick(observer, { view: terminalView({ prices: [], fills: [terminalFill({ displayId: 9, filledAtMs: NOW - 4_000 })] }), pageNowMs: 100 });
    expect(observer.isFresh(9)).toBe(true);
    // The terminal builds its model again when a fill stops being fresh, whatever else is new.
    expect([observer.freshEndsBy(1_599), observer.freshEndsBy(1_600)]).toEqual([false, true]);
    observer.after({ pageNowMs: 1_599, serverTimeMs: NOW, selectedAsset: undefined, exposure: undefined, openPnl: undefined });
    expect(observer.isFresh(9)).toBe(true);
    observer.after({ pageNowMs: 1_600, serverTimeMs: NOW, selectedAsset: undefined, exposure: undefined, openPnl: undefined });
    expect(observer.isFresh(9)).toBe(false);
    expect(observer.freshEndsBy(10_000)).toBe(false);
  });

  it.each([
    ["present before the history was primed", [terminalFill({ filledAtMs: NOW - 1_000 })], [terminalFill({ filledAtMs: NOW - 1_000 })]],
    ["filled more than 5 s before the server time", [], [terminalFill({ filledAtMs: NOW - 5_001 })]],
    ["filled after the server time", [], [terminalFill({ filledAtMs: NOW + 1 })]],
  ])("a fill %s is not fresh", (_case, first, second) => {
    const observer = new TerminalObserver();
    tick(observer, { view: terminalView({ prices: [], fills: first }) });
    tick(observer, { view: terminalView({ prices: [], fills: second }) });
    expect(observer.isFresh(7)).toBe(false);
  });

  it("after a new connection generation no fill already present is fresh again", () => {
    const observer = new TerminalObserver();
    const fills = [terminalFill({ filledAtMs: NOW - 1_000 })];
    tick(observer, { view: terminalView({ prices: [], fills: [] }) });
    tick(observer, { view: terminalView({ prices: [], fills }) });
    expect(observer.isFresh(7)).toBe(true);
    observer.after({ pageNowMs: 5_000, serverTimeMs: NOW, selectedAsset: undefined, exposure: undefined, openPnl: undefined });
    const again = { view: terminalView({ prices: [], fills, connectionGeneration: 2 }), pnl: pnlView({ connectionGeneration: 2 }), pageNowMs: 6_000 };
    tick(observer, again);
    tick(observer, again);
    expect(observer.isFresh(7)).toBe(false);
  });

  it("an incomplete P&L history of the same generation unprimes and clears the marks", () => {
    const observer = new TerminalObserver();
    tick(observer);
    tick(observer, { view: terminalView({ prices: [] }), pnl: pnlView({ historyComplete: false }) });
    expect(observer.isFresh(7)).toBe(false);
  });
});

describe("the previous sheet", () => {
  it.each([
    ["a known version change keeps the old sheet with its version", 3, 4, { edge: 0.02, version: 3 }],
    ["a version that becomes unknown empties the comparison", 3, undefined, undefined],
  ])("%s", (_case, first, second, expected) => {
    const observer = new TerminalObserver();
    tick(observer, { liveVersion: first, sheets: [row(0.02)] });
    tick(observer, { liveVersion: second, sheets: [row(0.03)] });
    const previous = observer.previous();
    expect(previous.sheets[0] ? { edge: previous.sheets[0].edge, version: previous.version } : undefined).toEqual(expected);
    expect(observer.lastAccepted()[0].edge).toBe(0.03);
  });
});

describe("observed candles", () => {
  const price = (observedAtMs: number, value: string) => ({ asset: "BTCUSDT", source: "s", observedAtMs, price: value });

  it("fold the prices of a minute into one candle, exactly, and start a new one each minute", () => {
    const observer = new TerminalObserver();
    const minute = Math.floor(NOW / 60_000) * 60_000;
    const sequence = [price(minute + 1, "100.10"), price(minute + 2, "100.100000000000000001"), price(minute + 3, "99.9"), price(minute + 3, "500"), price(minute + 60_000, "101")];
    for (const entry of sequence) tick(observer, { view: terminalView({ fills: [], prices: [entry] }) });
    expect(observer.candles("BTCUSDT")).toEqual([
      { time: minute, open: "100.10", high: "100.100000000000000001", low: "99.9", close: "99.9", source: "observed-ticks" },
      { time: minute + 60_000, open: "101", high: "101", low: "101", close: "101", source: "observed-ticks" },
    ]);
  });

  it("keep at most 500 candles per asset and drop assets no longer tradable", () => {
    const observer = new TerminalObserver();
    for (let i = 0; i < 505; i++) tick(observer, { view: terminalView({ fills: [], prices: [price(i * 60_000 + 1, "1")] }) });
    const candles = observer.candles("BTCUSDT");
    expect(candles).toHaveLength(500);
    expect(candles[0].time).toBe(5 * 60_000);
    tick(observer, { tradable: ["ETHUSDT"] });
    expect(observer.candles("BTCUSDT")).toEqual([]);
  });
});

describe("session samples", () => {
  it("add an exposure and an open P&L sample at most once a second, 500 at most", () => {
    const observer = new TerminalObserver();
    for (let i = 0; i < 1_100; i++) {
      observer.after({ pageNowMs: i, serverTimeMs: NOW + i * 500, selectedAsset: "BTCUSDT", exposure: { dollarDelta: i, vega01: -i }, openPnl: i });
    }
    const exposure = observer.exposure("BTCUSDT");
    expect(exposure).toHaveLength(500);
    expect(exposure.at(-1)?.time).toBe(NOW + 1_098 * 500);
    expect(exposure[1].time - exposure[0].time).toBe(1_000);
    expect(observer.openPnl()).toHaveLength(500);
  });
});
