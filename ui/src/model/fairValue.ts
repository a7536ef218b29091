// The fair-value kernel of digital contracts: the normal tail, the variance of a six-point
// total-variance curve, a digital's fair probability and sensitivities, the offer price a sheet's
// edge gives, and the strike grid around a spot. The maker terminal, the strategy review's
// estimates and the portfolio all price through these few functions, so one input gives one
// figure everywhere.
import { ExactDecimal } from "../format/decimal";
import { tickDecimals } from "../format/money";

/** The six horizons of a sheet, in the order used everywhere. */
export const HORIZONS = ["1m", "5m", "15m", "1h", "4h", "1d"] as const;
export type Horizon = (typeof HORIZONS)[number];

/** The horizons' lengths in seconds, in horizon order. */
export const HORIZON_SECONDS: readonly number[] = [60, 300, 900, 3_600, 14_400, 86_400];

export const YEAR_SECONDS = 365 * 86_400;

/** 1/√(2π): the standard normal density at zero. */
export const PHI0 = 1 / Math.sqrt(2 * Math.PI);

const SERIES_TERMS = 32;
const SERIES_SMALLEST = 1e-18;
const FRACTION_DEPTH = 512;

/**
 * The upper tail Q(x) = P(Z > x) of the standard normal for x ≥ 0: a power series below 1 and a
 * continued fraction from 1 on. Not a number or a negative x gives not-a-number; +∞ gives 0.
 */
export function upperTail(x: number): number {
  if (Number.isNaN(x) || x < 0) return Number.NaN;
  if (x === Number.POSITIVE_INFINITY) return 0;
  if (x < 1) {
    // ∫₀ˣ e^(−t²/2) dt = Σ (−x²/2)^a x / (a! (2a + 1)).
    let term = x;
    let sum = x;
    for (let a = 1; a <= SERIES_TERMS; a++) {
      term *= -(x * x) / (2 * a);
      const contribution = term / (2 * a + 1);
      sum += contribution;
      if (Math.abs(contribution) < SERIES_SMALLEST) break;
    }
    return 0.5 - PHI0 * sum;
  }
  let e = 0;
  for (let n = FRACTION_DEPTH; n >= 1; n--) e = n / (x + e);
  return (PHI0 * Math.exp(-(x * x) / 2)) / (x + e);
}

/** The standard normal distribution Φ(x). */
export function normalCdf(x: number): number {
  return x < 0 ? upperTail(-x) : 1 - upperTail(x);
}

function validVolatility(sigma: number): boolean {
  return Number.isFinite(sigma) && sigma > 0 && sigma <= 10;
}

/**
 * The total variance at `tau` seconds of the curve through six volatilities at the horizon
 * times: flat volatility before the first node and after the last, linear in total variance
 * between nodes. Undefined for anything but six volatilities in (0, 10] whose node variances do
 * not fall, and a finite positive time.
 */
export function curveVariance(vols: readonly number[], tau: number): number | undefined {
  if (vols.length !== HORIZON_SECONDS.length || !vols.every(validVolatility)) return undefined;
  if (!Number.isFinite(tau) || tau <= 0) return undefined;
  const nodes = vols.map((sigma, i) => (sigma * sigma * HORIZON_SECONDS[i]) / YEAR_SECONDS);
  for (let i = 0; i < nodes.length; i++) {
    if (!Number.isFinite(nodes[i]) || (i > 0 && nodes[i] < nodes[i - 1])) return undefined;
  }
  let variance: number;
  if (tau <= HORIZON_SECONDS[0]) {
    variance = (vols[0] * vols[0] * tau) / YEAR_SECONDS;
  } else if (tau >= HORIZON_SECONDS[5]) {
    variance = (vols[5] * vols[5] * tau) / YEAR_SECONDS;
  } else {
    const upper = HORIZON_SECONDS.findIndex((seconds) => seconds >= tau);
    const [t0, t1] = [HORIZON_SECONDS[upper - 1] / YEAR_SECONDS, HORIZON_SECONDS[upper] / YEAR_SECONDS];
    const t = tau / YEAR_SECONDS;
    variance = nodes[upper - 1] + ((nodes[upper] - nodes[upper - 1]) * (t - t0)) / (t1 - t0);
  }
  return Number.isFinite(variance) && variance > 0 ? variance : undefined;
}

export type Comparison = "above" | "below";

/** A digital contract's fair value and sensitivities, for a signed quantity. */
export interface DigitalEstimate {
  /** The fair probability of the contract paying out. */
  fairProbability: number;
  /** Change of value per unit of the underlying. */
  deltaUnits: number;
  /** Change of value per relative move of the spot, in USD: spot × delta units. */
  dollarDelta: number;
  /** USD change for one percentage point more annual volatility. */
  vega01: number;
  effectiveVolatility: number;
  totalVariance: number;
}

export type EstimateResult = { ok: true; estimate: DigitalEstimate } | { ok: false; reason: string };

export const ESTIMATE_INPUTS_REQUIRED =
  "Positive spot, strike, time and volatility, and an exact whole quantity are required.";
export const ESTIMATE_NOT_FINITE = "The estimate is not finite for these inputs.";
export const CURVE_REQUIRED = "A valid six-point total-variance curve and unexpired contract are required.";

