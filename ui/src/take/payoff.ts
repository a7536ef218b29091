// The exact payoff of a structure at settlement: one block at given prices, the whole structure,
// a local upper bound of its payout and the scenario grids the payoff section draws. All in exact
// decimals, so a bound shown here agrees with the exchange's arithmetic.
import { ExactDecimal } from "../format/decimal";
import type { Block, Structure } from "./types";

/** Where a price sits at a digital's boundary: just below (−1), exactly on it (0), just above (1). */
export type Tie = -1 | 0 | 1;
export type Prices = ReadonlyMap<string, ExactDecimal>;

const ZERO = ExactDecimal.zero;
const ONE = ExactDecimal.one;

export const PAYOFF_UNAVAILABLE = "Payoff unavailable. Check the structure values.";

function fail(message: string): never {
  throw new Error(message);
}

function positive(text: string | undefined): ExactDecimal {
  const value = typeof text === "string" ? ExactDecimal.tryParse(text) : undefined;
  if (!value || value.cmp(ZERO) <= 0) fail("Use positive values");
  return value;
}

function scenarioPrice(prices: Prices, asset: string | undefined): ExactDecimal | undefined {
  if (typeof asset !== "string") return undefined;
  const price = prices.get(asset);
  return price && price.cmp(ZERO) >= 0 ? price : undefined;
}

const clamp01 = (value: ExactDecimal) => value.max(ZERO).min(ONE);

/** Compares a price with a boundary; on equality the tie value decides. */
function compare(price: ExactDecimal, boundary: ExactDecimal, tie: Tie): number {
  const order = price.cmp(boundary);
  return order === 0 ? tie : order;
}

function conditionPayoff(block: Block, prices: Prices): ExactDecimal {
  const ranges = Array.isArray(block.ranges) ? block.ranges : [];
  const assets = new Set(ranges.map((range) => range.asset));
  if (ranges.length < 2 || assets.size !== ranges.length) fail("Use distinct condition assets");
  const holds = ranges.map((range) => {
    const price = scenarioPrice(prices, range.asset);
    if (!price || (range.lower === undefined && range.upper === undefined)) fail("Incomplete condition");
    const lower = range.lower === undefined ? undefined : positive(range.lower);
    const upper = range.upper === undefined ? undefined : positive(range.upper);
    if (lower && upper && lower.cmp(upper) > 0) fail("Check range order");
    return (!lower || price.cmp(lower) >= 0) && (!upper || price.cmp(upper) <= 0);
  });
  const payout = positive(block.payout_usd);
  const held = block.operator === "and" ? holds.every(Boolean) : block.operator === "or" ? holds.some(Boolean) : fail("Unsupported block");
  return held ? payout : ZERO;
}

/** The payoff of one block per unit of size; throws the reason a block cannot be evaluated. */
export function blockPayoff(block: Block, prices: Prices, tie: Tie = 0): ExactDecimal {
  if (block.kind === "condition") return conditionPayoff(block, prices);
  const known = ["digital", "call_spread", "put_spread", "butterfly", "condor", "iron_condor", "capped_linear"];
  if (!known.includes(block.kind)) fail("Unsupported block");
  const price = scenarioPrice(prices, block.asset);
  if (!price) fail("Missing scenario price");

  switch (block.kind) {
    case "capped_linear": {
      const floor = positive(block.floor);
      const cap = positive(block.cap);
      const perUnit = positive(block.usd_per_price_unit);
      if (floor.cmp(cap) >= 0) fail("Check strike order");
      return price.max(floor).min(cap).mul(perUnit);
    }
    case "digital": {
      const payout = positive(block.payout_usd);
      let pays: boolean;
      if (block.direction === "above") pays = compare(price, positive(block.strike), tie) >= 0;
      else if (block.direction === "below") pays = compare(price, positive(block.strike), tie) <= 0;
      else if (block.direction === "range") {
        const lower = positive(block.lower);
        const upper = positive(block.upper);
        if (lower.cmp(upper) > 0) fail("Check range order");
        pays = compare(price, lower, tie) >= 0 && compare(price, upper, tie) <= 0;
      } else fail("Unsupported block");
      return pays ? payout : ZERO;
    }
    case "call_spread":
    case "put_spread": {
      const lower = positive(block.lower);
      const upper = positive(block.upper);
      const payout = positive(block.payout_usd);
      if (lower.cmp(upper) >= 0) fail("Check strike order");
      const width = upper.sub(lower);
      const share = block.kind === "call_spread" ? price.sub(lower).div(width) : upper.sub(price).div(width);
      return payout.mul(clamp01(share));
    }
    case "butterfly": {
      const lower = positive(block.lower);
      const peak = positive(block.peak);
      const upper = positive(block.upper);
      const payout = positive(block.payout_usd);
      if (lower.cmp(peak) >= 0 || peak.cmp(upper) >= 0) fail("Check strike order");
      const share =
        price.cmp(peak) <= 0 ? price.sub(lower).div(peak.sub(lower)) : upper.sub(price).div(upper.sub(peak));
      return payout.mul(clamp01(share));
    }
    default: {
      // condor and iron condor
      const lower = positive(block.lower);
      const lowerInner = positive(block.lower_inner);
      const upperInner = positive(block.upper_inner);
      const upper = positive(block.upper);
      const payout = positive(block.payout_usd);
      if (lower.cmp(lowerInner) >= 0 || upperInner.cmp(upper) >= 0) fail("Check strike order");
      if (lowerInner.cmp(upperInner) > 0) fail("Check inner strike order");
      const m = clamp01(price.sub(lower).div(lowerInner.sub(lower))).min(
        clamp01(upper.sub(price).div(upper.sub(upperInner))),
      );
      return payout.mul(block.kind === "condor" ? m : ONE.sub(m));
    }
  }
}

