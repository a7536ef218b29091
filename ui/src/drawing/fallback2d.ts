// The 2-D sign-in artwork, for when WebGL is not available: five objects painted in grey gradients
// on a 132 × 132 grid of cells, each cell drawn as a dot by a 4 × 4 ordered dither. The module
// stands alone (fetched without the 3-D one), so it keeps its own small arithmetic.
import type { HeroShape } from "./heroModel";

/** The 3-D artwork's objects but the last. */
export const FALLBACK_SHAPES: readonly HeroShape[] = ["coin", "ingot", "barrel", "globe", "chip"];

/** The 4 × 4 ordered-dither order. */
export const ORDER_4: readonly number[] = [0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5];

export function orderedThreshold(column: number, row: number): number {
  return (ORDER_4[(row & 3) * 4 + (column & 3)] + 0.5) / 16;
}

/** The tone curve: black below 0.06, then stretched by 1.25 and capped at 1. */
export function fallbackLuminance(l: number): number {
  return l < 0.06 ? 0 : Math.min(1, (l - 0.06) * 1.25);
}

export interface FallbackHandle {
  destroy(): void;
}

export const FALLBACK_GRID = 132;
export const FALLBACK_PERIOD_S = 3.8;
/** The share of each period, at its end, during which cells switch to the next object. */
export const FALLBACK_TRANSITION = 0.18;
const FRAME_INTERVAL_MS = 1000 / 30;
const DOT = "#f3f1ea";
const TEAL = "rgba(94, 200, 199, 0.7)";

/** A fixed random value per cell, the same on every frame. */
export function cellRandom(index: number): number {
  const s = Math.sin(index * 12.9898 + 78.233) * 43758.5453;
  return s - Math.floor(s);
}

export interface FallbackFrame {
  current: number;
  next: number;
  /** Transition progress 0 to 1 (0 outside the transition). */
  progress: number;
  /** Seconds into the current period. */
  within: number;
}

export function fallbackFrame(t: number, count = FALLBACK_SHAPES.length): FallbackFrame {
  const period = Math.floor(t / FALLBACK_PERIOD_S);
  const within = t - period * FALLBACK_PERIOD_S;
  const start = FALLBACK_PERIOD_S * (1 - FALLBACK_TRANSITION);
  const progress = within > start ? (within - start) / (FALLBACK_PERIOD_S * FALLBACK_TRANSITION) : 0;
  return { current: period % count, next: (period + 1) % count, progress, within };
}

/**
 * What a cell shows: "next" when its random value is below the progress, "edge" (teal) when it is
 * within 0.022 of it on the checkerboard's dark squares, else "current".
 */
export function fallbackCell(column: number, row: number, progress: number): "current" | "next" | "edge" {
  if (progress <= 0) return "current";
  const value = cellRandom(row * FALLBACK_GRID + column);
  if (Math.abs(value - progress) < 0.022 && (column + row) % 2 === 0) return "edge";
  return value < progress ? "next" : "current";
}

