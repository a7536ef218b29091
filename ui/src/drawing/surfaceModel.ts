// The probability surface's layout, apart from drawing: where each point, line and label goes,
// which cells of the grid are drawn, the colour ramp, and when the camera frames the data again.

export interface SurfacePoint {
  id: string;
  /** Offset of the strike from spot, in percent. */
  offset: number;
  /** Horizon in seconds; one of the input's horizons. */
  horizon: number;
  probability: number;
  selected: boolean;
}

export interface SurfaceInput {
  /** Sorted horizons in seconds, with their labels. */
  horizons: readonly { seconds: number; label: string }[];
  spot: number | null;
  offsetRange: { min: number; max: number };
  points: readonly SurfacePoint[];
}

export interface PlacedPoint {
  id: string;
  x: number;
  y: number;
  z: number;
  probability: number;
  selected: boolean;
}

export interface AxisLabel {
  text: string;
  anchor: readonly [number, number, number];
}

export interface SurfaceLayout {
  points: PlacedPoint[];
  /** Quads of the grid whose four corners exist, as point indices (two triangles each). */
  quads: (readonly [number, number, number, number])[];
  /** Neighbouring points joined by faint lines, as point indices. */
  lines: (readonly [number, number])[];
  probabilityLabels: AxisLabel[];
  offsetLabels: AxisLabel[];
  horizonLabels: AxisLabel[];
  /** The spot plane's x and label when the offset range contains zero. */
  spot: { x: number; label: string } | undefined;
}

export const SURFACE_WIDTH = 8;
export const SURFACE_HEIGHT = 2.2;
export const SURFACE_DEPTH = 4;

export function sceneX(offset: number, min: number, max: number): number {
  return ((offset - min) / Math.max(1e-5, max - min) - 0.5) * SURFACE_WIDTH;
}

export function sceneY(probability: number): number {
  return probability * SURFACE_HEIGHT;
}

export function sceneZ(index: number, count: number): number {
  return count > 1 ? (index / (count - 1)) * SURFACE_DEPTH - SURFACE_DEPTH / 2 : 0;
}

/** "ATM" for zero, else a sign, two decimals and "%". */
export function offsetLabel(offset: number): string {
  if (offset === 0) return "ATM";
  return `${offset > 0 ? "+" : "−"}${Math.abs(offset).toFixed(2)}%`;
}

const spotFormat = new Intl.NumberFormat("en-US", { maximumFractionDigits: 6 });

export function spotLabel(spot: number | null): string {
  return spot !== null && Number.isFinite(spot) ? `Spot ${spotFormat.format(spot)}` : "Spot unavailable";
}

/** The distinct offsets that carry a label: every ⌈(n − 1)/4⌉-th, the last, and zero. */
export function labelledOffsets(offsets: readonly number[]): number[] {
  const distinct = [...new Set(offsets)].sort((a, b) => a - b);
  if (distinct.length === 0) return [];
  const step = Math.max(1, Math.ceil((distinct.length - 1) / 4));
  const chosen = new Set<number>();
  for (let index = 0; index < distinct.length; index += step) chosen.add(distinct[index]);
  chosen.add(distinct[distinct.length - 1]);
  if (distinct.includes(0)) chosen.add(0);
  return [...chosen].sort((a, b) => a - b);
}

export function layoutSurface(input: SurfaceInput): SurfaceLayout {
  const { min, max } = input.offsetRange;
  const horizonIndex = new Map(input.horizons.map((horizon, index) => [horizon.seconds, index]));
  const count = input.horizons.length;
  const points: PlacedPoint[] = [];
  const at = new Map<string, number>();
  for (const point of input.points) {
    const index = horizonIndex.get(point.horizon);
    if (index === undefined || !Number.isFinite(point.offset) || !Number.isFinite(point.probability)) continue;
    at.set(`${index}:${point.offset}`, points.length);
    points.push({
      id: point.id,
      x: sceneX(point.offset, min, max),
      y: sceneY(point.probability),
      z: sceneZ(index, count),
      probability: point.probability,
      selected: point.selected,
    });
  }
  const offsets = [...new Set(input.points.map((point) => point.offset))].sort((a, b) => a - b);
  const quads: (readonly [number, number, number, number])[] = [];
  const lines: (readonly [number, number])[] = [];
  for (let h = 0; h < count; h += 1) {
    for (let o = 0; o < offsets.length; o += 1) {
      const here = at.get(`${h}:${offsets[o]}`);
      if (here === undefined) continue;
      const right = o + 1 < offsets.length ? at.get(`${h}:${offsets[o + 1]}`) : undefined;
      const deeper = h + 1 < count ? at.get(`${h + 1}:${offsets[o]}`) : undefined;
      if (right !== undefined) lines.push([here, right]);
      if (deeper !== undefined) lines.push([here, deeper]);
      const across = o + 1 < offsets.length && h + 1 < count ? at.get(`${h + 1}:${offsets[o + 1]}`) : undefined;
      if (right !== undefined && deeper !== undefined && across !== undefined) quads.push([here, right, across, deeper]);
    }
  }
  const front = count > 1 ? SURFACE_DEPTH / 2 + 0.35 : 0.35;
  const left = -SURFACE_WIDTH / 2 - 0.35;
  return {
    points,
    quads,
    lines,
    probabilityLabels: [0, 0.25, 0.5, 0.75, 1].map((p) => ({
      text: `${Math.round(p * 100)}%`,
      anchor: [left, sceneY(p), -SURFACE_DEPTH / 2] as const,
    })),
    offsetLabels: labelledOffsets(offsets).map((offset) => ({
      text: offsetLabel(offset),
      anchor: [sceneX(offset, min, max), -0.18, front] as const,
    })),
    horizonLabels: input.horizons.map((horizon, index) => ({
      text: horizon.label,
      anchor: [SURFACE_WIDTH / 2 + 0.45, 0, sceneZ(index, count)] as const,
    })),
    spot: min <= 0 && max >= 0 ? { x: sceneX(0, min, max), label: spotLabel(input.spot) } : undefined,
  };
}

