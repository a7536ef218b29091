import { describe, expect, it } from "vitest";
import { BAYER_8, bayerThreshold, dotGrid, heroLuminance, morphCell, morphThreshold } from "./dither";
import { FALLBACK_SHAPES, fallbackCell, fallbackFrame, fallbackLuminance, orderedThreshold } from "./fallback2d";
import { HERO_OBJECTS, heroFrame, heroRotation, heroVerticalFov } from "./heroModel";
import { Framing, labelledOffsets, layoutSurface, offsetLabel, placeSpotLabel, spotLabel, surfaceColour, type SurfaceInput } from "./surfaceModel";

describe("dither arithmetic", () => {
  it("uses the standard 8 × 8 Bayer matrix, every level once", () => {
    expect(BAYER_8.slice(0, 8)).toEqual([0, 32, 8, 40, 2, 34, 10, 42]);
    expect([...BAYER_8].sort((a, b) => a - b)).toEqual(Array.from({ length: 64 }, (_, i) => i));
    expect(bayerThreshold(0, 0)).toBeCloseTo(0.5 / 64, 12);
    expect(bayerThreshold(9, 8)).toBeCloseTo(32 / 64 + 0.5 / 64, 12);
  });

  it.each([
    ["black", [0, 0, 0], 0],
    ["white", [1, 1, 1], 1],
    ["a dim grey stays below the curve's foot", [0.01, 0.01, 0.01], 0],
  ] as const)("tone curve: %s", (_, rgb, expected) => {
    expect(heroLuminance([rgb, rgb, rgb, rgb])).toBeCloseTo(expected, 6);
  });

  it("weights the channels and averages the four samples", () => {
    const green = heroLuminance([[0, 1, 0], [0, 1, 0], [0, 0, 0], [0, 0, 0]]);
    const blue = heroLuminance([[0, 0, 1], [0, 0, 1], [0, 0, 0], [0, 0, 0]]);
    expect(green).toBeGreaterThan(blue);
    expect(heroLuminance([[0.3, 0.3, 0.3]])).toBeCloseTo(heroLuminance([[0.6, 0.6, 0.6], [0, 0, 0]]), 12);
  });

  it.each([
    // [css width, height, cell, ratio, cell px, columns, rows, offset x, offset y]
    [100, 50, 4, 1, 4, 25, 12, 0, 1],
    [101, 50, 4, 2, 8, 12, 6, 2.5, 1],
    [10, 10, 0.5, 1, 2, 5, 5, 0, 0],
  ])("a %sx%s canvas with %s-pixel cells at ratio %s", (width, height, cell, ratio, size, columns, rows, x, y) => {
    expect(dotGrid(width, height, cell, ratio)).toEqual({ cell: size, columns, rows, offsetX: x, offsetY: y });
  });

  it.each([
    [0.5, 0.2, "current"],
    [0.1, 0.5, "next"],
    [0.5, 0.505, "edge"],
  ] as const)("a front of %s against a threshold of %s shows %s", (front, threshold, shown) => {
    expect(morphCell(front, threshold)).toBe(shown);
  });

  it("sweeps the whole picture over one morph", () => {
    expect(morphThreshold(0)).toBeLessThan(0);
    expect(morphThreshold(1)).toBeGreaterThan(1);
  });
});

describe("the sign-in cycle", () => {
  it.each([
    // [time, current, next, morphing]
    [0.8, 0, undefined, false],
    [3.99, 0, undefined, false],
    [4.0, 0, 1, true],
    [4.3, 0, 1, true],
    [4.7, 1, undefined, false],
    [23.9, 5, undefined, false],
    [24.2, 5, 0, true],
  ])("at %s s shows object %s", (t, current, next, morphing) => {
    const frame = heroFrame(t);
    expect(frame.current).toBe(current);
    expect(frame.next).toBe(next);
    expect(frame.mix > 0).toBe(morphing && t !== 4.0);
  });

  it("mixes with a smoothstep over the first 0.6 s", () => {
    expect(heroFrame(4.3).mix).toBeCloseTo(0.5, 12);
    expect(heroFrame(4.1).mix).toBeLessThan(1 / 6);
  });

  it("names the objects in cycle order and draws the first five in 2-D", () => {
    expect(HERO_OBJECTS.map((object) => object.name)).toEqual(["Bitcoin", "Gold", "Crude oil", "The world", "Compute", "Power"]);
    expect(FALLBACK_SHAPES).toEqual(HERO_OBJECTS.slice(0, 5).map((object) => object.shape));
  });

  it("spins 6° a second about the vertical axis, still artwork keeps the pose", () => {
    const coin = HERO_OBJECTS[0];
    expect(heroRotation(coin, 10, 2, false).y).toBeCloseTo(coin.yaw, 12);
    expect(heroRotation(coin, 10, 3, false).y - coin.yaw).toBeCloseTo((6 * Math.PI) / 180, 12);
    expect(heroRotation(coin, 10, 3, true)).toEqual({ x: coin.tiltX, y: coin.yaw, z: coin.tiltZ });
  });

  it("widens the vertical field for a tall canvas so that the horizontal field stays 26°", () => {
    expect(heroVerticalFov(400, 300)).toBe(26);
    const vertical = heroVerticalFov(300, 600);
    const horizontal = 2 * Math.atan(Math.tan((vertical * Math.PI) / 360) * (300 / 600));
    expect((horizontal * 180) / Math.PI).toBeCloseTo(26, 9);
  });
});

