// The sheets screen's 3-D surface: the drawing module, fetched on first use, behind the chart's
// module interface. The chart speaks in offset fractions; the drawing module in percent.
import type { SurfaceInput as DrawingInput } from "../../drawing/surfaceModel";
import type { SurfaceInput, SurfaceLoader, SurfaceModule } from "./SurfaceChart";

export function drawingInput(input: SurfaceInput): DrawingInput {
  return {
    horizons: input.horizons.map((seconds, index) => ({ seconds, label: input.labels[index] ?? String(seconds) })),
    spot: Number.isFinite(input.spot) ? input.spot : null,
    offsetRange: { min: input.offsetRange[0] * 100, max: input.offsetRange[1] * 100 },
    points: input.points.map((point) => ({
      id: point.id,
      offset: point.offset * 100,
      horizon: point.horizon,
      probability: point.probability,
      selected: point.selected,
    })),
  };
}

export const SURFACE_LOADER: SurfaceLoader = async (): Promise<SurfaceModule> => {
  const { mountSurface } = await import("../../drawing/surfaceRenderer");
  return {
    mount(canvas, input, events) {
      const handle = mountSurface(canvas, events.pick, events.failed);
      if (!handle) throw new Error("no WebGL context for the surface");
      handle.update(drawingInput(input));
      return {
        update: (next) => handle.update(drawingInput(next)),
        rotate: (angle) => handle.orbit(angle),
        zoom: (factor) => handle.zoom(factor),
        reset: () => handle.reset(),
        dispose: () => handle.destroy(),
      };
    },
  };
};
