import { describe, expect, it } from "vitest";
import {
  formatAmount,
  formatMicros,
  HISTORY_LOADING,
  openSeries,
  PNL_TOO_LARGE,
  realisedSeries,
  reducePoints,
  SERVER_TIME_UNAVAILABLE,
  SETTLEMENT_AHEAD,
  SETTLEMENT_UNPRICED,
  utcMidnight,
} from "./pnl";
import { NOW, pnlView } from "./terminalFixtures";
import type { PnlSettlement } from "./views";

const settle = (id: string, settledAtMs: number, netPnlMicros: string | null): PnlSettlement => ({ id, asset: "BTCUSDT", settledAtMs, netPnlMicros });
const MIDNIGHT = utcMidnight(NOW);

describe("the realised series", () => {
  it("runs an exact sum from today's midnight to the latest of as-of and server time", () => {
    const view = pnlView({
      settlements: [settle("b", NOW - 5_000, "-250000"), settle("a", NOW - 5_000, "1000000"), settle("old", MIDNIGHT - 1, "99")],
    });
    const series = realisedSeries(view, NOW, "today");
    expect(series).toEqual({
      ok: true,
      points: [
        { time: MIDNIGHT, micros: 0n },
        { time: NOW - 5_000, micros: 1_000_000n },
        { time: NOW - 5_000, micros: 750_000n },
        { time: NOW, micros: 750_000n },
      ],
      total: 750_000n,
      settlements: 2,
      reduced: false,
    });
    const all = realisedSeries(view, NOW, "all");
    expect(all.ok && all.total).toBe(750_099n);
  });

  it.each([
    ["a history still loading", pnlView({ historyComplete: false }), NOW, HISTORY_LOADING],
    ["its own unavailable reason", pnlView({ asOfMs: null, unavailableReason: "History paused" }), NOW, "History paused"],
    ["no server time", pnlView(), undefined, SERVER_TIME_UNAVAILABLE],
    ["a settlement 1.5 s after the server time", pnlView({ settlements: [settle("a", NOW + 1_500, "1")] }), NOW, SETTLEMENT_AHEAD],
    ["a settlement without its amount", pnlView({ settlements: [settle("a", NOW - 1, null)] }), NOW, SETTLEMENT_UNPRICED],
    [
      "a sum past 2^53 − 1",
      pnlView({ settlements: [settle("a", NOW - 2, "9007199254740991"), settle("b", NOW - 1, "1")] }),
      NOW,
      PNL_TOO_LARGE,
    ],
  ])("is unavailable with %s", (_case, view, server, reason) => {
    expect(realisedSeries(view, server, "today")).toEqual({ ok: false, reason });
  });

  it("allows a settlement up to one second ahead of the server clock", () => {
    expect(realisedSeries(pnlView({ settlements: [settle("a", NOW + 1_000, "1")] }), NOW, "today").ok).toBe(true);
  });

  it("reduces 600 points to at most 500, keeping the first, the last and each group's extremes", () => {
    const settlements = Array.from({ length: 598 }, (_, i) => settle(`s${i}`, MIDNIGHT + 1 + i, i % 2 === 0 ? "3" : "-1"));
    const series = realisedSeries(pnlView({ settlements, asOfMs: NOW }), NOW, "today");
    if (!series.ok) throw new Error(series.reason);
    expect(series.reduced).toBe(true);
    expect(series.points.length).toBeLessThanOrEqual(500);
    expect(series.points[0]).toEqual({ time: MIDNIGHT, micros: 0n });
    expect(series.points.at(-1)).toEqual({ time: NOW, micros: series.total });
    const times = series.points.map((point) => point.time);
    expect(times).toEqual([...times].sort((a, b) => a - b));
  });

  it("keeps each group's lowest and highest point in time order", () => {
    const values = [0, 5, 1, 9, 3, 4, 2, 8];
    const points = Array.from({ length: 600 }, (_, i) => ({ time: i, v: values[i % values.length] }));
    const reduced = reducePoints(points, (point) => point.v);
    const group = Math.ceil(598 / 249);
    expect(group).toBe(3);
    // The first group is points 1..3 (5, 1, 9): the lowest (1) then the highest (9).
    expect(reduced.slice(0, 3).map((point) => point.time)).toEqual([0, 2, 3]);
    expect(reduced.at(-1)?.time).toBe(599);
  });
});

describe("the estimated-open series", () => {
  it("starts at today's UTC midnight for today", () => {
    const samples = [{ time: MIDNIGHT - 1, value: 1 }, { time: MIDNIGHT, value: 2 }];
    expect(openSeries(samples, NOW, "today")).toEqual([{ time: MIDNIGHT, value: 2 }]);
    expect(openSeries(samples, NOW, "all")).toHaveLength(2);
  });
});

describe("money texts", () => {
  it.each([
    [0n, "$0.00"],
    [4_999n, "$0.00"],
    [5_000n, "+$0.01"],
    [-5_000n, "−$0.01"],
    [1_234_567_890n, "+$1,234.57"],
    [undefined, "Unavailable"],
  ])("%s micro-USD read %s", (micros, text) => {
    expect(formatMicros(micros)).toBe(text);
  });

  it.each([
    [1234.5, 2, "+$1,234.50"],
    [-0.12345, 4, "−$0.1235"],
    [-0.001, 2, "$0.00"],
    [Number.NaN, 2, "Unavailable"],
  ])("%s with %d decimals reads %s", (value, decimals, text) => {
    expect(formatAmount(value, decimals)).toBe(text);
  });
});
