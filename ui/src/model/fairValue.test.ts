import { describe, expect, it } from "vitest";
import {
  CURVE_REQUIRED,
  ESTIMATE_INPUTS_REQUIRED,
  YEAR_SECONDS,
  curveEstimate,
  curveVariance,
  digitalEstimate,
  gridStrike,
  normalCdf,
  offerPrice,
  upperTail,
  type DigitalEstimate,
  type EstimateResult,
} from "./fairValue";

// References: the upper normal tail erfc(x/√2)/2 to 30 significant digits, computed with
// Python's mpmath 1.3.0 at 40 decimal digits.
describe("the upper normal tail", () => {
  it.each([
    [0, "0.5"],
    [0.5, "0.308537538725986896362295389392"],
    [0.999, "0.158897345641318286078368703623"],
    [1, "0.158655253931457051414767454368"],
    [3, "0.00134989803163009452665181476759"],
    [8, "0.000000000000000622096057427178412351599517259"],
  ])("Q(%s) is within 1e-12 of the reference", (x, reference) => {
    expect(Math.abs(upperTail(x) - Number(reference))).toBeLessThanOrEqual(1e-12);
  });

  it.each([
    [Number.NaN, Number.NaN],
    [-0.5, Number.NaN],
    [Number.POSITIVE_INFINITY, 0],
  ])("Q(%s) is %s", (x, expected) => {
    expect(upperTail(x)).toBe(expected);
  });

  it("Φ is the tail on either side", () => {
    expect(normalCdf(-1)).toBe(upperTail(1));
    expect(normalCdf(1)).toBe(1 - upperTail(1));
  });
});

const FLAT = [0.5, 0.5, 0.5, 0.5, 0.5, 0.5];

describe("the curve variance", () => {
  it.each([
    ["flat before the first node", FLAT, 30, (0.25 * 30) / YEAR_SECONDS],
    ["flat after the last node", FLAT, 172_800, (0.25 * 172_800) / YEAR_SECONDS],
    ["on a node", [0.4, 0.5, 0.6, 0.7, 0.8, 0.9], 900, (0.36 * 900) / YEAR_SECONDS],
    // Halfway between 1h (0.49 · 3600) and 4h (0.64 · 14400) in time, linear in total variance.
    ["between two nodes", [0.4, 0.5, 0.6, 0.7, 0.8, 0.9], 9_000, (0.49 * 3_600 + 0.64 * 14_400) / 2 / YEAR_SECONDS],
  ])("%s", (_, vols, tau, expected) => {
    expect(curveVariance(vols, tau)).toBeCloseTo(expected, 15);
  });

  it.each([
    ["five points", [0.5, 0.5, 0.5, 0.5, 0.5], 60],
    ["a zero volatility", [0, 0.5, 0.5, 0.5, 0.5, 0.5], 60],
    ["a volatility above 10", [0.5, 0.5, 0.5, 0.5, 0.5, 10.5], 60],
    ["a volatility that is not a number", [0.5, Number.NaN, 0.5, 0.5, 0.5, 0.5], 60],
    // 15m at 0.5 holds 0.25 · 900; 1h at 0.2 only 0.04 · 3600: the variance would fall.
    ["a total variance that falls", [0.5, 0.5, 0.5, 0.2, 0.5, 0.5], 60],
    ["an expired contract", FLAT, 0],
    ["an infinite time", FLAT, Number.POSITIVE_INFINITY],
  ])("refuses %s", (_, vols, tau) => {
    expect(curveVariance(vols, tau)).toBeUndefined();
  });

  it("a falling total variance yields no estimate at any horizon", () => {
    for (const tau of [60, 900, 3_600, 86_400]) {
      const result = curveEstimate({ spot: 100, strike: 101, tau, comparison: "above", vols: [0.5, 0.5, 0.5, 0.2, 0.5, 0.5] });
      expect(result).toEqual({ ok: false, reason: CURVE_REQUIRED });
    }
  });
});

function estimateOf(result: EstimateResult): DigitalEstimate {
  if (!result.ok) throw new Error(result.reason);
  return result.estimate;
}

