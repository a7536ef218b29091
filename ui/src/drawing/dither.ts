// The arithmetic of the 3-D artwork's dots, apart from any canvas: the dot grid, the Bayer
// thresholds, the tone curve and the morph front. The module's shader runs the same formulas.

/** The 8 × 8 Bayer matrix, values 0 to 63. */
export const BAYER_8: readonly number[] = (() => {
  const size = 8;
  const out = new Array<number>(size * size);
  for (let y = 0; y < size; y += 1) {
    for (let x = 0; x < size; x += 1) {
      let value = 0;
      // The low bits of the position make the high bits of the value.
      for (let mask = 1; mask < size; mask <<= 1) {
        const xb = (x & mask) !== 0 ? 1 : 0;
        const yb = (y & mask) !== 0 ? 1 : 0;
        value = (value << 2) | ((xb ^ yb) << 1) | yb;
      }
      out[y * size + x] = value;
    }
  }
  return out;
})();

/** The threshold a cell's luminance must exceed in the 3-D artwork. */
export function bayerThreshold(column: number, row: number): number {
  return BAYER_8[(row & 7) * 8 + (column & 7)] / 64 + 0.5 / 64;
}

export function smoothstep(edge0: number, edge1: number, x: number): number {
  const t = Math.min(1, Math.max(0, (x - edge0) / (edge1 - edge0)));
  return t * t * (3 - 2 * t);
}

export function clamp(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value));
}

/**
 * The 3-D artwork's tone curve: the mean of a cell's samples (linear RGB in 0–1, weighted
 * 0.2126/0.7152/0.0722), times 1.6, through 1 − e^(−l), a gamma of 1/2.2 and a smoothstep from
 * 0.2 to 0.68.
 */
export function heroLuminance(samples: readonly (readonly [number, number, number])[]): number {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (const [r, g, b] of samples) sum += 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const exposed = 1 - Math.exp(-(sum / samples.length) * 1.6);
  return smoothstep(0.2, 0.68, Math.pow(exposed, 1 / 2.2));
}

export interface DotGrid {
  /** The cell size in device pixels. */
  cell: number;
  columns: number;
  rows: number;
  /** Where the first cell starts, so that the grid is centred on the canvas. */
  offsetX: number;
  offsetY: number;
}

/** Square cells of max(2, cell × ratio) device pixels, centred on a canvas of that many pixels. */
export function dotGrid(width: number, height: number, cellCss: number, ratio: number): DotGrid {
  const cell = Math.max(2, cellCss * ratio);
  const columns = Math.max(0, Math.floor(width / cell));
  const rows = Math.max(0, Math.floor(height / cell));
  return { cell, columns, rows, offsetX: (width - columns * cell) / 2, offsetY: (height - rows * cell) / 2 };
}

/** The device pixel ratio the artwork draws at: the window's, at most 2. */
export function pixelRatio(): number {
  const ratio = typeof window !== "undefined" ? window.devicePixelRatio : 1;
  return Math.min(2, Number.isFinite(ratio) && ratio > 0 ? ratio : 1);
}

function hash(x: number, y: number): number {
  const s = Math.sin(x * 127.1 + y * 311.7) * 43758.5453123;
  return s - Math.floor(s);
}

/** Smooth value noise in 0–1 (the shader's `noise` is the same function). */
export function valueNoise(x: number, y: number): number {
  const ix = Math.floor(x);
  const iy = Math.floor(y);
  const fx = x - ix;
  const fy = y - iy;
  const ux = fx * fx * (3 - 2 * fx);
  const uy = fy * fy * (3 - 2 * fy);
  const a = hash(ix, iy);
  const b = hash(ix + 1, iy);
  const c = hash(ix, iy + 1);
  const d = hash(ix + 1, iy + 1);
  return a + (b - a) * ux + (c - a) * uy + (a - b - c + d) * ux * uy;
}

/** The morph front of a cell: `distance` is its distance from the centre, 0 to 1 at the nearer edge. */
export function morphFront(column: number, row: number, distance: number): number {
  const noise = 0.7 * valueNoise(column * 0.085, row * 0.085) + 0.3 * valueNoise(column * 0.21 + 7, row * 0.21 + 7);
  return 0.55 * clamp(1.45 * distance, 0, 1) + 0.45 * noise;
}

/** The front's threshold at a morph's mix (0 to 1). */
export function morphThreshold(mix: number): number {
  return -0.03 + 1.06 * mix;
}

export type MorphCell = "current" | "next" | "edge";

/** Which object a cell shows during a morph; "edge" cells are drawn cyan. */
export function morphCell(front: number, threshold: number): MorphCell {
  if (Math.abs(front - threshold) < 0.01) return "edge";
  return front < threshold ? "next" : "current";
}
