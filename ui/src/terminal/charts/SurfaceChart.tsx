// The probability surface of the selected asset: the live curve points across strike offset and
// horizon, drawn by the 3-D module when it loads and mounts, else as a 2-D heat map of buttons.
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { formatOnTick } from "../../format/money";
import { HORIZON_SECONDS, HORIZONS, type Horizon } from "../../model/fairValue";
import type { CurveSeries, Selection } from "../model";
import { ChartCard, useShownInput } from "./ChartCard";
import { probabilityText } from "./CurveCharts";

export const WEBGL_UNAVAILABLE = "WebGL unavailable. Showing the 2D probability heatmap.";
export const SURFACE_NOTES = [
  "X: strike offset from spot (%). Y: fair probability (0–100%). Z: maturity horizon.",
  "Drag to rotate; wheel to zoom. Teal plane marks current spot.",
];

export interface SurfacePoint {
  id: string;
  /** Offset from spot as a fraction (0.01 is 1%). */
  offset: number;
  horizon: number;
  probability: number;
  selected: boolean;
  strike: string;
  horizonName: Horizon;
  offer: number | undefined;
}

export interface SurfaceInput {
  horizons: number[];
  labels: string[];
  spot: number;
  offsetRange: [number, number];
  points: SurfacePoint[];
}

/** What the 3-D module offers once mounted on a canvas. */
export interface SurfaceView {
  update(input: SurfaceInput): void;
  rotate(quarterTurns: number): void;
  zoom(factor: number): void;
  reset(): void;
  dispose(): void;
}

export interface SurfaceModule {
  mount(canvas: HTMLCanvasElement, input: SurfaceInput, events: { pick(id: string): void; failed(): void }): SurfaceView;
}

export type SurfaceLoader = () => Promise<SurfaceModule>;

const loaded = new WeakMap<SurfaceLoader, Promise<SurfaceModule>>();

/** The module is loaded once per page for each loader. */
export function loadOnce(loader: SurfaceLoader): Promise<SurfaceModule> {
  let promise = loaded.get(loader);
  if (!promise) {
    promise = loader();
    loaded.set(loader, promise);
  }
  return promise;
}

export function surfaceInput(curves: readonly CurveSeries[], selection: Selection, spot: number): SurfaceInput {
  const points: SurfacePoint[] = [];
  for (const series of curves) {
    if (series.kind !== "live") continue;
    for (const point of series.points) {
      const p = point.fairProbability;
      if (p === undefined || !(p >= 0 && p <= 1) || !Number.isFinite(point.offsetPercent)) continue;
      points.push({
        id: `${series.horizon}:${point.strike}`,
        offset: point.offsetPercent / 100,
        horizon: HORIZON_SECONDS[HORIZONS.indexOf(series.horizon)],
        probability: p,
        selected: false,
        strike: point.strike,
        horizonName: series.horizon,
        offer: point.offer,
      });
    }
  }
  if (selection.horizon !== null) {
    const ofHorizon = points.filter((point) => point.horizonName === selection.horizon);
    const chosen =
      selection.strike !== null
        ? ofHorizon.find((point) => point.strike === selection.strike)
        : ofHorizon.reduce<SurfacePoint | undefined>((best, point) => (!best || Math.abs(point.offset) < Math.abs(best.offset) ? point : best), undefined);
    if (chosen) chosen.selected = true;
  }
  const horizons = [...new Set(points.map((point) => point.horizon))].sort((a, b) => a - b);
  const offsets = points.map((point) => point.offset);
  return {
    horizons,
    labels: horizons.map((seconds) => HORIZONS[HORIZON_SECONDS.indexOf(seconds)]),
    spot,
    offsetRange: [Math.min(-0.01, ...offsets), Math.max(0.01, ...offsets)],
    points,
  };
}

/** The offset in percent with two decimals, "−" for a negative one. */
export const offsetText = (offset: number) => `${(offset * 100).toFixed(2).replace("-", "−")}%`;

const CAMERA = [
  { label: "Rotate left", glyph: "↶", act: (view: SurfaceView) => view.rotate(-0.25) },
  { label: "Rotate right", glyph: "↷", act: (view: SurfaceView) => view.rotate(0.25) },
  { label: "Zoom in", glyph: "+", act: (view: SurfaceView) => view.zoom(0.8) },
  { label: "Zoom out", glyph: "−", act: (view: SurfaceView) => view.zoom(1.25) },
  { label: "Reset view", glyph: "⊙", act: (view: SurfaceView) => view.reset() },
] as const;

function HeatMap({ input, onPick }: { input: SurfaceInput; onPick(point: SurfacePoint): void }) {
  const sorted = [...input.points].sort((a, b) => a.horizon - b.horizon || a.offset - b.offset);
  const columns = new Set(sorted.map((point) => point.offset)).size;
  return (
    <div className="surface-heatmap" style={{ display: "grid", gridTemplateColumns: `repeat(${Math.max(1, columns)}, minmax(62px, 1fr))` }}>
      {sorted.map((point) => (
        <button
          key={point.id}
          type="button"
          aria-pressed={point.selected}
          style={{ background: `rgba(94, 200, 199, ${(0.1 + 0.8 * point.probability).toFixed(3)})` }}
          onClick={() => onPick(point)}
        >
          <span>{point.horizonName}</span> <span>{offsetText(point.offset)}</span> <span>{probabilityText(point.probability)}</span>
        </button>
      ))}
    </div>
  );
}

