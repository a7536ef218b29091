// The exposure history: the selected asset's estimated dollar delta and Vega01 this session.
import { memo, useMemo } from "react";
import { useSettings } from "../../settings/SettingsProvider";
import type { ExposureSample } from "../observer";
import { ChartCard, useShownInput } from "./ChartCard";
import { tooltipTime } from "./chartPlan";
import { exposurePlan } from "./series";
import { PlannedChart } from "./PlannedChart";

export const EXPOSURE_SUMMARY = "Observed this session; history begins when this terminal opened.";

export function exposureNotes(zone: "utc" | "local"): string[] {
  return [
    `X: ${zone === "utc" ? "UTC" : "local"} time. Right scale: delta (USD). Left scale: vega (USD per volatility point).`,
    "Solid lavender: delta. Dashed amber: vega. Both are estimates from supplied session observations.",
    "Compact panels hide the vega scale and time ticks; very short plots hide both numeric scales. Full units, timestamps and values remain in chart data.",
  ];
}

export const ExposureChart = memo(function ExposureChart({
  samples: given,
  reason,
  active,
  height = 180,
}: {
  samples: readonly ExposureSample[];
  reason?: string;
  active: boolean;
  height?: number;
}) {
  const zone = useSettings().settings.timeZone;
  const { input: samples, ref: card } = useShownInput(given, active);
  const plan = useMemo(() => exposurePlan(samples, height, zone), [samples, height, zone]);
  const table = () => (
    <table>
      <caption>Estimated exposure observations</caption>
      <thead>
        <tr>
          <th>Time</th>
          <th>Delta (USD)</th>
          <th>Vega01 (USD)</th>
        </tr>
      </thead>
      <tbody>
        {[...samples].reverse().map((sample) => (
          <tr key={sample.time}>
            <td>{tooltipTime(sample.time, zone)}</td>
            <td>{sample.dollarDelta.toFixed(2)}</td>
            <td>{sample.vega01.toFixed(2)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
  return (
    <ChartCard ref={card} title="Exposure history" summary={reason ?? EXPOSURE_SUMMARY} notes={exposureNotes(zone)} table={table} estimated>
      {samples.length === 0 ? (
        <p className="chart-empty">No exposure observations yet.</p>
      ) : (
        <PlannedChart plan={plan} active={active} label="Exposure history" height={height} />
      )}
    </ChartCard>
  );
});
