// The 3-D sign-in artwork: a cycle of metallic objects drawn as cream dots by ordered dithering.
// One offscreen WebGL renderer serves every mounted artwork; each frame renders the object at a
// quarter of the dot grid per axis, a second pass turns it into one lit/unlit value per dot, and
// the dots are drawn on the page's canvas.
import * as THREE from "three";
import { BAYER_8, dotGrid, pixelRatio, type DotGrid } from "./dither";
import { createHeroObjects, type HeroObjects } from "./heroObjects";
import { HERO_OBJECTS, HERO_START_S, heroFrame, heroRotation, heroVerticalFov } from "./heroModel";

export interface HeroOptions {
  onShape?(name: string): void;
  /** The dot cell in CSS pixels (4 by default). */
  cell?: number;
  onFailure?(): void;
  reduceMotion?: boolean;
}

export interface HeroHandle {
  destroy(): void;
}

const CREAM = "rgb(243, 241, 234)";
const CYAN = "rgba(94, 200, 199, 0.7)";
const FRAME_INTERVAL_MS = 1000 / 30;
const MAX_STEP_S = 0.1;
const VIEW_MARGIN = 120;

const DITHER_VERTEX = /* glsl */ `
varying vec2 vUv;
void main() {
  vUv = uv;
  gl_Position = vec4(position.xy, 0.0, 1.0);
}`;

// One fragment per dot: red = lit, green = on the morph front.
const DITHER_FRAGMENT = /* glsl */ `
uniform sampler2D tCurrent;
uniform sampler2D tNext;
uniform vec2 grid;
uniform float mixValue;
uniform float morphing;
uniform float bayer[64];
varying vec2 vUv;

float hash(vec2 p) { return fract(sin(p.x * 127.1 + p.y * 311.7) * 43758.5453123); }
float noise(vec2 p) {
  vec2 i = floor(p);
  vec2 f = p - i;
  vec2 u = f * f * (3.0 - 2.0 * f);
  float a = hash(i);
  float b = hash(i + vec2(1.0, 0.0));
  float c = hash(i + vec2(0.0, 1.0));
  float d = hash(i + vec2(1.0, 1.0));
  return a + (b - a) * u.x + (c - a) * u.y + (a - b - c + d) * u.x * u.y;
}
float luminance(sampler2D source, vec2 cell) {
  vec2 texel = 1.0 / (grid * 4.0);
  float sum = 0.0;
  for (int i = 0; i < 4; i++) {
    vec2 offset = vec2(i == 1 || i == 3 ? 2.5 : 0.5, i >= 2 ? 2.5 : 0.5) + vec2(0.5);
    vec3 c = texture2D(source, (cell * 4.0 + offset) * texel).rgb;
    sum += dot(c, vec3(0.2126, 0.7152, 0.0722));
  }
  float l = 1.0 - exp(-(sum / 4.0) * 1.6);
  return smoothstep(0.2, 0.68, pow(l, 1.0 / 2.2));
}
void main() {
  vec2 cell = floor(vUv * grid);
  vec2 fromTop = vec2(cell.x, grid.y - 1.0 - cell.y);
  int index = int(mod(fromTop.y, 8.0)) * 8 + int(mod(fromTop.x, 8.0));
  float threshold = 0.5 / 64.0;
  for (int i = 0; i < 64; i++) { if (i == index) threshold += bayer[i] / 64.0; }
  float l = luminance(tCurrent, cell);
  float edge = 0.0;
  if (morphing > 0.5) {
    vec2 centred = (fromTop + 0.5 - grid * 0.5) / (0.5 * min(grid.x, grid.y));
    float front = 0.55 * clamp(1.45 * length(centred), 0.0, 1.0)
      + 0.45 * (0.7 * noise(fromTop * 0.085) + 0.3 * noise(fromTop * 0.21 + 7.0));
    float t = -0.03 + 1.06 * mixValue;
    if (front < t) l = luminance(tNext, cell);
    if (abs(front - t) < 0.01) edge = 1.0;
  }
  gl_FragColor = vec4(l > threshold ? 1.0 : 0.0, edge, 0.0, 1.0);
}`;

