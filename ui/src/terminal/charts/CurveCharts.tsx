// The volatility term structure and the offer curves of the selected asset, switched in one panel.
import { memo, useMemo, useState } from "react";
import { formatOnTick } from "../../format/money";
import { HORIZONS, type Horizon } from "../../model/fairValue";
import type { CurveSeries, Selection } from "../model";
import { ChartCard, useThrottledInput } from "./ChartCard";
import { percent } from "./chartPlan";
import { curveClick, curveOffsets, curveVolatility, offerCurvesPlan, offerHorizon, offsetLabel, termStructurePlan, type TermInput } from "./series";
import { PlannedChart } from "./PlannedChart";

export const TERM_SUMMARY =
  "Your sheet sets expected price movement at six time horizons. Volatility is annualized so the numbers share one scale; 60% here does not mean a 60% move in one minute. Between nodes, we interpolate total variance (volatility squared × time), then convert back to annualized volatility. Horizon intervals are evenly spaced to keep all six readable. RV 1h is the exchange’s recent realized volatility, shown as a flat reference. Human floor is your saved minimum risk curve, not an edit to your sheet. This chart changes no prices or settings.";
export const TERM_NOTES = [
  "Y: annualized volatility (%). X: 1m, 5m, 15m, 1h, 4h, 1d; equal-width horizon intervals.",
  "White: sheet nodes and interpolated curve. Dotted amber: exchange RV 1h. Dashed lavender: saved human floor. Unavailable references are omitted.",
];
export const OFFER_NOTES = [
  "X: strike offset from spot (%). Y: probability / offer (%).",
  "Solid white: candidate/current sheet; dashed lavender: comparison sheet; dotted amber: RV 1h.",
];
export const OFFER_SUMMARY = "Sheet offers include edge. RV is a fair-probability reference. Select a curve point to inspect its cell.";

/** A probability or offer as a percentage with one decimal; "Unavailable" outside [0, 1]. */
export function probabilityText(value: number | undefined): string {
  return value !== undefined && Number.isFinite(value) && value >= 0 && value <= 1 ? percent(value) : "Unavailable";
}

const volText = (value: number | null | undefined) => (typeof value === "number" && Number.isFinite(value) ? `${(value * 100).toFixed(2)}%` : "Unavailable");

export interface TermProps extends TermInput {
  title: string;
  sheetLabel: string;
  floorKnown: boolean;
  active: boolean;
  onHorizon(horizon: Horizon): void;
  height?: number;
}