/** The full-size payoff: the sum of 1 to 16 blocks times the size. */
export function structurePayoff(structure: Structure, prices: Prices, tie: Tie = 0): ExactDecimal {
  const blocks = structure.payoff?.sum;
  if (!Array.isArray(blocks) || blocks.length < 1 || blocks.length > 16) fail("Use 1–16 blocks");
  const size = positive(structure.size);
  return blocks.reduce((total, block) => total.add(blockPayoff(block, prices, tie)), ZERO).mul(size);
}

/** The assets a block names: its own, or its condition ranges'. */
export function blockAssets(block: Block): string[] {
  if (block.kind === "condition") return (block.ranges ?? []).map((range) => range.asset);
  return typeof block.asset === "string" ? [block.asset] : [];
}

/** The distinct assets the blocks use, in order of first use. */
export function structureAssets(blocks: readonly Block[]): string[] {
  return [...new Set(blocks.flatMap(blockAssets))];
}

const STRIKE_FIELDS = ["strike", "lower", "upper", "peak", "lower_inner", "upper_inner", "floor", "cap"] as const;

/** 0 and every strike-like value of one asset's blocks, ascending, without repeats. */
export function breakpoints(structure: Structure, asset: string): ExactDecimal[] {
  const values: ExactDecimal[] = [ZERO];
  const add = (text: string | undefined) => {
    const value = typeof text === "string" ? ExactDecimal.tryParse(text) : undefined;
    if (value) values.push(value);
  };
  for (const block of structure.payoff?.sum ?? []) {
    if (block.kind === "condition") {
      for (const range of block.ranges ?? []) if (range.asset === asset) [range.lower, range.upper].forEach(add);
    } else if (block.asset === asset) {
      for (const field of STRIKE_FIELDS) add(block[field]);
    }
  }
  values.sort((a, b) => a.cmp(b));
  return values.filter((value, index) => index === 0 || value.cmp(values[index - 1]) !== 0);
}

/** The breakpoints with every midpoint between neighbours, then one point beyond the last. */
export function scenarioGrid(structure: Structure, asset: string): ExactDecimal[] {
  const points = breakpoints(structure, asset);
  const grid: ExactDecimal[] = [];
  points.forEach((point, index) => {
    if (index > 0) grid.push(points[index - 1].add(point).div(new ExactDecimal(2n)));
    grid.push(point);
  });
  const last = points[points.length - 1];
  grid.push(last.add(last.div(new ExactDecimal(5n)).max(ONE)));
  return grid;
}