interface Shared {
  renderer: THREE.WebGLRenderer;
  objects: HeroObjects;
  scene: THREE.Scene;
  camera: THREE.PerspectiveCamera;
  pivot: THREE.Group;
  ditherScene: THREE.Scene;
  ditherCamera: THREE.OrthographicCamera;
  ditherMaterial: THREE.ShaderMaterial;
  quad: THREE.BufferGeometry;
  lost: boolean;
}

let shared: Shared | undefined;
const instances = new Set<Instance>();
let frameRequest: number | undefined;
let lastFrame: number | undefined;

function createShared(): Shared | undefined {
  let renderer: THREE.WebGLRenderer;
  try {
    renderer = new THREE.WebGLRenderer({ alpha: true, antialias: false, powerPreference: "high-performance" });
  } catch {
    return undefined;
  }
  renderer.toneMapping = THREE.ACESFilmicToneMapping;
  renderer.setClearColor(0x000000, 0);
  let objects: HeroObjects;
  try {
    objects = createHeroObjects(renderer);
  } catch {
    renderer.dispose();
    return undefined;
  }
  const scene = new THREE.Scene();
  scene.environment = objects.environment;
  const light = new THREE.DirectionalLight(0xffffff, 1.6);
  light.position.set(-3, 4.5, 5);
  scene.add(light);
  const pivot = new THREE.Group();
  scene.add(pivot);
  const camera = new THREE.PerspectiveCamera(26, 1, 0.1, 50);
  camera.position.set(0, 0, 6.2);
  camera.lookAt(0, 0, 0);
  const ditherMaterial = new THREE.ShaderMaterial({
    vertexShader: DITHER_VERTEX,
    fragmentShader: DITHER_FRAGMENT,
    uniforms: {
      tCurrent: { value: null },
      tNext: { value: null },
      grid: { value: new THREE.Vector2(1, 1) },
      mixValue: { value: 0 },
      morphing: { value: 0 },
      bayer: { value: [...BAYER_8] },
    },
    depthTest: false,
    depthWrite: false,
  });
  const quad = new THREE.PlaneGeometry(2, 2);
  const ditherScene = new THREE.Scene();
  ditherScene.add(new THREE.Mesh(quad, ditherMaterial));
  const ditherCamera = new THREE.OrthographicCamera(-1, 1, 1, -1, 0, 1);
  const state: Shared = { renderer, objects, scene, camera, pivot, ditherScene, ditherCamera, ditherMaterial, quad, lost: false };
  renderer.domElement.addEventListener("webglcontextlost", (event) => {
    event.preventDefault();
    state.lost = true;
    for (const instance of [...instances]) instance.fail();
  });
  if (typeof document !== "undefined" && document.fonts?.load) {
    void document.fonts.load('700 64px "Inter Variable"', "₿").then(
      () => {
        if (shared === state && !state.lost) {
          objects.redrawEmblem();
          for (const instance of instances) instance.invalidate();
        }
      },
      () => undefined,
    );
  }
  return state;
}

function releaseShared(): void {
  if (!shared) return;
  const { renderer, objects, ditherMaterial, quad } = shared;
  shared = undefined;
  objects.dispose();
  ditherMaterial.dispose();
  quad.dispose();
  renderer.dispose();
  renderer.forceContextLoss();
}

class Instance {
  private time = HERO_START_S;
  private shape: string | undefined;
  private grid: DotGrid | undefined;
  private targets: [THREE.WebGLRenderTarget, THREE.WebGLRenderTarget, THREE.WebGLRenderTarget] | undefined;
  private pixels: Uint8Array = new Uint8Array(0);
  private dirty = true;
  private failed = false;
  private readonly observer: ResizeObserver | undefined;

