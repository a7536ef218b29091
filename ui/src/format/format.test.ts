import { describe, expect, it } from "vitest";
import { ExactDecimal } from "./decimal";
import {
  formatOnTick,
  formatPrice,
  formatUsdCents,
  formatUsdText,
  tickDecimals,
} from "./money";
import {
  displayCatalog,
  formatConditionText,
  isValidSymbol,
  pairLabel,
  resolveSymbol,
  shortName,
} from "./assets";

describe("ExactDecimal", () => {
  it.each(["01", "1.", ".5", "+1", "-1", "1e3", " 1", "1 ", "1,000", "", "1".repeat(129)])(
    "parse refuses %j",
    (text) => {
      expect(() => ExactDecimal.parse(text)).toThrow("Enter a decimal number");
    },
  );

  it("parses and reduces", () => {
    const value = ExactDecimal.parse("12.50");
    expect([value.num, value.den]).toEqual([25n, 2n]);
    expect(ExactDecimal.parse("1".repeat(128)).text(0)).toBe("1".repeat(128));
    expect(ExactDecimal.parse("0").cmp(ExactDecimal.zero)).toBe(0);
  });

  it("keeps the denominator positive and refuses zero", () => {
    const value = new ExactDecimal(3n, -6n);
    expect([value.num, value.den]).toEqual([-1n, 2n]);
    expect(() => new ExactDecimal(1n, 0n)).toThrow("Invalid decimal");
  });

  it.each([
    [1n, 3n, 6, false, "0.333333"],
    [1n, 3n, 6, true, "0.333334"],
    [5n, 2n, 6, false, "2.5"],
    [-5n, 2n, 6, false, "−2.5"],
    [-1n, 3n, 2, false, "−0.33"],
    [2n, 1n, 6, true, "2"],
    [1n, 1000n, 2, false, "0"],
    [1n, 1000n, 2, true, "0.01"],
  ])("text of %s/%s at %s digits (up %s) is %s", (num, den, digits, up, expected) => {
    expect(new ExactDecimal(num, den).text(digits, up)).toBe(expected);
  });

  it("computes exactly", () => {
    const a = ExactDecimal.parse("0.1");
    const b = ExactDecimal.parse("0.2");
    expect(a.add(b).cmp(ExactDecimal.parse("0.3"))).toBe(0);
    expect(b.sub(a).text()).toBe("0.1");
    expect(a.mul(b).text()).toBe("0.02");
    expect(ExactDecimal.one.div(ExactDecimal.parse("3")).text(3)).toBe("0.333");
    expect(a.min(b)).toBe(a);
    expect(a.max(b)).toBe(b);
    expect(new ExactDecimal(1n, 3n).number()).toBeCloseTo(1 / 3, 15);
  });
});

describe("money and price formats", () => {
  it.each([
    ["1234.5", "$1,234.50"],
    ["0.005", "$0.01"],
    ["2.0049", "$2.00"],
    ["−0.004", "$0.00"],
    ["-0.004", "$0.00"],
    ["1,234", "$1,234.00"],
    ["  -12.345 ", "−$12.35"],
    ["+7", "+$7.00"],
    ["1234567.899", "$1,234,567.90"],
    ["abc", "Not available"],
    ["1.2.3", "Not available"],
    ["", "Not available"],
    [".5", "Not available"],
    [null, "Not available"],
  ])("formatUsdCents(%j) is %s", (input, expected) => {
    expect(formatUsdCents(input)).toBe(expected);
  });

  it.each([
    ["12.345678", "$12.345678"],
    ["-3.5", "−$3.5"],
    ["+1,234.5", "+$1,234.5"],
    [" 0 ", "$0"],
    ["ten", "Not available"],
    ["", "Not available"],
  ])("formatUsdText(%j) is %s", (input, expected) => {
    expect(formatUsdText(input)).toBe(expected);
  });

  it.each([
    ["0.010", 2],
    ["1", 0],
    ["0.5", 1],
    ["0", undefined],
    ["-0.01", undefined],
    ["x", undefined],
    [undefined, undefined],
  ])("tickDecimals(%j) is %s", (tick, expected) => {
    expect(tickDecimals(tick)).toBe(expected);
  });

  it.each([
    ["65000.5", "0.01", "65,000.50"],
    ["1.23400", "0.01", "1.234"],
    ["-1234.5", "0.01", "−1,234.50"],
    ["1234.500", "0", "1,234.500"],
    ["7", "0.1", "7.0"],
    ["1.50", "1", "1.5"],
    ["n/a-1", "0.01", "n/a−1"],
  ])("formatOnTick(%j, %j) is %s", (text, tick, expected) => {
    expect(formatOnTick(text, tick)).toBe(expected);
  });

  it.each([
    ["65000.5", "0.01", "65,000.50"],
    ["0.123456", "0.0001", "0.1235"],
    ["1.23456", undefined, "1.23456"],
    ["3", undefined, "3.00"],
    ["-2.5", "0.01", "−2.50"],
    ["", "0.01", "No price yet"],
    ["—", "0.01", "No price yet"],
    ["NaN", "0.01", "No price yet"],
    [null, "0.01", "No price yet"],
  ])("formatPrice(%j, %j) is %s", (text, tick, expected) => {
    expect(formatPrice(text, tick)).toBe(expected);
  });
});

describe("asset names", () => {
  it.each([
    ["BTCUSDT", true],
    ["A", true],
    ["A" + "1".repeat(31), true],
    ["A" + "1".repeat(32), false],
    ["btc", false],
    ["1BTC", false],
    ["BTC-USD", false],
  ])("symbol %j valid: %s", (symbol, expected) => {
    expect(isValidSymbol(symbol)).toBe(expected);
  });

  it("names from the display table, else the symbol", () => {
    expect(shortName("ANTUSD")).toBe("ANT");
    expect(shortName("DOGEUSDT")).toBe("DOGEUSDT");
    expect(pairLabel("ETHUSDT", "USDT")).toBe("ETH/USDT");
    expect(pairLabel("ETHUSDT", null)).toBe("ETHUSDT");
    expect(resolveSymbol("SOL", {})).toBe("SOLUSDT");
    expect(resolveSymbol("BTC", { BTCUSD: "0.5" })).toBe("BTCUSDT");
    expect(resolveSymbol("DOGE", {})).toBe("DOGE");
  });

  it("rewrites conditions on each asset's tick", () => {
    const ticks = { BTCUSDT: "0.01", ETHUSDT: "0.1" };
    expect(formatConditionText("Quote when BTCUSDT >= $65000.5 and ETH<=3000", ticks)).toBe(
      "Quote when BTC >= 65,000.50 and ETH<=3,000.0",
    );
    expect(formatConditionText("XYZ >= 5", ticks)).toBe("XYZ >= 5");
  });

  it("falls back to the one-asset catalog for display only", () => {
    expect(displayCatalog(undefined, "display").map((a) => a.symbol)).toEqual(["BTCUSDT"]);
    expect(displayCatalog({ catalogAssets: null }, "tradable")).toEqual([]);
    const listed = [{ symbol: "ETHUSDT" }];
    expect(displayCatalog({ catalogAssets: listed }, "tradable")).toBe(listed);
  });
});
