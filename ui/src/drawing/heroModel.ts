// The sign-in artwork's cycle of objects, apart from drawing: which object shows at a time, the
// morph between two, and each object's pose.
import { smoothstep } from "./dither";

export type HeroShape = "coin" | "ingot" | "barrel" | "globe" | "chip" | "bolt";

export interface HeroObject {
  shape: HeroShape;
  /** The name reported to the page. */
  name: string;
  tiltX: number;
  tiltZ: number;
  yaw: number;
  scale: number;
}

export const HERO_OBJECTS: readonly HeroObject[] = [
  { shape: "coin", name: "Bitcoin", tiltX: 0.24, tiltZ: 0, yaw: -0.55, scale: 1.08 },
  { shape: "ingot", name: "Gold", tiltX: 0.4, tiltZ: 0, yaw: 0.52, scale: 0.98 },
  { shape: "barrel", name: "Crude oil", tiltX: 0.3, tiltZ: 0, yaw: 0.85, scale: 1.02 },
  { shape: "globe", name: "The world", tiltX: 0.16, tiltZ: 0.41, yaw: 0.3, scale: 1.02 },
  { shape: "chip", name: "Compute", tiltX: 0.62, tiltZ: 0, yaw: 0.62, scale: 0.84 },
  { shape: "bolt", name: "Power", tiltX: 0.12, tiltZ: -0.06, yaw: -0.22, scale: 1.04 },
];

export const HERO_START_S = 0.8;
export const HERO_PERIOD_S = 4;
export const HERO_MORPH_S = 0.6;

export interface HeroFrame {
  /** The object shown (during a morph, the one being left). */
  current: number;
  /** During a morph, the object arriving; else undefined. */
  next: number | undefined;
  /** The morph's mix, 0 to 1 (0 without a morph). */
  mix: number;
  /** Time within the current period, seconds. */
  within: number;
}

/** The frame at artwork time `t` (seconds, starting at 0.8). */
export function heroFrame(t: number, count = HERO_OBJECTS.length): HeroFrame {
  const period = Math.max(0, Math.floor(t / HERO_PERIOD_S));
  const within = t - period * HERO_PERIOD_S;
  const shown = period % count;
  if (period >= 1 && within < HERO_MORPH_S) {
    return { current: (period - 1) % count, next: shown, mix: smoothstep(0, 1, within / HERO_MORPH_S), within };
  }
  return { current: shown, next: undefined, mix: 0, within };
}

export interface Rotation {
  x: number;
  y: number;
  z: number;
}

/**
 * An object's rotation at artwork time `t`, `within` seconds into its period: its pose, the spin
 * of 6° per second about the vertical axis (zero at mid-period) and a slow wobble. Still artwork
 * shows the pose alone.
 */
export function heroRotation(object: HeroObject, t: number, within: number, still: boolean): Rotation {
  if (still) return { x: object.tiltX, y: object.yaw, z: object.tiltZ };
  const spin = ((6 * Math.PI) / 180) * (within - HERO_PERIOD_S / 2);
  return {
    x: object.tiltX + 0.042 * Math.sin(0.61 * t),
    y: object.yaw + spin,
    z: object.tiltZ + 0.035 * Math.sin(0.43 * t + 1.3),
  };
}

/** The vertical field of view: 26°, widened for a tall canvas so that the horizontal field stays 26°. */
export function heroVerticalFov(width: number, height: number): number {
  const base = 26;
  if (!(width > 0) || !(height > width)) return base;
  const half = (base * Math.PI) / 360;
  return (2 * Math.atan(Math.tan(half) * (height / width)) * 180) / Math.PI;
}