export const SurfaceChart = memo(function SurfaceChart({
  title,
  curves: given,
  selection,
  spot,
  quoteCurrency,
  tick,
  size,
  reason,
  active,
  loader,
  onSelect,
}: {
  title: string;
  curves: readonly CurveSeries[];
  selection: Selection;
  spot: string | undefined;
  quoteCurrency: string | null;
  tick: string | null;
  size: number | null;
  reason: string | undefined;
  active: boolean;
  /** The 3-D module; without one the heat map is drawn. */
  loader?: SurfaceLoader;
  onSelect(selection: Partial<Selection>): void;
}) {
  const { input: curves, ref: card } = useShownInput(given, active);
  const input = useMemo(() => surfaceInput(curves, selection, Number(spot)), [curves, selection, spot]);
  const canvas = useRef<HTMLCanvasElement>(null);
  const view = useRef<SurfaceView | undefined>(undefined);
  const [running, setRunning] = useState(false);
  const [fallback, setFallback] = useState(!loader);
  const latest = useRef({ input, onSelect });
  latest.current = { input, onSelect };
  const hasPoints = input.points.length > 0;

  useEffect(() => {
    if (!active || !hasPoints || fallback || !loader) return;
    let alive = true;
    const fail = () => {
      view.current?.dispose();
      view.current = undefined;
      if (alive) {
        setRunning(false);
        setFallback(true);
      }
    };
    loadOnce(loader).then(
      (module) => {
        if (!alive || !canvas.current) return;
        try {
          view.current = module.mount(canvas.current, latest.current.input, {
            pick: (id) => {
              const point = latest.current.input.points.find((entry) => entry.id === id);
              if (point) latest.current.onSelect({ horizon: point.horizonName, strike: point.strike });
            },
            failed: fail,
          });
          setRunning(true);
        } catch {
          fail();
        }
      },
      fail,
    );
    return () => {
      alive = false;
      view.current?.dispose();
      view.current = undefined;
      setRunning(false);
    };
  }, [active, hasPoints, fallback, loader]);

  // New data reaches the drawing as the page commits, so both change in the same frame.
  useLayoutEffect(() => {
    try {
      view.current?.update(input);
    } catch {
      view.current?.dispose();
      view.current = undefined;
      setRunning(false);
      setFallback(true);
    }
  }, [input]);

  const pick = (point: SurfacePoint) => onSelect({ horizon: point.horizonName, strike: point.strike });
  const summary =
    reason ??
    `${input.points.length} estimated samples across strike offset and horizon. Spot ${spot ? formatOnTick(spot, tick) : "unavailable"} ${quoteCurrency ?? ""}`.trim();
  const table = () => (
    <table>
      <caption>Estimated sheet samples; select a row to select its cell</caption>
      <thead>
        <tr>
          <th>Horizon</th>
          <th>Strike</th>
          <th>Offset</th>
          <th>Probability</th>
          <th>Offer</th>
          <th>Size</th>
        </tr>
      </thead>
      <tbody>
        {input.points.map((point) => (
          <tr key={point.id} aria-selected={point.selected}>
            <td>
              <button type="button" onClick={() => pick(point)}>
                {point.horizonName}
              </button>
            </td>
            <td>{formatOnTick(point.strike, tick)}</td>
            <td>{offsetText(point.offset)}</td>
            <td>{probabilityText(point.probability)}</td>
            <td>{probabilityText(point.offer)}</td>
            <td>{size ?? "Unavailable"}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
  return (
    <ChartCard ref={card} title={title} summary={summary} notes={SURFACE_NOTES} legend={<span className="legend-selected">Sheet samples</span>} table={table} estimated attribution={false}>
      {!hasPoints ? (
        <p className="chart-empty">{reason ?? "No probability samples available."}</p>
      ) : (
        <>
          <div className="surface-camera" role="toolbar" aria-label="Surface camera">
            {CAMERA.map((button) => (
              <button
                key={button.label}
                type="button"
                aria-label={button.label}
                title={button.label}
                disabled={!running}
                onClick={() => view.current && button.act(view.current)}
              >
                {button.glyph}
              </button>
            ))}
          </div>
          {fallback ? (
            <>
              <p className="hint" role="status">
                {WEBGL_UNAVAILABLE}
              </p>
              <HeatMap input={input} onPick={pick} />
            </>
          ) : (
            // The stage holds the canvas and the labels the 3-D module lays over it.
            <div className="surface-stage">
              <canvas ref={canvas} className="surface-canvas" aria-label={title} />
            </div>
          )}
        </>
      )}
    </ChartCard>
  );
});
