// The P&L panel: realised results from authenticated settlements and the estimated open P&L of
// this session, for today (UTC) or all time, with the chart and the data behind it.
import { memo, useMemo, useState } from "react";
import { useSettings } from "../settings/SettingsProvider";
import { DataDisclosure, useShownInput } from "./charts/ChartCard";
import { tooltipTime } from "./charts/chartPlan";
import { pnlPlan } from "./charts/series";
import { PlannedChart } from "./charts/PlannedChart";
import type { PnlInput } from "./model";
import type { PnlSample } from "./observer";
import { formatAmount, formatMicros, openSeries, PNL_RANGE_LABEL, realisedSeries, signClass, type PnlRange } from "./pnl";
import { SheetHelp } from "./SheetHelp";

export const PNL_HELP =
  "Standard-digital Sheets only; custom structures are excluded. Realised results use authenticated settlements net of entry fees, assigned at settlement. Today starts at 00:00 UTC. Est. open marks use live exchange prices and the same RV/human-floor fair-value kernel. Unrealised history contains observations from this session only. No historic marks are inferred.";
export const OPEN_TOOLTIP = "Open-position mark to market, net of entry fees";
export const NO_OBSERVATIONS = "No PnL observations yet.";
export const TABLE_ROWS = 200;

export interface PnlRow {
  time: number;
  series: "Realised" | "Est. open";
  usd: string;
}

/** The newest 200 observations of both series, newest first. */
export function pnlRows(realised: readonly { time: number; micros: bigint }[], open: readonly PnlSample[]): PnlRow[] {
  const rows: PnlRow[] = [
    ...realised.map((point): PnlRow => ({ time: point.time, series: "Realised", usd: formatMicros(point.micros) })),
    ...open.map((sample): PnlRow => ({ time: sample.time, series: "Est. open", usd: formatAmount(sample.value) })),
  ];
  return rows.sort((a, b) => b.time - a.time).slice(0, TABLE_ROWS);
}

export const PnlPanel = memo(function PnlPanel({
  pnl,
  samples,
  serverTimeMs,
  error,
  active = true,
  height = 180,
}: {
  pnl: PnlInput;
  samples: readonly PnlSample[];
  serverTimeMs: number | undefined;
  /** The P&L read's failure sentence. */
  error: string | null;
  active?: boolean;
  height?: number;
}) {
  const zone = useSettings().settings.timeZone;
  const [range, setRange] = useState<PnlRange>("today");
  const realised = useMemo(() => realisedSeries(pnl.view, serverTimeMs, range), [pnl.view, serverTimeMs, range]);
  const open = useMemo(() => openSeries(samples, serverTimeMs, range), [samples, serverTimeMs, range]);
  const realisedReason = pnl.reason ?? (realised.ok ? undefined : realised.reason);
  const points = realised.ok ? realised.points : [];
  const { input: chartInput, ref: panel } = useShownInput(useMemo(() => ({ points, open }), [points, open]), active);
  const plan = useMemo(() => pnlPlan(chartInput.points, chartInput.open, height, zone), [chartInput, height, zone]);
  const hasChart = points.length > 0 || open.length > 0;
  return (
    <section ref={panel} className="terminal-panel pnl-panel" aria-label="Sheets PnL">
      <h3>
        <SheetHelp label="P&L" active={active}>
          {PNL_HELP}
        </SheetHelp>
      </h3>
      <div className="pnl-ranges" role="group" aria-label="PnL range">
        {(["today", "all"] as const).map((choice) => (
          <button key={choice} type="button" aria-pressed={range === choice} onClick={() => setRange(choice)}>
            {PNL_RANGE_LABEL[choice]}
          </button>
        ))}
      </div>
      <dl className="pnl-totals">
        <div>
          <dt>Realised</dt>
          <dd className={signClass(realised.ok ? realised.total : undefined)}>{formatMicros(realised.ok ? realised.total : undefined)}</dd>
        </div>
        <div title={pnl.openReason ?? OPEN_TOOLTIP}>
          <dt>Est. open</dt>
          <dd className={signClass(pnl.openValue)}>{formatAmount(pnl.openValue)}</dd>
        </div>
      </dl>
      {error ? <p className="notice error">{error}</p> : null}
      {hasChart ? (
        <>
          <PlannedChart plan={plan} active={active} label="PnL chart" height={height} />
          {realisedReason ? <p className="hint">{realisedReason}</p> : null}
        </>
      ) : (
        <p className="chart-empty">{realisedReason ?? pnl.openReason ?? NO_OBSERVATIONS}</p>
      )}
      <DataDisclosure
        summary="View PnL data"
        note={
          <p>
            {realised.ok ? realised.settlements : 0} settlements · {range === "today" ? "UTC day" : "All-time"}
            {realised.ok && realised.reduced ? " · chart sampled at actual observations" : ""}. Est. open history begins this session.
          </p>
        }
      >
        {() => (
          <table>
            <caption>Latest 200 cumulative realised and estimated open observations, USD</caption>
            <thead>
              <tr>
                <th>Time</th>
                <th>Series</th>
                <th>USD</th>
              </tr>
            </thead>
            <tbody>
              {pnlRows(points, open).map((row) => (
                <tr key={`${row.series}-${row.time}`}>
                  <td>{tooltipTime(row.time, zone)}</td>
                  <td>{row.series}</td>
                  <td>{row.usd}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </DataDisclosure>
    </section>
  );
});