describe("the digital estimate", () => {
  // Spot 100, strike 100.5, one hour, 50 % volatility; references from mpmath at 40 digits.
  const inputs = { spot: 100, strike: 100.5, tau: 3_600, sigma: 0.5 };

  it("matches the closed form above the strike", () => {
    const above = estimateOf(digitalEstimate({ ...inputs, comparison: "above" }));
    expect(above.fairProbability).toBeCloseTo(0.174562539228635990981, 12);
    expect(above.deltaUnits).toBeCloseTo(0.481762860406266448760, 12);
    expect(above.dollarDelta).toBeCloseTo(48.1762860406266448760, 10);
    expect(above.vega01).toBeCloseTo(0.004791875589426265393, 14);
    expect(above.effectiveVolatility).toBe(0.5);
    expect(above.totalVariance).toBeCloseTo((0.25 * 3_600) / YEAR_SECONDS, 15);
  });

  it.each([
    [1, -1],
    [5, -1],
    [-3, 1],
  ])("below the strike, quantity %s gives a delta of sign %s", (quantity, sign) => {
    const below = estimateOf(digitalEstimate({ ...inputs, comparison: "below", quantity }));
    const above = estimateOf(digitalEstimate({ ...inputs, comparison: "above", quantity }));
    expect(Math.sign(below.deltaUnits)).toBe(sign);
    expect(below.deltaUnits).toBeCloseTo(-above.deltaUnits, 12);
    expect(below.vega01).toBeCloseTo(-above.vega01, 14);
    expect(below.fairProbability).toBeCloseTo(1 - above.fairProbability, 12);
  });

  it("a curve estimate prices at the curve's volatility for the remaining time", () => {
    const vols = [0.4, 0.5, 0.6, 0.7, 0.8, 0.9];
    const onCurve = estimateOf(curveEstimate({ ...inputs, tau: 9_000, comparison: "above", vols }));
    const sigma = Math.sqrt(((0.49 * 3_600 + 0.64 * 14_400) / 2 / YEAR_SECONDS) / (9_000 / YEAR_SECONDS));
    expect(onCurve.effectiveVolatility).toBeCloseTo(sigma, 14);
    expect(onCurve.fairProbability).toBe(estimateOf(digitalEstimate({ ...inputs, tau: 9_000, sigma, comparison: "above" })).fairProbability);
  });

  it.each([
    ["a zero spot", { spot: 0 }],
    ["a negative strike", { strike: -1 }],
    ["an expired contract", { tau: 0 }],
    ["a volatility above 10", { sigma: 10.01 }],
    ["an infinite spot", { spot: Number.POSITIVE_INFINITY }],
    ["another comparison", { comparison: "touch" }],
    ["a fractional quantity", { quantity: 1.5 }],
    ["a quantity past 2^53", { quantity: 2 ** 53 }],
  ])("refuses %s", (_, change) => {
    expect(digitalEstimate({ ...inputs, comparison: "above", ...change })).toEqual({
      ok: false,
      reason: ESTIMATE_INPUTS_REQUIRED,
    });
  });
});

describe("the offer price", () => {
  it.each([
    [0.0001, 0, 0.001],
    [0.5, 0.02, 0.52],
    [0.5201, 0, 0.521],
    // Floating point noise just above a whole thousandth is not a thousandth more.
    [0.1 + 0.2, 0, 0.3],
    [0.998, 0.001, 0.999],
    [0.9995, 0, undefined],
    [0.99, 0.01, undefined],
    [0.5, -0.01, undefined],
    [0.5, undefined, undefined],
    [0.5, Number.NaN, undefined],
    [Number.NaN, 0.01, undefined],
  ])("p %s with edge %s offers %s", (p, edge, offer) => {
    expect(offerPrice(p, edge)).toBe(offer);
  });
});

describe("the strike grid", () => {
  it.each([
    ["65000.00", "0.01", 0, "65000.01"],
    ["65000.004", "0.01", 0, "65000.01"],
    ["65000", "1", 0, "65001"],
    ["2.5", "0.5", 0, "3.0"],
    ["65000.5", "0.01", 100, "65650.51"],
    ["65000.5", "0.01", -100, "64350.49"],
    ["100", "0.01", 50, "100.50"],
    ["100", "0.01", -500, "95.00"],
    ["0.3333", "0.001", -50, "0.331"],
  ])("spot %s on tick %s at %s bp is %s", (spot, tick, offset, strike) => {
    expect(gridStrike(spot, tick, offset)).toBe(strike);
  });

  it.each([
    ["a strike that is not positive", "100", "0.01", -10_000],
    ["a zero tick", "100", "0", 0],
    ["an unreadable spot", "1e3", "0.01", 0],
    ["an unreadable tick", "100", "-0.01", 0],
  ])("gives none for %s", (_, spot, tick, offset) => {
    expect(gridStrike(spot, tick, offset)).toBeUndefined();
  });
});