export interface DigitalInputs {
  spot: number;
  strike: number;
  /** Seconds to expiry. */
  tau: number;
  comparison: Comparison | string;
  /** Signed whole number of contracts; 1 unless given. */
  quantity?: number;
}

/** A digital paying 1 when the price at expiry is above (or below) the strike. */
export function digitalEstimate(inputs: DigitalInputs & { sigma: number }): EstimateResult {
  const { spot, strike, tau, sigma, comparison } = inputs;
  const quantity = inputs.quantity ?? 1;
  const positive = (value: number) => Number.isFinite(value) && value > 0;
  if (
    !positive(spot) ||
    !positive(strike) ||
    !positive(tau) ||
    !positive(sigma) ||
    sigma > 10 ||
    (comparison !== "above" && comparison !== "below") ||
    !Number.isSafeInteger(quantity)
  ) {
    return { ok: false, reason: ESTIMATE_INPUTS_REQUIRED };
  }
  const years = tau / YEAR_SECONDS;
  const rootYears = Math.sqrt(years);
  const s = sigma * rootYears;
  // Near the money log1p keeps the digits that ln S − ln K would cancel away.
  const m = Math.abs(spot - strike) < strike / 2 ? Math.log1p((spot - strike) / strike) : Math.log(spot) - Math.log(strike);
  const d = (m - (s * s) / 2) / s;
  const density = PHI0 * Math.exp(-(d * d) / 2);
  const side = comparison === "above" ? 1 : -1;
  const deltaUnits = ((side * density) / (spot * s)) * quantity;
  const estimate: DigitalEstimate = {
    fairProbability: normalCdf(side * d),
    deltaUnits,
    dollarDelta: spot * deltaUnits,
    vega01: -side * density * (m / (sigma * sigma * rootYears) + rootYears / 2) * 0.01 * quantity,
    effectiveVolatility: sigma,
    totalVariance: s * s,
  };
  if (!Object.values(estimate).every(Number.isFinite)) return { ok: false, reason: ESTIMATE_NOT_FINITE };
  return { ok: true, estimate };
}

/** The digital estimate with the volatility the curve gives at the contract's remaining time. */
export function curveEstimate(inputs: DigitalInputs & { vols: readonly number[] }): EstimateResult {
  const variance = curveVariance(inputs.vols, inputs.tau);
  if (variance === undefined) return { ok: false, reason: CURVE_REQUIRED };
  const sigma = Math.sqrt(variance / (inputs.tau / YEAR_SECONDS));
  return digitalEstimate({ ...inputs, sigma });
}

/**
 * The offer for a fair probability and an edge, in whole thousandths of a dollar rounded up (at
 * least one): none without a usable edge, or when it would be 1.000 or more.
 */
export function offerThousandths(fairProbability: number, edge: number | null | undefined): number | undefined {
  if (edge === null || edge === undefined || !Number.isFinite(edge) || edge < 0) return undefined;
  if (!Number.isFinite(fairProbability)) return undefined;
  const thousandths = Math.max(1, Math.ceil((fairProbability + edge) * 1000 - 1e-9));
  return thousandths > 999 ? undefined : thousandths;
}

/** The offer price in dollars, or undefined when there is none. */
export function offerPrice(fairProbability: number, edge: number | null | undefined): number | undefined {
  const thousandths = offerThousandths(fairProbability, edge);
  return thousandths === undefined ? undefined : thousandths / 1000;
}

function floorDiv(num: bigint, den: bigint): bigint {
  const quotient = num / den;
  return (num % den !== 0n && (num < 0n) !== (den < 0n)) ? quotient - 1n : quotient;
}

function ceilDiv(num: bigint, den: bigint): bigint {
  return -floorDiv(-num, den);
}

function fixedText(value: ExactDecimal, decimals: number): string {
  const text = value.text(decimals);
  if (decimals === 0) return text;
  const point = text.indexOf(".");
  const fraction = point < 0 ? "" : text.slice(point + 1);
  return (point < 0 ? text : text.slice(0, point)) + "." + fraction.padEnd(decimals, "0");
}

/**
 * The strike `offsetBp` basis points from the spot on the tick grid, computed exactly: at offset 0
 * the first tick strictly above the spot, above it rounded up, below it rounded down. Written with
 * the tick's decimals; undefined for an unreadable spot or tick, or a strike that is not positive.
 */
export function gridStrike(spot: string, tick: string, offsetBp: number): string | undefined {
  const spotValue = ExactDecimal.tryParse(spot);
  const tickValue = ExactDecimal.tryParse(tick);
  const decimals = tickDecimals(tick);
  if (!spotValue || !tickValue || decimals === undefined || !Number.isSafeInteger(offsetBp)) return undefined;
  let multiples: bigint;
  if (offsetBp === 0) {
    const ratio = spotValue.div(tickValue);
    multiples = floorDiv(ratio.num, ratio.den) + 1n;
  } else {
    const ratio = spotValue.mul(new ExactDecimal(BigInt(10_000 + offsetBp), 10_000n)).div(tickValue);
    multiples = offsetBp > 0 ? ceilDiv(ratio.num, ratio.den) : floorDiv(ratio.num, ratio.den);
  }
  const strike = tickValue.mul(new ExactDecimal(multiples));
  if (strike.cmp(ExactDecimal.zero) <= 0) return undefined;
  return fixedText(strike, decimals);
}
