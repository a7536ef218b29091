// The surface on the sheets screen is redrawn only for new data, and redrawing it keeps the
// materials (whose shader programs a fresh material would compile and link again).
import * as THREE from "three";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SurfaceInput } from "./surfaceModel";
import { mountSurface } from "./surfaceRenderer";

const draws: THREE.Material[][] = [];
const drawnGeometry: THREE.BufferGeometry[][] = [];

vi.mock("three", async (importOriginal) => {
  const actual = await importOriginal<typeof import("three")>();
  // jsdom has no WebGL: the stand-in renderer writes down the materials of each picture it draws.
  class RecordingRenderer {
    setPixelRatio() {}
    setClearColor() {}
    setSize() {}
    dispose() {}
    forceContextLoss() {}
    render(scene: THREE.Scene) {
      const used = new Set<THREE.Material>();
      const geometries = new Set<THREE.BufferGeometry>();
      scene.traverse((object) => {
        const material = (object as THREE.Mesh).material;
        if (material) for (const entry of [material].flat()) used.add(entry);
        const geometry = (object as THREE.Mesh).geometry;
        if (geometry && object.visible) geometries.add(geometry);
      });
      draws.push([...used]);
      drawnGeometry.push([...geometries]);
    }
  }
  return { ...actual, WebGLRenderer: RecordingRenderer };
});

function surface(probability: number, spot: number | null = 65000.5): SurfaceInput {
  const horizons = [60, 300, 900];
  const offsets = [-1, 0, 1];
  return {
    horizons: horizons.map((seconds) => ({ seconds, label: `${seconds}s` })),
    spot,
    offsetRange: { min: -1, max: 1 },
    points: horizons.flatMap((horizon) =>
      offsets.map((offset) => ({
        id: `${horizon}:${offset}`,
        offset,
        horizon,
        probability: Math.min(1, Math.max(0, probability - offset / 4)),
        selected: horizon === 300 && offset === 0,
      })),
    ),
  };
}