function paintShape(context: CanvasRenderingContext2D, shape: HeroShape, within: number): void {
  const size = FALLBACK_GRID;
  const c = size / 2;
  context.clearRect(0, 0, size, size);
  context.save();
  context.translate(c, c);
  const turn = within * 0.9;
  const grey = (inner: string, outer: string, radius: number) => {
    const gradient = context.createRadialGradient(-radius * 0.3, -radius * 0.35, radius * 0.1, 0, 0, radius);
    gradient.addColorStop(0, inner);
    gradient.addColorStop(1, outer);
    return gradient;
  };
  switch (shape) {
    case "coin": {
      const squeeze = Math.max(0.08, Math.abs(Math.cos(turn)));
      context.scale(squeeze, 1);
      context.fillStyle = grey("#f0f0f0", "#5a5a5a", 50);
      context.beginPath();
      context.arc(0, 0, 46, 0, Math.PI * 2);
      context.fill();
      context.strokeStyle = "#9a9a9a";
      context.lineWidth = 3;
      context.beginPath();
      context.arc(0, 0, 38, 0, Math.PI * 2);
      context.stroke();
      context.fillStyle = "#2a2a2a";
      context.font = '700 46px "Inter Variable", Inter, sans-serif';
      context.textAlign = "center";
      context.textBaseline = "middle";
      context.fillText("₿", 0, 2);
      break;
    }
    case "ingot": {
      context.rotate(Math.sin(turn) * 0.35);
      const top = context.createLinearGradient(0, -30, 0, 30);
      top.addColorStop(0, "#eeeeee");
      top.addColorStop(1, "#606060");
      context.fillStyle = top;
      context.beginPath();
      context.moveTo(-48, 26);
      context.lineTo(48, 26);
      context.lineTo(32, -20);
      context.lineTo(-32, -20);
      context.closePath();
      context.fill();
      context.fillStyle = "#d0d0d0";
      context.fillRect(-32, -24, 64, 6);
      break;
    }
    case "barrel": {
      const body = context.createLinearGradient(-40, 0, 40, 0);
      body.addColorStop(0, "#4a4a4a");
      body.addColorStop(0.35 + 0.15 * Math.sin(turn), "#f2f2f2");
      body.addColorStop(1, "#3a3a3a");
      context.fillStyle = body;
      context.beginPath();
      context.ellipse(0, 0, 40, 52, 0, 0, Math.PI * 2);
      context.fill();
      context.fillStyle = "#2c2c2c";
      context.fillRect(-42, -22, 84, 5);
      context.fillRect(-42, 18, 84, 5);
      break;
    }
    case "globe": {
      context.fillStyle = grey("#f5f5f5", "#4a4a4a", 52);
      context.beginPath();
      context.arc(0, 0, 48, 0, Math.PI * 2);
      context.fill();
      context.strokeStyle = "#3a3a3a";
      context.lineWidth = 1.5;
      for (let i = 0; i < 6; i += 1) {
        const phase = turn + (i * Math.PI) / 6;
        context.beginPath();
        context.ellipse(0, 0, Math.abs(Math.cos(phase)) * 48, 48, 0, 0, Math.PI * 2);
        context.stroke();
      }
      for (const y of [-28, -14, 0, 14, 28]) {
        const half = Math.sqrt(48 * 48 - y * y);
        context.beginPath();
        context.moveTo(-half, y);
        context.lineTo(half, y);
        context.stroke();
      }
      break;
    }
    case "chip": {
      context.rotate(turn * 0.4);
      context.fillStyle = "#bdbdbd";
      for (let i = 0; i < 7; i += 1) {
        const along = -30 + i * 10;
        context.fillRect(along - 2, -46, 4, 10);
        context.fillRect(along - 2, 36, 4, 10);
        context.fillRect(-46, along - 2, 10, 4);
        context.fillRect(36, along - 2, 10, 4);
      }
      context.fillStyle = grey("#8a8a8a", "#2a2a2a", 48);
      context.fillRect(-36, -36, 72, 72);
      context.fillStyle = grey("#f0f0f0", "#7a7a7a", 24);
      context.fillRect(-18, -18, 36, 36);
      break;
    }
    case "bolt":
      break;
  }
  context.restore();
}

