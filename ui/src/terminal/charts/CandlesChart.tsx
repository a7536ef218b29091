// Candles and fills of the selected asset: observed one-minute candles, the close line before
// them, a marker per fill on its bar, and a dashed line per open position's strike.
import { memo, useMemo } from "react";
import { formatOnTick, formatUsdText } from "../../format/money";
import { useSettings } from "../../settings/SettingsProvider";
import type { Horizon } from "../../model/fairValue";
import type { CandleInput, ModelFill, OpenPosition, Selection } from "../model";
import { ChartCard, useThrottledInput } from "./ChartCard";
import { tooltipTime } from "./chartPlan";
import { candlesPlan, historyChip, strikeSelected } from "./series";
import { PlannedChart } from "./PlannedChart";

export const FILLS_CAPTION = "Fills; fills outside observed intervals remain listed here";

interface CandleChartInput {
  candles: CandleInput;
  fills: readonly ModelFill[];
  positions: readonly OpenPosition[];
  selection: Selection;
}

export const CandlesChart = memo(function CandlesChart({
  title,
  input: given,
  active,
  onSelect,
}: {
  title: string;
  input: CandleChartInput;
  active: boolean;
  onSelect(selection: Partial<Selection> & { asset?: string }): void;
}) {
  const zone = useSettings().settings.timeZone;
  const input = useThrottledInput(given, active);
  const built = useMemo(
    () => candlesPlan(input.candles, input.fills, input.positions, input.selection, zone),
    [input, zone],
  );
  const { candles, fills, positions } = input;
  const tick = candles.tick;
  const chip = historyChip(candles, zone);
  const mine = fills.filter((fill) => fill.asset === candles.asset && fill.quantity > 0);
  const selectFill = (fill: ModelFill) =>
    onSelect({ asset: fill.asset, horizon: (fill.horizon ?? null) as Horizon | null, strike: fill.strike ?? null });
  const strikes = positions.filter((position) => position.fill.asset === candles.asset && position.fill.strike !== undefined);
  const table = () => (
    <>
      {candles.candles.length > 0 ? (
        <table>
          <caption>Observed OHLC</caption>
          <thead>
            <tr>
              <th>Time</th>
              <th>Open</th>
              <th>High</th>
              <th>Low</th>
              <th>Close</th>
              <th>Source</th>
            </tr>
          </thead>
          <tbody>
            {candles.candles.map((candle) => (
              <tr key={candle.time}>
                <td>{tooltipTime(candle.time, zone)}</td>
                <td>{formatOnTick(candle.open, tick)}</td>
                <td>{formatOnTick(candle.high, tick)}</td>
                <td>{formatOnTick(candle.low, tick)}</td>
                <td>{formatOnTick(candle.close, tick)}</td>
                <td>{candle.source}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      {candles.closes.length > 0 ? (
        <table>
          <caption>Close-only rows</caption>
          <thead>
            <tr>
              <th>Time</th>
              <th>Close</th>
              <th>Source</th>
            </tr>
          </thead>
          <tbody>
            {candles.closes.map((point) => (
              <tr key={point.time}>
                <td>{tooltipTime(point.time, zone)}</td>
                <td>{formatOnTick(point.close, tick)}</td>
                <td>Observed close</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      <table>
        <caption>{FILLS_CAPTION}</caption>
        <thead>
          <tr>
            <th>Time</th>
            <th>Side</th>
            <th>Size</th>
            <th>Strike</th>
            <th>Option price</th>
          </tr>
        </thead>
        <tbody>
          {mine.map((fill) => (
            <tr key={fill.key} data-placed={built.placed.includes(fill) || undefined}>
              <td>{fill.filledAtMs === undefined ? "Time unavailable" : tooltipTime(fill.filledAtMs, zone)}</td>
              <td>{fill.side === "long" ? "Buy" : "Sell"}</td>
              <td>{fill.quantity}</td>
              <td>
                {fill.strike ? (
                  <button type="button" onClick={() => selectFill(fill)}>
                    {formatOnTick(fill.strike, tick)}
                  </button>
                ) : (
                  "Terms unavailable"
                )}
              </td>
              <td>{formatUsdText(fill.price)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <table>
        <caption>Active strike lines</caption>
        <thead>
          <tr>
            <th>Horizon</th>
            <th>Strike</th>
            <th>Source</th>
          </tr>
        </thead>
        <tbody>
          {strikes.map((position) => (
            <tr key={position.key}>
              <td>{position.fill.horizon ?? position.riskHorizon ?? "Other"}</td>
              <td>{formatOnTick(position.fill.strike as string, tick)}</td>
              <td>Open position</td>
            </tr>
          ))}
        </tbody>
      </table>
    </>
  );
  const legend = (
    <>
      <span className="legend-up">Buy / up</span>
      <span className="legend-down">Sell / down</span>
      <span className="legend-selected">Active strikes</span>
    </>
  );
  const empty = candles.candles.length === 0 && candles.closes.length === 0;
  const selectedLine = strikes.find((position) => strikeSelected(position, input.selection));
  const lineSeries = built.plan.series.find((series) => (series.priceLines ?? []).length > 0);
  const tag =
    selectedLine && lineSeries
      ? {
          seriesId: lineSeries.id,
          price: Number(selectedLine.fill.strike),
          text: `${input.selection.horizon ?? "Strike"} · ${formatOnTick(selectedLine.fill.strike as string, tick)}`,
        }
      : undefined;
  return (
    <ChartCard
      title={title}
      summary={candles.availability ?? "No observed price history available."}
      legend={legend}
      table={table}
      footnote
    >
      {chip ? (
        <span className="make-chip make-chip-neutral" title={chip.tooltip}>
          {chip.text}
        </span>
      ) : null}
      {empty ? (
        <p className="chart-empty">No observed price history available.</p>
      ) : (
        <PlannedChart
          plan={built.plan}
          active={active}
          label={title}
          tag={tag}
          onClick={(click) => {
            const fill = mine.find((entry) => `fill-${entry.key}` === click.objectId);
            if (fill) selectFill(fill);
          }}
        />
      )}
    </ChartCard>
  );
});