type Rgb = readonly [number, number, number];
const RAMP: readonly Rgb[] = [
  [0x40 / 255, 0xa8 / 255, 0xa6 / 255],
  [0xe8 / 255, 0xb0 / 255, 0x4b / 255],
  [0xdc / 255, 0x81 / 255, 0x9b / 255],
];

/** The surface colour at a probability: teal at 0, amber at 0.5, rose at 1 (sRGB, 0–1). */
export function surfaceColour(probability: number): Rgb {
  const p = Math.min(1, Math.max(0, probability));
  const [from, to, t] = p <= 0.5 ? [RAMP[0], RAMP[1], p / 0.5] : [RAMP[1], RAMP[2], (p - 0.5) / 0.5];
  return [from[0] + (to[0] - from[0]) * t, from[1] + (to[1] - from[1]) * t, from[2] + (to[2] - from[2]) * t];
}

/** What the camera frames: the data's offset range and horizons. */
export function framingKey(input: SurfaceInput): string {
  return JSON.stringify([input.offsetRange.min, input.offsetRange.max, input.horizons.map((h) => h.seconds)]);
}

/**
 * Whether the camera frames the data again: on new offsets or horizons, or after a resize, and
 * only while the user has not moved the camera since the last reset.
 */
export class Framing {
  private key: string | undefined;
  private moved = false;

  /** The user rotated or zoomed the view. */
  userMoved(): void {
    this.moved = true;
  }

  /** "Reset view": forget the user's movement; the caller frames again. */
  reset(): void {
    this.moved = false;
  }

  /** New data arrived; true when the camera should frame it. */
  update(input: SurfaceInput): boolean {
    const key = framingKey(input);
    const changed = key !== this.key;
    this.key = key;
    return changed && !this.moved;
  }

  /** The canvas changed size; true when the camera should frame again. */
  resized(): boolean {
    return !this.moved;
  }
}

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

function overlaps(a: Box, b: Box, gap: number): boolean {
  return (
    a.left < b.left + b.width + gap &&
    b.left < a.left + a.width + gap &&
    a.top < b.top + b.height + gap &&
    b.top < a.top + a.height + gap
  );
}

/**
 * Where the spot label goes: its projected place, else the nearest place on a 7 × 7 grid of
 * label-sized steps around it that stays inside the canvas (4 pixels in) and keeps 3 pixels from
 * every obstacle; undefined (hidden) when there is none.
 */
export function placeSpotLabel(
  wanted: Box,
  canvas: { width: number; height: number },
  obstacles: readonly Box[],
): Box | undefined {
  const candidates: Box[] = [];
  for (let dy = -3; dy <= 3; dy += 1) {
    for (let dx = -3; dx <= 3; dx += 1) {
      candidates.push({ ...wanted, left: wanted.left + dx * wanted.width, top: wanted.top + dy * wanted.height });
    }
  }
  candidates.sort(
    (a, b) =>
      Math.hypot(a.left - wanted.left, a.top - wanted.top) - Math.hypot(b.left - wanted.left, b.top - wanted.top),
  );
  return candidates.find(
    (box) =>
      box.left >= 4 &&
      box.top >= 4 &&
      box.left + box.width <= canvas.width - 4 &&
      box.top + box.height <= canvas.height - 4 &&
      obstacles.every((obstacle) => !overlaps(box, obstacle, 3)),
  );
}

/** A label's position kept 4 pixels inside the canvas. */
export function keepInside(box: Box, canvas: { width: number; height: number }): Box {
  return {
    ...box,
    left: Math.min(Math.max(4, box.left), Math.max(4, canvas.width - 4 - box.width)),
    top: Math.min(Math.max(4, box.top), Math.max(4, canvas.height - 4 - box.height)),
  };
}