  constructor(
    private readonly canvas: HTMLCanvasElement,
    private readonly context: CanvasRenderingContext2D,
    private readonly options: HeroOptions,
  ) {
    this.observer = typeof ResizeObserver === "function" ? new ResizeObserver(() => this.invalidate()) : undefined;
    this.observer?.observe(canvas);
  }

  get still(): boolean {
    return this.options.reduceMotion === true;
  }

  invalidate(): void {
    this.dirty = true;
    requestFrames();
  }

  /** Whether the canvas is within 120 pixels of the viewport. */
  visible(): boolean {
    const rect = this.canvas.getBoundingClientRect();
    return (
      rect.bottom >= -VIEW_MARGIN &&
      rect.right >= -VIEW_MARGIN &&
      rect.top <= window.innerHeight + VIEW_MARGIN &&
      rect.left <= window.innerWidth + VIEW_MARGIN
    );
  }

  /** Whether this instance still wants frames: animated ones always, still ones only when dirty. */
  wantsFrame(): boolean {
    return !this.failed && (!this.still || this.dirty);
  }

  step(dt: number): void {
    if (this.failed || !shared || shared.lost) return;
    if (!this.still) this.time += dt;
    if (!this.visible()) return;
    try {
      this.draw(shared);
      this.dirty = false;
    } catch {
      this.fail();
    }
  }

  fail(): void {
    if (this.failed) return;
    this.failed = true;
    this.options.onFailure?.();
  }

  private layout(ratio: number): DotGrid {
    const width = Math.max(1, Math.round((this.canvas.clientWidth || this.canvas.width) * ratio));
    const height = Math.max(1, Math.round((this.canvas.clientHeight || this.canvas.height) * ratio));
    if (this.canvas.width !== width) this.canvas.width = width;
    if (this.canvas.height !== height) this.canvas.height = height;
    const grid = dotGrid(width, height, this.options.cell ?? 4, ratio);
    if (!this.grid || grid.columns !== this.grid.columns || grid.rows !== this.grid.rows || !this.targets) {
      for (const target of this.targets ?? []) target.dispose();
      const columns = Math.max(1, grid.columns);
      const rows = Math.max(1, grid.rows);
      const scene = () => new THREE.WebGLRenderTarget(columns * 4, rows * 4, { depthBuffer: true });
      this.targets = [scene(), scene(), new THREE.WebGLRenderTarget(columns, rows, { depthBuffer: false })];
      this.pixels = new Uint8Array(columns * rows * 4);
    }
    this.grid = grid;
    return grid;
  }

  private renderObject(state: Shared, index: number, within: number, target: THREE.WebGLRenderTarget): void {
    const object = HERO_OBJECTS[index];
    const mesh = state.objects.meshes[object.shape];
    const rotation = heroRotation(object, this.time, within, this.still);
    state.pivot.clear();
    state.pivot.add(mesh);
    state.pivot.rotation.set(rotation.x, rotation.y, rotation.z);
    state.pivot.scale.setScalar(object.scale);
    state.renderer.setRenderTarget(target);
    state.renderer.clear();
    state.renderer.render(state.scene, state.camera);
  }

  private draw(state: Shared): void {
    const ratio = pixelRatio();
    const grid = this.layout(ratio);
    const [current, next, dots] = this.targets!;
    const frame = heroFrame(this.still ? HERO_START_S : this.time);
    const shown = HERO_OBJECTS[frame.next ?? frame.current].name;
    if (shown !== this.shape) {
      this.shape = shown;
      this.options.onShape?.(shown);
    }
    state.camera.fov = heroVerticalFov(this.canvas.width, this.canvas.height);
    state.camera.aspect = this.canvas.width / this.canvas.height;
    state.camera.updateProjectionMatrix();
    const morphing = frame.next !== undefined;
    this.renderObject(state, frame.current, morphing ? frame.within + 4 : frame.within, current);
    if (morphing) this.renderObject(state, frame.next!, frame.within, next);
    const uniforms = state.ditherMaterial.uniforms;
    uniforms.tCurrent.value = current.texture;
    uniforms.tNext.value = next.texture;
    uniforms.grid.value.set(Math.max(1, grid.columns), Math.max(1, grid.rows));
    uniforms.mixValue.value = frame.mix;
    uniforms.morphing.value = morphing ? 1 : 0;
    state.renderer.setRenderTarget(dots);
    state.renderer.render(state.ditherScene, state.ditherCamera);
    state.renderer.setRenderTarget(null);
    const columns = Math.max(1, grid.columns);
    const rows = Math.max(1, grid.rows);
    state.renderer.readRenderTargetPixels(dots, 0, 0, columns, rows, this.pixels);
    this.paint(grid);
  }