/** Starts the 2-D artwork; nothing without a 2-D context. */
export function mountFallback(canvas: HTMLCanvasElement, options: { reduceMotion?: boolean } = {}): FallbackHandle | undefined {
  const context = canvas.getContext("2d");
  const cells = document.createElement("canvas");
  cells.width = FALLBACK_GRID;
  cells.height = FALLBACK_GRID;
  const cellContext = cells.getContext("2d", { willReadFrequently: true });
  if (!context || !cellContext) return undefined;
  const nextCells = document.createElement("canvas");
  nextCells.width = FALLBACK_GRID;
  nextCells.height = FALLBACK_GRID;
  const nextContext = nextCells.getContext("2d", { willReadFrequently: true });
  if (!nextContext) return undefined;

  let time = 0;
  let last: number | undefined;
  let request: number | undefined;
  let destroyed = false;
  const still = options.reduceMotion === true;

  const luminances = (source: CanvasRenderingContext2D): Float32Array => {
    const data = source.getImageData(0, 0, FALLBACK_GRID, FALLBACK_GRID).data;
    const out = new Float32Array(FALLBACK_GRID * FALLBACK_GRID);
    for (let i = 0; i < out.length; i += 1) {
      const alpha = data[i * 4 + 3] / 255;
      out[i] = ((0.2126 * data[i * 4] + 0.7152 * data[i * 4 + 1] + 0.0722 * data[i * 4 + 2]) / 255) * alpha;
    }
    return out;
  };

  const draw = () => {
    const ratio = Math.min(2, window.devicePixelRatio > 0 ? window.devicePixelRatio : 1);
    const width = Math.max(1, Math.round((canvas.clientWidth || canvas.width) * ratio));
    if (canvas.width !== width) canvas.width = width;
    if (canvas.height !== width) canvas.height = width;
    const frame = still ? { current: 0, next: 1, progress: 0, within: 0 } : fallbackFrame(time);
    paintShape(cellContext, FALLBACK_SHAPES[frame.current], frame.within);
    const current = luminances(cellContext);
    let next: Float32Array | undefined;
    if (frame.progress > 0) {
      paintShape(nextContext, FALLBACK_SHAPES[frame.next], 0);
      next = luminances(nextContext);
    }
    const cell = width / FALLBACK_GRID;
    const dot = Math.max(1, cell * 0.74);
    const inset = (cell - dot) / 2;
    const lit = new Path2D();
    const edge = new Path2D();
    for (let row = 0; row < FALLBACK_GRID; row += 1) {
      for (let column = 0; column < FALLBACK_GRID; column += 1) {
        const index = row * FALLBACK_GRID + column;
        const shows = fallbackCell(column, row, frame.progress);
        const raw = shows === "current" || !next ? current[index] : next[index];
        const l = fallbackLuminance(raw);
        const x = column * cell + inset;
        const y = row * cell + inset;
        if (shows === "edge" && l > 0.2) edge.rect(x, y, dot, dot);
        else if (l > orderedThreshold(column, row)) lit.rect(x, y, dot, dot);
      }
    }
    context.clearRect(0, 0, canvas.width, canvas.height);
    context.fillStyle = DOT;
    context.fill(lit);
    context.fillStyle = TEAL;
    context.fill(edge);
  };

  const tick = (now: number) => {
    request = undefined;
    if (destroyed || document.hidden) return;
    if (last !== undefined && now - last < FRAME_INTERVAL_MS - 1) {
      request = requestAnimationFrame(tick);
      return;
    }
    time += last === undefined ? 0 : Math.min(0.1, (now - last) / 1000);
    last = now;
    draw();
    request = requestAnimationFrame(tick);
  };

  const start = () => {
    if (destroyed) return;
    if (still) {
      draw();
      return;
    }
    if (request === undefined && !document.hidden) {
      last = undefined;
      request = requestAnimationFrame(tick);
    }
  };
  const onVisibility = () => {
    if (document.hidden && request !== undefined) {
      cancelAnimationFrame(request);
      request = undefined;
    } else if (!document.hidden) start();
  };
  document.addEventListener("visibilitychange", onVisibility);
  const observer = typeof ResizeObserver === "function" ? new ResizeObserver(() => still && draw()) : undefined;
  observer?.observe(canvas);
  start();

  return {
    destroy() {
      destroyed = true;
      if (request !== undefined) cancelAnimationFrame(request);
      document.removeEventListener("visibilitychange", onVisibility);
      observer?.disconnect();
    },
  };
}
