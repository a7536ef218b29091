// Starting blocks for the manual editor: levels around the spot on the asset's strike grid.
import { ExactDecimal } from "../format/decimal";
import { tickDecimals } from "../format/money";
import type { Block, BlockKind, TakeAssetView } from "./types";
import { toDecimal } from "./payoff";

const ZERO = ExactDecimal.zero;
const HUNDRED = new ExactDecimal(100n);

function floorDiv(value: ExactDecimal, grid: ExactDecimal): bigint {
  const ratio = value.div(grid);
  const whole = ratio.num / ratio.den;
  return ratio.num < 0n && ratio.num % ratio.den !== 0n ? whole - 1n : whole;
}

function ceilDiv(value: ExactDecimal, grid: ExactDecimal): bigint {
  const ratio = value.div(grid);
  const whole = ratio.num / ratio.den;
  return ratio.num > 0n && ratio.num % ratio.den !== 0n ? whole + 1n : whole;
}

/** A value on the grid, written with the grid's decimals. */
function onGrid(value: ExactDecimal, grid: ExactDecimal, gridText: string): string {
  const digits = tickDecimals(gridText) ?? 0;
  const scale = 10n ** BigInt(digits);
  const units = (value.num * scale) / value.den;
  const text = units.toString().padStart(digits + 1, "0");
  void grid;
  return digits === 0 ? text : `${text.slice(0, text.length - digits)}.${text.slice(text.length - digits)}`;
}

function textOf(value: ExactDecimal | string): string {
  return typeof value === "string" ? value : value.text(18);
}

/** The smallest grid multiple strictly above spot ("up") or the largest strictly below ("down"). */
export function gridStrike(
  spot: ExactDecimal | string,
  grid: ExactDecimal | string,
  direction: "up" | "down",
): string {
  const s = typeof spot === "string" ? ExactDecimal.tryParse(spot) : spot;
  const gridText = textOf(grid);
  const g = ExactDecimal.tryParse(gridText);
  if (!s || !g || s.cmp(ZERO) <= 0 || g.cmp(ZERO) <= 0) throw new Error("A positive price and strike grid are required");
  const multiple = direction === "up" ? floorDiv(s, g) + 1n : ceilDiv(s, g) - 1n;
  if (multiple <= 0n) throw new Error("No positive strike exists below spot");
  return onGrid(new ExactDecimal(multiple).mul(g), g, gridText);
}

interface Basis {
  spot: ExactDecimal;
  tick: ExactDecimal;
  tickText: string;
}

function basisOf(view: TakeAssetView, prices: Readonly<Record<string, string | number | null | undefined>>): Basis {
  const price = toDecimal(prices[view.context.asset]);
  const tick = typeof view.tick_size === "string" ? ExactDecimal.tryParse(view.tick_size) : undefined;
  const tickOk = !!tick && tick.cmp(ZERO) > 0;
  return {
    spot: price && price.cmp(ZERO) > 0 ? price : HUNDRED,
    tick: tickOk ? tick : ExactDecimal.one,
    tickText: tickOk ? (view.tick_size as string) : "1",
  };
}

/** Levels at 90, 95, 100, 105 and 110 % of spot on the tick grid, each above the one before. */
export function templateLevels(basis: Basis): string[] {
  const { spot, tick, tickText } = basis;
  const levels: ExactDecimal[] = [];
  for (const percent of [90n, 95n, 100n, 105n, 110n]) {
    let level: ExactDecimal;
    if (percent === 100n) {
      level = ExactDecimal.parse(gridStrike(spot, tickText, "up"));
    } else {
      const target = spot.mul(new ExactDecimal(percent, 100n));
      const multiple = percent < 100n ? floorDiv(target, tick) : ceilDiv(target, tick);
      level = new ExactDecimal(multiple).mul(tick).max(tick);
    }
    const previous = levels[levels.length - 1];
    if (previous && level.cmp(previous.add(tick)) < 0) level = previous.add(tick);
    if (level.cmp(spot) === 0) level = level.add(tick);
    levels.push(level);
  }
  return levels.map((level) => onGrid(level, tick, tickText));
}

export type TemplateKind = Exclude<BlockKind, "digital"> | "above" | "below" | "range";

/** The starting block of a shape for an asset (and a second asset, for conditions). */
export function blockTemplate(
  kind: TemplateKind,
  view: TakeAssetView,
  second: TakeAssetView | undefined,
  prices: Readonly<Record<string, string | number | null | undefined>>,
): Block {
  const basis = basisOf(view, prices);
  const [l90, l95, l100, l105, l110] = templateLevels(basis);
  const asset = view.context.asset;
  switch (kind) {
    case "above":
    case "below": {
      const up = kind === "above" || basis.spot.cmp(basis.tick) <= 0;
      return { kind: "digital", asset, direction: kind, strike: gridStrike(basis.spot, basis.tickText, up ? "up" : "down"), payout_usd: "1" };
    }
    case "range":
      return { kind: "digital", asset, direction: "range", lower: l90, upper: l110, payout_usd: "1" };
    case "condition": {
      const other = second ?? view;
      const otherBasis = basisOf(other, prices);
      return {
        kind: "condition",
        operator: "and",
        ranges: [
          { asset, lower: l90 },
          { asset: other.context.asset, lower: gridStrike(otherBasis.spot, otherBasis.tickText, "up") },
        ],
        payout_usd: "1",
      };
    }
    case "capped_linear":
      return { kind: "capped_linear", asset, floor: l90, cap: l110, usd_per_price_unit: "0.01" };
    case "butterfly":
      return { kind: "butterfly", asset, lower: l90, peak: l100, upper: l110, payout_usd: "1" };
    case "condor":
    case "iron_condor":
      return { kind, asset, lower: l90, lower_inner: l95, upper_inner: l105, upper: l110, payout_usd: "1" };
    case "call_spread":
    case "put_spread":
      return { kind, asset, lower: l90, upper: l110, payout_usd: "1" };
  }
  throw new Error("Unsupported block");
}

/** The levels of a template for an asset at the given prices. */
export function levelsFor(view: TakeAssetView, prices: Readonly<Record<string, string | number | null | undefined>>): string[] {
  return templateLevels(basisOf(view, prices));
}
