// The portfolio panel: the selected asset's estimated dollar delta and Vega01 with their saved
// limits, bars per current remaining horizon, and the totals over all assets.
import { memo } from "react";
import { shortName } from "../format/assets";
import { HORIZONS } from "../model/fairValue";
import type { HorizonSums, Portfolio, PortfolioAsset } from "./model";
import { formatAmount, signClass } from "./pnl";
import { SheetHelp } from "./SheetHelp";

export const PORTFOLIO_HELP =
  "Estimated standard-digital position exposure only; custom structures are excluded. Dollar delta is sensitivity to the live exchange mark. Volatility sensitivity (Vega01) is USD per one annual volatility percentage point (40% to 41%), using RV 1h or a saved human floor. Bars group current remaining horizons; Green and red bars preserve positive and negative contributions; white markers show the asset net. Saved limits are locally monitored, not atomic exchange limits.";
export const VEGA01_HELP =
  "Volatility sensitivity (Vega01) estimates the USD change for a 1 percentage-point increase in annual volatility (for example, 40% to 41%). Limits use the absolute value of net sensitivity.";

/** "12.5% of saved limit" for a positive limit, else nothing. */
export function limitUse(value: number | undefined, limit: number | null | undefined, suffix = "% of saved limit"): string | undefined {
  if (value === undefined || typeof limit !== "number" || !(limit > 0)) return undefined;
  return `${((Math.abs(value) / limit) * 100).toFixed(1)}${suffix}`;
}

/** Bar geometry in percent of the track: the scale is shared by every horizon of the block. */
export function barScale(net: number | undefined, limit: number | null | undefined, sums: readonly HorizonSums[]): number {
  return Math.max(
    1e-9,
    Math.abs(net ?? 0),
    Math.abs(typeof limit === "number" ? limit : 0),
    ...sums.flatMap((sum) => [Math.abs(sum.positive), Math.abs(sum.negative)]),
  );
}

/** A value's length in percent of the whole track: the largest reaches 48% of the half-width. */
const toPercent = (value: number, scale: number) => (value / scale) * 24;

function Bars({
  title,
  sums,
  net,
  limit,
  decimals,
}: {
  title: string;
  sums: Record<string, HorizonSums>;
  net: number | undefined;
  limit: number | null | undefined;
  decimals: number;
}) {
  const scale = barScale(net, limit, Object.values(sums));
  return (
    <div className="portfolio-bars" role="group" aria-label={title}>
      <h4>{title}</h4>
      {HORIZONS.map((horizon) => {
        const sum = sums[horizon];
        return (
          <div key={horizon} className="portfolio-bar-row">
            <span className="portfolio-bar-horizon">{horizon}</span>
            <span className="portfolio-bar-track">
              <span className="bar-positive" style={{ left: "50%", width: `${toPercent(sum.positive, scale)}%` }} />
              <span
                className="bar-negative"
                style={{ left: `${50 + toPercent(sum.negative, scale)}%`, width: `${toPercent(-sum.negative, scale)}%` }}
              />
              {net !== undefined ? <span className="bar-net" style={{ left: `${50 + toPercent(net, scale)}%` }} /> : null}
              {typeof limit === "number" && limit > 0 ? (
                <>
                  <span className="bar-limit" style={{ left: `${50 + toPercent(limit, scale)}%` }} />
                  <span className="bar-limit" style={{ left: `${50 - toPercent(limit, scale)}%` }} />
                </>
              ) : null}
            </span>
            <span className={`portfolio-bar-value ${signClass(sum.net)}`}>{formatAmount(sum.net, decimals)}</span>
          </div>
        );
      })}
    </div>
  );
}

function monitoring(entry: PortfolioAsset | undefined): string {
  if (!entry?.limits) return "No saved risk limits";
  return entry.monitorAvailable ? "Monitored by this app (best effort)" : "Saved limits · monitoring unavailable";
}

export const PortfolioPanel = memo(function PortfolioPanel({
  portfolio,
  asset,
  active = true,
}: {
  portfolio: Portfolio;
  asset: string;
  active?: boolean;
}) {
  const entry = portfolio.assets[asset];
  const basisLabel = entry?.basis === "riskCurve" ? "RV / floor" : "RV 1h";
  const basisTip = entry?.basisByHorizon.map((item) => `${item.horizon}: ${item.source}`).join(", ");
  const deltaUse = limitUse(entry?.dollarDelta, entry?.limits?.deltaUsd);
  const vegaUse = limitUse(entry?.vega01, entry?.limits?.vega01Usd);
  const totalUse = limitUse(portfolio.netVega01, portfolio.totalVega01Limit, "% of total saved limit");
  return (
    <section className="terminal-panel portfolio-panel" aria-label="Sheet exposure estimates">
      <h3>
        <SheetHelp label="Portfolio" active={active}>
          {PORTFOLIO_HELP}
        </SheetHelp>
      </h3>
      <p className="portfolio-basis" title={basisTip || undefined}>
        {asset ? shortName(asset) : "All assets"} · {basisLabel}
      </p>
      <dl className="portfolio-figures">
        <div>
          <dt>Net dollar delta est.</dt>
          <dd className={signClass(entry?.dollarDelta)}>{formatAmount(entry?.dollarDelta)}</dd>
          {deltaUse ? <dd className="hint">{deltaUse}</dd> : null}
        </div>
        <div>
          <dt>
            <SheetHelp label="Net Vega01" active={active}>
              {VEGA01_HELP}
            </SheetHelp>{" "}
            est.
          </dt>
          <dd className={signClass(entry?.vega01)}>{formatAmount(entry?.vega01, 4)}</dd>
          {vegaUse ? <dd className="hint">{vegaUse}</dd> : null}
        </div>
      </dl>
      {entry?.deltaByHorizon && entry.vegaByHorizon ? (
        <>
          <Bars title="Delta by horizon" sums={entry.deltaByHorizon} net={entry.dollarDelta} limit={entry.limits?.deltaUsd} decimals={2} />
          <Bars title="Vega01 by horizon" sums={entry.vegaByHorizon} net={entry.vega01} limit={entry.limits?.vega01Usd} decimals={4} />
        </>
      ) : null}
      <dl className="portfolio-totals">
        <div>
          <dt>Gross delta · all assets</dt>
          <dd>{formatAmount(portfolio.grossDollarDelta)}</dd>
        </div>
        <div>
          <dt>Net Vega01 · all assets</dt>
          <dd className={signClass(portfolio.netVega01)}>{formatAmount(portfolio.netVega01, 4)}</dd>
          {totalUse ? <dd className="hint">{totalUse}</dd> : null}
        </div>
      </dl>
      {entry && !entry.complete && entry.withoutEstimate === 0 && entry.reason ? <p className="hint">{entry.reason}</p> : null}
      {portfolio.withoutEstimate > 0 ? (
        <p className="hint">
          {portfolio.withoutEstimate} positions need estimate inputs.
        </p>
      ) : null}
      <p className="hint">{monitoring(entry)}</p>
    </section>
  );
});