export const TermStructureChart = memo(function TermStructureChart(props: TermProps) {
  const height = props.height ?? 240;
  // The model is rebuilt every tick: the same values keep the same input.
  const key = JSON.stringify([props.sheet, props.floor, props.rv]);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const fresh = useMemo<TermInput>(() => ({ sheet: props.sheet, floor: props.floor, rv: props.rv }), [key]);
  const input = useThrottledInput<TermInput>(fresh, props.active);
  const plan = useMemo(() => termStructurePlan(input, height), [input, height]);
  const hasSheet = curveVolatility(props.sheet, 60) !== undefined;
  const hasRv = typeof props.rv === "number" && props.rv > 0;
  const hasFloor = curveVolatility(props.floor, 60) !== undefined;
  const empty = !hasSheet && !hasRv && !hasFloor;
  const legend = (
    <>
      <span className="legend-live">{hasSheet ? props.sheetLabel : "Sheet unavailable"}</span>
      <span className="legend-model">{hasRv ? "RV 1h" : "RV unavailable"}</span>
      <span className="legend-previous">{hasFloor ? "Human floor" : props.floorKnown ? "Floor unavailable" : "Floor not set"}</span>
    </>
  );
  const table = () => (
    <table>
      <caption>Six horizon nodes · annualized volatility (%)</caption>
      <thead>
        <tr>
          <th>Horizon</th>
          <th>{props.sheetLabel}</th>
          <th>RV 1h</th>
          <th>Human floor</th>
        </tr>
      </thead>
      <tbody>
        {HORIZONS.map((horizon, i) => (
          <tr key={horizon}>
            <td>{horizon}</td>
            <td>{volText(props.sheet?.[i])}</td>
            <td>{volText(props.rv)}</td>
            <td>{volText(props.floor?.[i])}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
  return (
    <ChartCard title={props.title} summary={TERM_SUMMARY} notes={TERM_NOTES} legend={legend} table={table}>
      {empty ? (
        <p className="chart-empty">Sheet volatility and reference data are unavailable.</p>
      ) : (
        <div className="term-plot">
          <span className="chart-unit">Annualized vol (%)</span>
          <PlannedChart plan={plan} active={props.active} label={props.title} height={height} />
          <div className="term-horizons">
            {HORIZONS.map((horizon, i) => (
              <button key={horizon} type="button" style={{ left: `${i * 20}%` }} onClick={() => props.onHorizon(horizon)}>
                {horizon}
              </button>
            ))}
          </div>
        </div>
      )}
    </ChartCard>
  );
});

export interface OfferProps {
  title: string;
  curves: readonly CurveSeries[];
  selection: Selection;
  reason: string | undefined;
  tick: string | null;
  active: boolean;
  onSelect(selection: Partial<Selection>): void;
}

export const OfferCurvesChart = memo(function OfferCurvesChart(props: OfferProps) {
  const curves = useThrottledInput(props.curves, props.active);
  const horizon = offerHorizon(curves, props.selection.horizon);
  const plan = useMemo(() => offerCurvesPlan(curves, horizon), [curves, horizon]);
  const shown = curves.filter((curve) => curve.horizon === horizon);
  const offsets = curveOffsets(curves, horizon);
  const table = () => (
    <table>
      <caption>{horizon} estimated curves</caption>
      <thead>
        <tr>
          <th>Basis</th>
          <th>Strike</th>
          <th>Offset</th>
          <th>Fair</th>
          <th>Offer</th>
          <th>Availability</th>
        </tr>
      </thead>
      <tbody>
        {shown.flatMap((curve) =>
          curve.points.map((point) => (
            <tr key={`${curve.kind}-${point.strike}`}>
              <td>{curve.label}</td>
              <td>
                <button type="button" onClick={() => props.onSelect({ horizon, strike: point.strike })}>
                  {formatOnTick(point.strike, props.tick)}
                </button>
              </td>
              <td>{offsetLabel(point.offsetPercent)}</td>
              <td>{probabilityText(point.fairProbability)}</td>
              <td>{probabilityText(point.offer)}</td>
              <td>{point.reason ?? (point.offer === undefined && curve.kind !== "rv" ? "No offer" : "Estimated")}</td>
            </tr>
          )),
        )}
      </tbody>
    </table>
  );
  return (
    <ChartCard title={props.title} summary={props.reason ?? OFFER_SUMMARY} notes={OFFER_NOTES} table={table} estimated>
      <div className="curve-horizons" role="group" aria-label="Curve horizon">
        {HORIZONS.map((h) => (
          <button
            key={h}
            type="button"
            aria-pressed={h === horizon}
            disabled={!curves.some((curve) => curve.horizon === h)}
            onClick={() => props.onSelect({ horizon: h })}
          >
            {h}
          </button>
        ))}
      </div>
      {shown.length === 0 || offsets.length === 0 ? (
        <p className="chart-empty">No curves available for this horizon.</p>
      ) : (
        <PlannedChart
          plan={plan}
          active={props.active}
          label={props.title}
          onClick={(click) => {
            const chosen = curveClick(curves, horizon, click.time, click.seriesId);
            if (chosen) props.onSelect(chosen);
          }}
        />
      )}
    </ChartCard>
  );
});

/** The curves panel: "Vol curve" and "Offer curves" when a term structure exists, else the offers only. */
export function CurvesPanel({ term, offers }: { term: TermProps | undefined; offers: OfferProps }) {
  const [mode, setMode] = useState<"vol" | "offers">("vol");
  if (!term) return <OfferCurvesChart {...offers} />;
  return (
    <div className="curves-panel">
      <div className="curves-switch" role="group" aria-label="Curves">
        <button type="button" aria-pressed={mode === "vol"} onClick={() => setMode("vol")}>
          Vol curve
        </button>
        <button type="button" aria-pressed={mode === "offers"} onClick={() => setMode("offers")}>
          Offer curves
        </button>
      </div>
      {mode === "vol" ? <TermStructureChart {...term} /> : <OfferCurvesChart {...offers} />}
    </div>
  );
}
