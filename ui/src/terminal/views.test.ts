import { describe, expect, it } from "vitest";
import { pnlView, terminalFill, terminalView } from "./terminalFixtures";
import { readCloses, readPnlView, readTerminalView } from "./views";

describe("the terminal view reader", () => {
  it("takes a view of the native shape, with or without a P&L revision", () => {
    expect(readTerminalView(terminalView())).toEqual(terminalView());
    const { pnlRevision: _omitted, ...withoutRevision } = terminalView();
    expect(readTerminalView(withoutRevision)).toBeDefined();
    expect(readTerminalView(terminalView({ serverTimeMs: null, serverClockAgeMs: null }))).toBeDefined();
  });

  it.each([
    ["an unsafe integer", terminalView({ connectionGeneration: 2 ** 53 })],
    ["a negative clock age", terminalView({ serverClockAgeMs: -1 })],
    ["a signed price", terminalView({ prices: [{ asset: "BTCUSDT", source: "s", observedAtMs: 1, price: "-1" }] })],
    ["a price with an exponent", terminalView({ prices: [{ asset: "BTCUSDT", source: "s", observedAtMs: 1, price: "1e3" }] })],
    ["a role of neither side", terminalView({ fills: [terminalFill({ role: "taker" as never })] })],
    ["a comparison of neither kind", terminalView({ fills: [terminalFill({ leg: { ...terminalFill().leg, comparison: "at" as never } })] })],
    ["a fractional quantity", terminalView({ fills: [terminalFill({ quantity: 1.5 })] })],
    ["a position without its fill id key", terminalView({ positions: [{ displayId: 1, lockedUsd: "1" } as never] })],
    ["a list", [terminalView()]],
  ])("refuses %s", (_case, value) => {
    expect(readTerminalView(value)).toBeUndefined();
  });
});

describe("the P&L view reader", () => {
  const settlement = (id: string, micros: string | null = "1") => ({ id, asset: "BTCUSDT", settledAtMs: 5, netPnlMicros: micros });

  it("takes settlements with signed micro-USD or none", () => {
    expect(readPnlView(pnlView({ settlements: [settlement("a", "-12"), settlement("b", null)] }))).toBeDefined();
  });

  it.each([
    ["duplicate ids", pnlView({ settlements: [settlement("a"), settlement("a")] })],
    ["more than 20,000 settlements", pnlView({ settlements: Array.from({ length: 20_001 }, (_, i) => settlement(`s${i}`)) })],
    ["an amount of 41 characters", pnlView({ settlements: [settlement("a", "1".repeat(41))] })],
    ["an amount with a fraction", pnlView({ settlements: [settlement("a", "1.5")] })],
    ["an empty id", pnlView({ settlements: [settlement("")] })],
    ["a settlement time of 0", pnlView({ settlements: [{ ...settlement("a"), settledAtMs: 0 }] })],
    ["an as-of time of 0", pnlView({ asOfMs: 0 })],
  ])("refuses %s", (_case, value) => {
    expect(readPnlView(value)).toBeUndefined();
  });
});

describe("the recent closes reader", () => {
  it("takes up to 500 points and ignores anything else", () => {
    const points = Array.from({ length: 500 }, (_, i) => ({ time: i + 1, close: "1.5" }));
    expect(readCloses(points)).toHaveLength(500);
    expect(readCloses([...points, { time: 501, close: "1" }])).toBeUndefined();
    expect(readCloses([{ time: 0, close: "1" }])).toBeUndefined();
    expect(readCloses({ closes: [] })).toBeUndefined();
  });
});