  /** Draws the lit dots, 75% of their cell, cream; morph-front dots cyan. */
  private paint(grid: DotGrid): void {
    const context = this.context;
    context.clearRect(0, 0, this.canvas.width, this.canvas.height);
    const dot = grid.cell * 0.75;
    const inset = (grid.cell - dot) / 2;
    const lit = new Path2D();
    const edge = new Path2D();
    for (let row = 0; row < grid.rows; row += 1) {
      // The read-back's first row is the bottom of the picture.
      const source = (grid.rows - 1 - row) * grid.columns;
      for (let column = 0; column < grid.columns; column += 1) {
        const i = (source + column) * 4;
        const x = grid.offsetX + column * grid.cell + inset;
        const y = grid.offsetY + row * grid.cell + inset;
        if (this.pixels[i + 1] > 127) edge.rect(x, y, dot, dot);
        else if (this.pixels[i] > 127) lit.rect(x, y, dot, dot);
      }
    }
    context.fillStyle = CREAM;
    context.fill(lit);
    context.fillStyle = CYAN;
    context.fill(edge);
  }

  dispose(): void {
    this.observer?.disconnect();
    for (const target of this.targets ?? []) target.dispose();
    this.targets = undefined;
  }
}

function onVisibility(): void {
  if (document.hidden) {
    if (frameRequest !== undefined) cancelAnimationFrame(frameRequest);
    frameRequest = undefined;
    lastFrame = undefined;
  } else {
    for (const instance of instances) instance.invalidate();
  }
}

function requestFrames(): void {
  if (frameRequest !== undefined || document.hidden) return;
  if (![...instances].some((instance) => instance.wantsFrame())) return;
  frameRequest = requestAnimationFrame(tick);
}

/** The one frame loop: at most 30 frames a second, a step of at most 0.1 s. */
function tick(now: number): void {
  frameRequest = undefined;
  if (lastFrame !== undefined && now - lastFrame < FRAME_INTERVAL_MS - 1) {
    requestFrames();
    return;
  }
  const dt = lastFrame === undefined ? 0 : Math.min(MAX_STEP_S, (now - lastFrame) / 1000);
  lastFrame = now;
  for (const instance of [...instances]) if (instance.wantsFrame()) instance.step(dt);
  requestFrames();
}

/** Starts the 3-D artwork on the canvas; nothing when no WebGL context can be created. */
export function mountHero(canvas: HTMLCanvasElement, options: HeroOptions = {}): HeroHandle | undefined {
  const context = canvas.getContext("2d");
  if (!context) return undefined;
  if (!shared || shared.lost) {
    if (shared) releaseShared();
    shared = createShared();
    if (!shared) return undefined;
  }
  const instance = new Instance(canvas, context, options);
  if (instances.size === 0) document.addEventListener("visibilitychange", onVisibility);
  instances.add(instance);
  instance.invalidate();
  let destroyed = false;
  return {
    destroy() {
      if (destroyed) return;
      destroyed = true;
      instance.dispose();
      instances.delete(instance);
      if (instances.size === 0) {
        document.removeEventListener("visibilitychange", onVisibility);
        if (frameRequest !== undefined) cancelAnimationFrame(frameRequest);
        frameRequest = undefined;
        lastFrame = undefined;
        releaseShared();
      }
    },
  };
}