describe("the 2-D artwork", () => {
  it("changes object in the last 18% of its 3.8 s period", () => {
    expect(fallbackFrame(3.0).progress).toBe(0);
    expect(fallbackFrame(3.8 * 0.82 + 0.3419).progress).toBeCloseTo(0.5, 3);
    expect(fallbackFrame(3.8 * 5 + 0.1)).toMatchObject({ current: 0, next: 1 });
  });

  it("switches every cell by the end of the transition and none before it", () => {
    const cells = Array.from({ length: 132 * 4 }, (_, i) => [i % 132, Math.floor(i / 132)] as const);
    expect(cells.every(([c, r]) => fallbackCell(c, r, 0) === "current")).toBe(true);
    expect(cells.every(([c, r]) => fallbackCell(c, r, 1.03) === "next")).toBe(true);
    const edges = cells.filter(([c, r]) => fallbackCell(c, r, 0.5) === "edge");
    expect(edges.length).toBeGreaterThan(0);
    expect(edges.every(([c, r]) => (c + r) % 2 === 0)).toBe(true);
  });

  it.each([
    [0.05, 0],
    [0.06, 0],
    [0.46, 0.5],
    [0.9, 1],
  ])("tone: %s becomes %s", (l, expected) => {
    expect(fallbackLuminance(l)).toBeCloseTo(expected, 12);
  });

  it("uses the 4 × 4 order 0, 8, 2, 10 / 12, 4, 14, 6 / 3, 11, 1, 9 / 15, 7, 13, 5", () => {
    expect(orderedThreshold(0, 0)).toBe(0.5 / 16);
    expect(orderedThreshold(1, 0)).toBe(8.5 / 16);
    expect(orderedThreshold(0, 3)).toBe(15.5 / 16);
    expect(orderedThreshold(7, 6)).toBe(9.5 / 16);
  });
});

function surface(horizons: number[], offsets: number[], extra: Partial<SurfaceInput> = {}): SurfaceInput {
  return {
    horizons: horizons.map((seconds) => ({ seconds, label: `${seconds}s` })),
    spot: 65000.5,
    offsetRange: { min: Math.min(...offsets), max: Math.max(...offsets) },
    points: horizons.flatMap((horizon) =>
      offsets.map((offset) => ({ id: `${horizon}:${offset}`, offset, horizon, probability: 0.5, selected: false })),
    ),
    ...extra,
  };
}

describe("the probability surface", () => {
  it("lays a one-horizon surface flat in the middle of the depth axis", () => {
    const layout = layoutSurface(surface([300], [-1, 0, 1]));
    expect(layout.points.map((point) => point.z)).toEqual([0, 0, 0]);
    expect(layout.quads).toEqual([]);
    expect(layout.points.map((point) => point.x)).toEqual([-4, 0, 4]);
  });

  it("spans the depth axis with several horizons and draws only complete cells", () => {
    const input = surface([300, 900, 3600], [-1, 0, 1]);
    const layout = layoutSurface({ ...input, points: input.points.filter((point) => point.id !== "900:1") });
    expect([...new Set(layout.points.map((point) => point.z))]).toEqual([-2, 0, 2]);
    expect(layout.quads).toHaveLength(2);
  });

  it("has a spot plane only when the offsets reach zero", () => {
    expect(layoutSurface(surface([300], [0.5, 1, 2])).spot).toBeUndefined();
    expect(layoutSurface(surface([300], [-1, 1])).spot).toEqual({ x: 0, label: "Spot 65,000.5" });
    expect(spotLabel(null)).toBe("Spot unavailable");
  });

  it.each([
    [[-2, -1, 0, 1, 2], ["−2.00%", "−1.00%", "ATM", "+1.00%", "+2.00%"]],
    [[-4, -3, -2, -1, 0.5, 1, 2, 3, 4.25], ["−4.00%", "−2.00%", "+0.50%", "+2.00%", "+4.25%"]],
    [[-3, -1, 0, 1, 3, 5, 7], ["−3.00%", "ATM", "+3.00%", "+7.00%"]],
  ])("labels offsets %j as %j", (offsets, labels) => {
    expect(labelledOffsets(offsets).map(offsetLabel)).toEqual(labels);
  });

  it("colours teal at 0, amber at 0.5 and rose at 1", () => {
    const hex = (rgb: readonly number[]) => rgb.map((v) => Math.round(v * 255).toString(16).padStart(2, "0")).join("");
    expect([0, 0.5, 1].map((p) => hex(surfaceColour(p)))).toEqual(["40a8a6", "e8b04b", "dc819b"]);
  });

  it("frames new data until the user moves the camera, and again after Reset view", () => {
    const framing = new Framing();
    expect(framing.update(surface([300], [-1, 1]))).toBe(true);
    expect(framing.update(surface([300], [-1, 1]))).toBe(false);
    framing.userMoved();
    expect(framing.update(surface([300, 900], [-1, 1]))).toBe(false);
    expect(framing.resized()).toBe(false);
    framing.reset();
    expect(framing.update(surface([300, 900, 3600], [-1, 1]))).toBe(true);
    expect(framing.resized()).toBe(true);
  });

  it("moves the spot label clear of obstacles, or hides it", () => {
    const canvas = { width: 200, height: 100 };
    const wanted = { left: 80, top: 40, width: 40, height: 12 };
    expect(placeSpotLabel(wanted, canvas, [])).toEqual(wanted);
    const moved = placeSpotLabel(wanted, canvas, [{ left: 70, top: 30, width: 60, height: 30 }])!;
    expect(moved).not.toEqual(wanted);
    expect(moved.left >= 4 && moved.top >= 4 && moved.left + 40 <= 196 && moved.top + 12 <= 96).toBe(true);
    expect(placeSpotLabel(wanted, canvas, [{ left: 0, top: 0, width: 200, height: 100 }])).toBeUndefined();
  });
});