/** Fixed text with `digits` decimals, rounded up (values here are never negative). */
export function fixedUp(value: ExactDecimal, digits = 6): string {
  const scale = 10n ** BigInt(digits);
  const scaled = value.num * scale;
  let units = scaled / value.den;
  if (scaled % value.den > 0n) units += 1n;
  const text = units.toString().padStart(digits + 1, "0");
  return `${text.slice(0, text.length - digits)}.${text.slice(text.length - digits)}`;
}

export interface PayoutBound {
  /** Six decimals, rounded up. */
  text: string;
  value: ExactDecimal;
  conservative: boolean;
}

/** A local upper bound of the full-size payout, or undefined when the structure cannot be evaluated. */
export function maxPayout(structure: Structure): PayoutBound | undefined {
  try {
    const blocks = structure.payoff.sum;
    const used = structureAssets(blocks);
    const listed = structure.assets.map((context) => context.asset);
    if (new Set(listed).size !== listed.length || listed.length !== used.length) return undefined;
    if (!used.every((asset) => listed.includes(asset))) return undefined;
    structurePayoff(structure, new Map(used.map((asset) => [asset, ZERO])));

    let total = ZERO;
    let conditional = false;
    for (const block of blocks) {
      if (block.kind === "condition") {
        conditional = true;
        total = total.add(positive(block.payout_usd));
      }
    }
    for (const asset of used) {
      const own = blocks.filter((block) => block.kind !== "condition" && block.asset === asset);
      if (own.length === 0) continue;
      let best = ZERO;
      for (const point of breakpoints(structure, asset)) {
        const ties: Tie[] = point.cmp(ZERO) === 0 ? [0, 1] : [-1, 0, 1];
        for (const tie of ties) {
          const prices = new Map([[asset, point]]);
          const sum = own.reduce((acc, block) => acc.add(blockPayoff(block, prices, tie)), ZERO);
          best = best.max(sum);
        }
      }
      total = total.add(best);
    }
    const value = total.mul(positive(structure.size));
    const text = fixedUp(value);
    const exact = ExactDecimal.parse(text).cmp(value) === 0;
    return { text, value, conservative: conditional || !exact };
  } catch {
    return undefined;
  }
}

/** A price text or number as an exact decimal, when it is a plain nonnegative decimal. */
export function toDecimal(value: string | number | null | undefined): ExactDecimal | undefined {
  if (value === null || value === undefined) return undefined;
  if (typeof value === "number") {
    if (!Number.isFinite(value) || value < 0) return undefined;
    return ExactDecimal.tryParse(value.toLocaleString("en-US", { useGrouping: false, maximumFractionDigits: 20 }));
  }
  return ExactDecimal.tryParse(value.trim().replaceAll(",", ""));
}

/** Seven evenly picked points of a grid (fewer when it is shorter). */
export function sevenPoints<T>(grid: readonly T[]): T[] {
  const picked: T[] = [];
  for (let i = 0; i <= 6; i += 1) {
    const point = grid[Math.round((i * (grid.length - 1)) / 6)];
    if (point !== undefined && picked[picked.length - 1] !== point) picked.push(point);
  }
  return picked;
}

/**
 * The settlement scenarios the payoff section lists, each a price per asset in the structure's
 * asset order: one asset, its whole grid; two, seven points of each (second asset in the outer
 * loop, as the rows); three or more, all lowest, all middle, all highest, then each asset at its
 * highest with the others at their lowest.
 */
export function scenarioRows(structure: Structure): ExactDecimal[][] {
  const assets = structure.assets.map((context) => context.asset);
  const grids = assets.map((asset) => scenarioGrid(structure, asset));
  if (grids.length === 0) return [];
  if (grids.length === 1) return grids[0].map((point) => [point]);
  if (grids.length === 2) {
    const rows: ExactDecimal[][] = [];
    for (const second of sevenPoints(grids[1])) for (const first of sevenPoints(grids[0])) rows.push([first, second]);
    return rows;
  }
  const lowest = grids.map((grid) => grid[0]);
  const rows = [lowest, grids.map((grid) => grid[Math.floor(grid.length / 2)]), grids.map((grid) => grid[grid.length - 1])];
  grids.forEach((grid, index) => rows.push(lowest.map((point, other) => (other === index ? grid[grid.length - 1] : point))));
  return rows;
}

export function pricesOf(structure: Structure, row: readonly ExactDecimal[]): Prices {
  return new Map(structure.assets.map((context, index) => [context.asset, row[index]]));
}