describe("the 3-D surface's redraws", () => {
  let canvas: HTMLCanvasElement;
  beforeEach(() => {
    vi.useFakeTimers();
    draws.length = 0;
    drawnGeometry.length = 0;
    const host = document.createElement("div");
    canvas = document.createElement("canvas");
    host.append(canvas);
    document.body.append(host);
  });
  afterEach(() => {
    vi.useRealTimers();
    document.body.replaceChildren();
  });

  it("leaves the picture and its labels alone when the same data arrives again", () => {
    const handle = mountSurface(canvas, () => {}, () => {})!;
    handle.update(surface(0.5));
    vi.advanceTimersByTime(1000);
    const drawn = draws.length;
    const labels = [...document.querySelectorAll(".surface-label")];
    expect(labels.length).toBeGreaterThan(0);

    for (let second = 0; second < 4; second += 1) {
      handle.update(surface(0.5));
      vi.advanceTimersByTime(1000);
    }
    expect(draws.length).toBe(drawn);
    expect([...document.querySelectorAll(".surface-label")]).toEqual(labels);

    // New data is drawn.
    handle.update(surface(0.6));
    vi.advanceTimersByTime(1000);
    expect(draws.length).toBe(drawn + 1);
    handle.destroy();
  });

  it("draws new data at once when the last draw is 250 ms old, and otherwise once that time is up", () => {
    const handle = mountSurface(canvas, () => {}, () => {})!;
    handle.update(surface(0.5));
    vi.advanceTimersByTime(1000);
    const drawn = draws.length;

    handle.update(surface(0.55));
    expect(draws.length).toBe(drawn + 1);
    vi.advanceTimersByTime(100);
    handle.update(surface(0.6));
    expect(draws.length).toBe(drawn + 1);
    vi.advanceTimersByTime(149);
    expect(draws.length).toBe(drawn + 1);
    vi.advanceTimersByTime(1);
    expect(draws.length).toBe(drawn + 2);
    vi.advanceTimersByTime(1000);
    expect(draws.length).toBe(drawn + 2);
    handle.destroy();
  });

  it("a click on a point picks it, a plain point as well as the selected one", () => {
    const picked = new Set<string>();
    const handle = mountSurface(canvas, (id) => picked.add(id), () => {})!;
    handle.update(surface(0.5));
    canvas.getBoundingClientRect = () => ({ left: 0, top: 0, width: 300, height: 150, right: 300, bottom: 150, x: 0, y: 0, toJSON() {} });
    // The camera control holds the pointer while it is pressed; jsdom has no pointer capture.
    Object.assign(canvas, { setPointerCapture() {}, releasePointerCapture() {}, hasPointerCapture: () => false });
    // Clicks all over the picture, 2 px apart.
    for (let x = 0; x < 300; x += 2) {
      for (let y = 0; y < 150; y += 2) {
        canvas.dispatchEvent(new MouseEvent("pointerdown", { clientX: x, clientY: y }));
        canvas.dispatchEvent(new MouseEvent("pointerup", { clientX: x, clientY: y }));
      }
    }
    const ids = surface(0.5).points.map((point) => point.id);
    expect([...picked].every((id) => ids.includes(id))).toBe(true);
    expect(picked).toContain("300:0");
    expect([...picked].filter((id) => id !== "300:0").length).toBeGreaterThan(3);
    handle.destroy();
  });

  it("writes new data into the geometry it has while the grid keeps its shape, and makes new geometry when it does not", () => {
    const handle = mountSurface(canvas, () => {}, () => {})!;
    const surfaceOf = (geometries: THREE.BufferGeometry[]) => geometries.find((geometry) => geometry.index && geometry.getAttribute("color"))!;
    handle.update(surface(0.5));
    vi.advanceTimersByTime(1000);
    const first = drawnGeometry.at(-1)!;
    const heights = () => [...surfaceOf(drawnGeometry.at(-1)!).getAttribute("position").array].filter((_, i) => i % 3 === 1);
    const before = heights();
    const disposed = vi.fn();
    for (const geometry of first) geometry.addEventListener("dispose", disposed);

    handle.update(surface(0.6, 65010));
    vi.advanceTimersByTime(1000);
    expect(new Set(drawnGeometry.at(-1))).toEqual(new Set(first));
    expect(heights().every((height, i) => height > before[i])).toBe(true);
    expect(disposed).not.toHaveBeenCalled();

    // One point fewer: another grid, drawn with new geometry for the surface and its lines.
    const fewer = surface(0.6);
    handle.update({ ...fewer, points: fewer.points.slice(1) });
    vi.advanceTimersByTime(1000);
    expect(surfaceOf(drawnGeometry.at(-1)!)).not.toBe(surfaceOf(first));
    expect(surfaceOf(drawnGeometry.at(-1)!).getAttribute("position").count).toBe(8);
    expect(disposed).toHaveBeenCalled();
    handle.destroy();
  });

  it.each([
    ["a new price alone", surface(0.5, 65010.5), false],
    ["points moved by a millionth", surface(0.500001, 65010.5), false],
    ["points moved by a hundredth", surface(0.51, 65010.5), true],
  ])("draws the picture again for new data only when it moves something on the canvas: %s", (_, next, drawn) => {
    const handle = mountSurface(canvas, () => {}, () => {})!;
    handle.update(surface(0.5, 65000.5));
    vi.advanceTimersByTime(1000);
    const before = draws.length;
    handle.update(next);
    vi.advanceTimersByTime(1000);
    expect(draws.length).toBe(before + (drawn ? 1 : 0));
    expect(document.querySelector(".surface-spot")?.textContent).toBe("Spot 65,010.5");
    handle.destroy();
  });

  it("measures the spot's label again only when the price changes shape", () => {
    let reads = 0;
    const width = vi.spyOn(HTMLElement.prototype, "offsetWidth", "get").mockImplementation(function (this: HTMLElement) {
      if (this.classList.contains("surface-spot")) reads += 1;
      return 6 * (this.textContent?.length ?? 0);
    });
    const handle = mountSurface(canvas, () => {}, () => {})!;
    handle.update(surface(0.5, 65000.5));
    vi.advanceTimersByTime(1000);
    // Each price after the first: its label, and whether it is measured again.
    for (const [spot, text, measured] of [
      [65010.5, "Spot 65,010.5", false],
      [65999.5, "Spot 65,999.5", false],
      [65999.25, "Spot 65,999.25", true],
      [9999.25, "Spot 9,999.25", true],
      [9998.75, "Spot 9,998.75", false],
    ] as const) {
      reads = 0;
      handle.update(surface(0.5, spot));
      vi.advanceTimersByTime(1000);
      expect(document.querySelector(".surface-spot")?.textContent).toBe(text);
      expect(reads > 0, text).toBe(measured);
    }
    handle.destroy();
    width.mockRestore();
  });

  it("draws new data with the materials it already has, disposing none of them", () => {
    const handle = mountSurface(canvas, () => {}, () => {})!;
    handle.update(surface(0.5));
    vi.advanceTimersByTime(1000);
    const first = draws.at(-1)!;
    const disposed = vi.fn();
    for (const material of first) material.addEventListener("dispose", disposed);

    for (const [step, input] of [surface(0.55), surface(0.6, 65010), surface(0.45, null), surface(0.5)].entries()) {
      handle.update(input);
      vi.advanceTimersByTime(1000);
      expect(draws.length, `step ${step}`).toBe(step + 2);
      for (const material of draws.at(-1)!) expect(first, `step ${step}`).toContain(material);
    }
    expect(disposed).not.toHaveBeenCalled();

    handle.destroy();
    expect(disposed).toHaveBeenCalledTimes(first.length);
  });
});
