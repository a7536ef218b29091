// A structure as both sides read it: its terms, the payout bounds (the exchange's when they are for
// exactly this structure, else the local estimate) and its payoff at settlement. Shared by the Take
// workspace and the Make inbox.
import { memo, useMemo } from "react";
import { formatRecordTime } from "../activity/activityModel";
import { CoinIcon } from "../components/CoinIcon";
import { ExactDecimal } from "../format/decimal";
import { fullName, shortName } from "../format/assets";
import { formatOnTick, formatUsdText } from "../format/money";
import {
  breakpoints,
  maxPayout,
  PAYOFF_UNAVAILABLE,
  pricesOf,
  scenarioGrid,
  scenarioRows,
  sevenPoints,
  structurePayoff,
} from "./payoff";
import { canonical } from "./requests";
import type { Block, Contract, Side, Structure, TakeAssetView, TakeQuoteRecord } from "./types";

/** The state of the exchange bounds for the shown structure. */
export type PreviewState = "idle" | "pending" | "unavailable";

const ZERO = ExactDecimal.zero;

/** "call_spread" as "Call spread". */
export function kindLabel(kind: string): string {
  const spaced = kind.replaceAll("_", " ");
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

export const FIELD_LABELS: Readonly<Record<string, string>> = {
  strike: "Strike",
  lower: "Lower",
  upper: "Upper",
  peak: "Peak",
  lower_inner: "Lower inner",
  upper_inner: "Upper inner",
  floor: "Floor",
  cap: "Cap",
  payout_usd: "Payout per unit",
  usd_per_price_unit: "USD per price unit",
};

export const BLOCK_FIELDS = ["strike", "lower", "peak", "lower_inner", "upper_inner", "upper", "floor", "cap", "payout_usd", "usd_per_price_unit"] as const;
const MONEY_FIELDS = new Set(["payout_usd", "usd_per_price_unit"]);

/** "2026-12-18 10:00 UTC" from an expiry on a whole minute; any other expiry with its seconds. */
export function expiryText(expiry: number): string {
  if (!Number.isSafeInteger(expiry) || expiry <= 0) return "Invalid expiry";
  const date = new Date(expiry);
  if (Number.isNaN(date.getTime())) return "Invalid expiry";
  if (expiry % 60_000 !== 0) return formatRecordTime(expiry, "utc");
  return `${date.toISOString().slice(0, 16).replace("T", " ")} UTC`;
}

function tickOf(assets: readonly TakeAssetView[], asset: string | undefined): string | undefined {
  return assets.find((view) => view.context.asset === asset)?.tick_size ?? undefined;
}

/** The exchange contract, when it is for exactly this structure. */
export function matchingContract(structure: Structure, contract: Contract | null | undefined): Contract | undefined {
  return contract && canonical(contract.structure) === canonical(structure) ? contract : undefined;
}

function BlockTerms({ block, index, assets }: { block: Block; index: number; assets: readonly TakeAssetView[] }) {
  const heading = [kindLabel(block.kind)];
  if (block.asset) heading.push(shortName(block.asset));
  if (block.direction) heading.push(block.direction);
  if (block.operator) heading.push(block.operator.toUpperCase());
  const tick = tickOf(assets, block.asset);
  return (
    <li className="take-block">
      <h5>
        {index + 1}. {heading.join(" · ")}
      </h5>
      <dl>
        {BLOCK_FIELDS.filter((field) => typeof block[field] === "string").map((field) => (
          <div key={field}>
            <dt>{FIELD_LABELS[field]}</dt>
            <dd>{MONEY_FIELDS.has(field) ? formatUsdText(block[field]) : formatOnTick(block[field] as string, tick)}</dd>
          </div>
        ))}
      </dl>
      {block.kind === "condition" ? (
        <ul className="take-condition-ranges">
          {(block.ranges ?? []).map((range, rangeIndex) => {
            const rangeTick = tickOf(assets, range.asset);
            const parts = [shortName(range.asset)];
            if (range.lower !== undefined) parts.push(`≥ ${formatOnTick(range.lower, rangeTick)}`);
            if (range.upper !== undefined) parts.push(`≤ ${formatOnTick(range.upper, rangeTick)}`);
            return <li key={rangeIndex}>{parts.join(" ")}</li>;
          })}
        </ul>
      ) : null}
    </li>
  );
}

export interface StructureCardProps {
  structure: Structure;
  side: Side;
  /** The exchange's contract for this structure (a preview, a request's or a quote's). */
  contract?: Contract | null;
  previewState?: PreviewState;
  quote?: TakeQuoteRecord | null;
  /** The listed assets with their ticks. */
  assets: readonly TakeAssetView[];
}

export const StructureCard = memo(function StructureCard({ structure, side, contract, previewState, quote, assets }: StructureCardProps) {
  const applied = matchingContract(structure, contract);
  const local = useMemo(() => maxPayout(structure), [structure]);
  const exchangeMax = applied?.computed?.max_payout_usd;
  const boundKind = applied?.computed?.bound_kind;
  const status = boundKind
    ? `Exchange bounds · ${boundKind}`
    : previewState === "pending"
      ? "Checking exchange bounds · local estimate shown while pending"
      : previewState === "unavailable"
        ? "Exchange bounds unavailable · local estimate only"
        : "Local estimate only · exchange bounds required before trading";
  const shownMax = exchangeMax ?? local?.text;
  const sideLabel = side === "sell" ? "Sell" : "Buy";
  const own = side === "sell" ? quote?.losses?.seller_max_loss_usd : quote?.losses?.buyer_max_loss_usd;
  const other = side === "sell" ? quote?.losses?.buyer_max_loss_usd : quote?.losses?.seller_max_loss_usd;
  return (
    <section className="structure-card" aria-label={`Structure · ${sideLabel}`}>
      <h4>Structure · {sideLabel}</h4>
      <p>
        Size {structure.size} · expires {expiryText(structure.expiry)}
      </p>
      <p className="take-bounds-status" role="status">
        {status}
      </p>
      <p>
        Gross payout bounds: {shownMax !== undefined ? `$0 to ${formatUsdText(shownMax)}` : "unavailable"}
        {exchangeMax === undefined ? " (local estimate)" : ""}
      </p>
      {exchangeMax === undefined && local?.conservative ? (
        <p className="hint">Local upper bound is conservative, including condition payouts and upward micro-USD rounding.</p>
      ) : null}
      {quote && applied ? (
        <>
          <p>
            Selected quote {quote.quote_id} · version {quote.version} · total premium {formatUsdText(quote.premium_usd)} ·
            pre-fee maximum loss {formatUsdText(own)}
          </p>
          <p>
            Pre-fee net P&L bounds: −{formatUsdText(own)} to {formatUsdText(other)}
          </p>
        </>
      ) : null}
      <ul className="take-assets">
        {structure.assets.map((context) => (
          <li key={context.asset}>
            <CoinIcon symbol={context.asset} />
            <span title={fullName(context.asset)}>{shortName(context.asset)}</span> · source {context.source} · settlement{" "}
            {context.settlement}
          </li>
        ))}
      </ul>
      <ol className="take-blocks">
        {structure.payoff.sum.map((block, index) => (
          <BlockTerms key={index} block={block} index={index} assets={assets} />
        ))}
      </ol>
      <PayoffSection structure={structure} side={side} premium={quote?.premium_usd} assets={assets} />
    </section>
  );
});

type Tone = "up" | "down" | "neutral";
const toneOf = (value: ExactDecimal): Tone => (value.cmp(ZERO) > 0 ? "up" : value.cmp(ZERO) < 0 ? "down" : "neutral");

function netOf(payoff: ExactDecimal, premium: ExactDecimal, side: Side): ExactDecimal {
  return side === "sell" ? premium.sub(payoff) : payoff.sub(premium);
}

export interface PayoffSectionProps {
  structure: Structure;
  side: Side;
  /** The selected quote's total premium. */
  premium?: string | null;
  assets: readonly TakeAssetView[];
}

export const PayoffSection = memo(function PayoffSection({ structure, side, premium, assets }: PayoffSectionProps) {
  const computed = useMemo(() => {
    const local = maxPayout(structure);
    if (!local) return undefined;
    try {
      const rows = scenarioRows(structure).map((row) => ({ row, gross: structurePayoff(structure, pricesOf(structure, row)) }));
      return { rows };
    } catch {
      return undefined;
    }
  }, [structure]);
  const premiumValue = typeof premium === "string" ? ExactDecimal.tryParse(premium) : undefined;
  const count = structure.assets.length;
  if (!computed) {
    return (
      <section className="payoff-section" aria-label="Payoff at settlement">
        <h5>Payoff at settlement</h5>
        <p>{PAYOFF_UNAVAILABLE}</p>
      </section>
    );
  }
  const names = structure.assets.map((context) => shortName(context.asset));
  const ticks = structure.assets.map((context) => tickOf(assets, context.asset));
  return (
    <section className="payoff-section" aria-label="Payoff at settlement">
      <h5>Payoff at settlement</h5>
      <p className="hint">
        Gross buyer payout first.{" "}
        {premiumValue ? `Net P&L includes the selected premium for your ${side} side; requester fee is $0.` : "Select a quote to see net P&L."}{" "}
        Scenarios illustrate the payoff; they do not establish its bounds.
      </p>
      {count === 1 ? (
        <>
          <PayoffLine structure={structure} name={names[0]} />
          {premiumValue ? <PayoffLine structure={structure} name={names[0]} net={{ premium: premiumValue, side }} /> : null}
          <p className="hint">Lines show intervals; dots show exact boundary payouts.</p>
        </>
      ) : null}
      {count === 2 ? (
        <>
          <PayoffHeatmap structure={structure} assets={assets} />
          {premiumValue ? <PayoffHeatmap structure={structure} assets={assets} net={{ premium: premiumValue, side }} /> : null}
        </>
      ) : null}
      <table className="payoff-scenarios">
        <caption>{count >= 3 ? "Multi-asset settlement scenarios" : "Accessible settlement scenarios"} · USD payouts</caption>
        <thead>
          <tr>
            {names.map((name, index) => (
              <th key={index} scope="col">
                {name} settlement price
              </th>
            ))}
            <th scope="col">Gross payoff</th>
            {premiumValue ? <th scope="col">Net P&L · {side}</th> : null}
          </tr>
        </thead>
        <tbody>
          {computed.rows.map(({ row, gross }, rowIndex) => {
            const net = premiumValue ? netOf(gross, premiumValue, side) : undefined;
            return (
              <tr key={rowIndex}>
                {row.map((price, index) => (
                  <td key={index}>{formatOnTick(price.text(18), ticks[index])}</td>
                ))}
                <td>{formatUsdText(gross.text(6))}</td>
                {net ? <td data-tone={toneOf(net)}>{formatUsdText(net.text(6))}</td> : null}
              </tr>
            );
          })}
        </tbody>
      </table>
    </section>
  );
});

interface NetBasis {
  premium: ExactDecimal;
  side: Side;
}

const W = 640;
const H = 210;
const EPSILON_PARTS = new ExactDecimal(1_000_000n);

function short(value: number): string {
  return value.toLocaleString("en-US", { maximumFractionDigits: 2 });
}

/** One asset's payoff (or net P&L) over its breakpoints, drawn as intervals with exact dots. */
export const PayoffLine = memo(function PayoffLine({ structure, name, net }: { structure: Structure; name: string; net?: NetBasis }) {
  const drawing = useMemo(() => {
    const asset = structure.assets[0]?.asset;
    if (!asset) return undefined;
    try {
      const points = breakpoints(structure, asset);
      const grid = scenarioGrid(structure, asset);
      const smallest = points.find((point) => point.cmp(ZERO) > 0);
      const d = smallest ? smallest.mul(new ExactDecimal(4n, 5n)) : ZERO;
      const u = grid[grid.length - 1];
      const xs = [d, ...points.filter((point) => point.cmp(d) > 0 && point.cmp(u) < 0), u];
      const value = (price: ExactDecimal) => {
        const gross = structurePayoff(structure, new Map([[asset, price]]));
        return net ? netOf(gross, net.premium, net.side) : gross;
      };
      const dots = xs.map((x) => ({ x, v: value(x) }));
      const segments = xs.slice(1).map((q, index) => {
        const p = xs[index];
        const epsilon = q.sub(p).div(EPSILON_PARTS);
        const a = p.add(epsilon);
        const b = q.sub(epsilon);
        return { a, b, va: value(a), vb: value(b) };
      });
      const values = [...dots.map((dot) => dot.v.number()), ...segments.flatMap((s) => [s.va.number(), s.vb.number()])];
      const vmin = Math.min(0, ...values);
      const vmax = Math.max(1, ...values);
      const span = u.sub(d).number() || 1;
      const px = (x: ExactDecimal) => 50 + ((x.number() - d.number()) / span) * 540;
      const py = (v: number) => 170 - ((v - vmin) / (vmax - vmin)) * 140;
      return { d, u, dots, segments, vmin, vmax, px, py };
    } catch {
      return undefined;
    }
  }, [structure, net]);
  const title = `${net ? "Net P&L" : "Gross payoff"} line for ${name}`;
  if (!drawing) return null;
  const { d, u, dots, segments, vmin, vmax, px, py } = drawing;
  const lines: { x1: number; y1: number; x2: number; y2: number; tone: Tone }[] = [];
  for (const segment of segments) {
    const x1 = px(segment.a);
    const x2 = px(segment.b);
    const v1 = segment.va.number();
    const v2 = segment.vb.number();
    const tone1: Tone = net ? toneOf(segment.va) : "neutral";
    if (net && v1 * v2 < 0) {
      // Split at the interpolated zero crossing so each part takes its own colour.
      const xz = x1 + ((x2 - x1) * Math.abs(v1)) / (Math.abs(v1) + Math.abs(v2));
      lines.push({ x1, y1: py(v1), x2: xz, y2: py(0), tone: tone1 });
      lines.push({ x1: xz, y1: py(0), x2, y2: py(v2), tone: toneOf(segment.vb) });
    } else {
      lines.push({ x1, y1: py(v1), x2, y2: py(v2), tone: net ? (v1 === 0 ? toneOf(segment.vb) : tone1) : "neutral" });
    }
  }
  return (
    <svg className="payoff-line" role="img" aria-label={title} width={W} height={H} viewBox={`0 0 ${W} ${H}`}>
      <line className="payoff-axis" x1={50} x2={590} y1={py(0)} y2={py(0)} />
      {lines.map((line, index) => (
        <line key={index} className="payoff-segment" data-tone={line.tone} {...line} />
      ))}
      {dots.map((dot, index) => (
        <circle key={index} className="payoff-dot" data-tone={net ? toneOf(dot.v) : "neutral"} cx={px(dot.x)} cy={py(dot.v.number())} r={3} />
      ))}
      <text x={8} y={20}>USD</text>
      <text x={8} y={34}>{short(vmax)}</text>
      <text x={8} y={172}>{short(vmin)}</text>
      <text x={50} y={200}>{d.number().toFixed(4)}</text>
      <text x={590} y={200} textAnchor="end">
        {u.number().toFixed(4)} {name}
      </text>
    </svg>
  );
});

/** Two assets' payoff (or net P&L) over seven points of each grid. */
export const PayoffHeatmap = memo(function PayoffHeatmap({
  structure,
  assets,
  net,
}: {
  structure: Structure;
  assets: readonly TakeAssetView[];
  net?: NetBasis;
}) {
  const table = useMemo(() => {
    try {
      const [first, second] = structure.assets.map((context) => context.asset);
      const columns = sevenPoints(scenarioGrid(structure, first));
      const rows = sevenPoints(scenarioGrid(structure, second));
      const cells = rows.map((y) =>
        columns.map((x) => {
          const gross = structurePayoff(structure, new Map([[first, x], [second, y]]));
          return net ? netOf(gross, net.premium, net.side) : gross;
        }),
      );
      const largest = Math.max(1, ...cells.flat().map((value) => Math.abs(value.number())));
      return { first, second, columns, rows, cells, largest };
    } catch {
      return undefined;
    }
  }, [structure, net]);
  if (!table) return null;
  const { first, second, columns, rows, cells, largest } = table;
  const firstTick = tickOf(assets, first);
  const secondTick = tickOf(assets, second);
  return (
    <table className="payoff-heatmap">
      <caption>{net ? "Net P&L" : "Gross payoff"} heatmap · USD</caption>
      <thead>
        <tr>
          <th scope="col">
            {shortName(second)} / {shortName(first)}
          </th>
          {columns.map((x, index) => (
            <th key={index} scope="col">
              {formatOnTick(x.text(18), firstTick)}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rows.map((y, rowIndex) => (
          <tr key={rowIndex}>
            <th scope="row">{formatOnTick(y.text(18), secondTick)}</th>
            {cells[rowIndex].map((value, index) => {
              const percent = (0.03 + (Math.abs(value.number()) / largest) * 0.2) * 100;
              const colour = net ? `var(--${toneOf(value) === "up" ? "up" : toneOf(value) === "down" ? "down" : "muted"}, currentColor)` : "var(--surface-2, #eef0f3)";
              return (
                <td key={index} style={{ background: `color-mix(in srgb, ${colour} ${percent.toFixed(1)}%, transparent)` }}>
                  {formatUsdText(value.text(6))}
                </td>
              );
            })}
          </tr>
        ))}
      </tbody>
    </table>
  );
});
