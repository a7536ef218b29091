// The sign-in artwork's six objects, modelled procedurally in three metallic finishes, and the
// studio that lights them. Everything made here is released by `disposeHeroObjects`.
import * as THREE from "three";
import { RoundedBoxGeometry } from "three/examples/jsm/geometries/RoundedBoxGeometry.js";
import { mergeGeometries } from "three/examples/jsm/utils/BufferGeometryUtils.js";
import type { HeroShape } from "./heroModel";

export interface HeroObjects {
  meshes: Record<HeroShape, THREE.Mesh>;
  environment: THREE.Texture;
  /** Draws the coin's emblem again (once the Inter font has loaded). */
  redrawEmblem(): void;
  dispose(): void;
}

const TEXTURE_SIZE = 512;

function finishes() {
  return {
    chrome: new THREE.MeshStandardMaterial({ color: 0xd9dadc, metalness: 1, roughness: 0.1 }),
    satin: new THREE.MeshStandardMaterial({ color: 0xb8babd, metalness: 1, roughness: 0.34 }),
    dark: new THREE.MeshStandardMaterial({ color: 0x55575a, metalness: 1, roughness: 0.2 }),
  };
}

function canvasTexture(size: number, height = size): { canvas: HTMLCanvasElement; context: CanvasRenderingContext2D } {
  const canvas = document.createElement("canvas");
  canvas.width = size;
  canvas.height = height;
  const context = canvas.getContext("2d");
  if (!context) throw new Error("no 2-D context for a texture");
  return { canvas, context };
}

/** The emblem's height field: a raised ring and a raised "₿", white on black. */
function drawEmblemHeight(context: CanvasRenderingContext2D): void {
  const size = TEXTURE_SIZE;
  context.fillStyle = "#000";
  context.fillRect(0, 0, size, size);
  context.strokeStyle = "#fff";
  context.lineWidth = size * 0.035;
  context.beginPath();
  context.arc(size / 2, size / 2, size * 0.42, 0, Math.PI * 2);
  context.stroke();
  context.fillStyle = "#fff";
  context.font = `700 ${Math.round(size * 0.5)}px "Inter Variable", Inter, sans-serif`;
  context.textAlign = "center";
  context.textBaseline = "middle";
  context.fillText("₿", size / 2, size / 2 + size * 0.02);
}

/** Albedo, normal and roughness maps from the emblem's height field. */
function paintEmblemMaps(albedo: CanvasRenderingContext2D, normal: CanvasRenderingContext2D, rough: CanvasRenderingContext2D) {
  const size = TEXTURE_SIZE;
  const { context: heightContext } = canvasTexture(size);
  drawEmblemHeight(heightContext);
  const height = heightContext.getImageData(0, 0, size, size).data;
  const h = (x: number, y: number) => height[(Math.min(size - 1, Math.max(0, y)) * size + Math.min(size - 1, Math.max(0, x))) * 4] / 255;
  const albedoData = albedo.createImageData(size, size);
  const normalData = normal.createImageData(size, size);
  const roughData = rough.createImageData(size, size);
  for (let y = 0; y < size; y += 1) {
    for (let x = 0; x < size; x += 1) {
      const i = (y * size + x) * 4;
      const raised = h(x, y);
      const dx = (h(x + 1, y) - h(x - 1, y)) * 2.5;
      const dy = (h(x, y + 1) - h(x, y - 1)) * 2.5;
      const length = Math.hypot(dx, dy, 1);
      normalData.data.set([((-dx / length) * 0.5 + 0.5) * 255, ((dy / length) * 0.5 + 0.5) * 255, (1 / length) * 255, 255], i);
      const tone = 200 + raised * 40;
      albedoData.data.set([tone, tone, tone + 2, 255], i);
      const roughness = (0.32 - raised * 0.2) * 255;
      roughData.data.set([roughness, roughness, roughness, 255], i);
    }
  }
  albedo.putImageData(albedoData, 0, 0);
  normal.putImageData(normalData, 0, 0);
  rough.putImageData(roughData, 0, 0);
}

/** The coin's reeded edge as a normal map strip: one ridge per repeat. */
function reededNormal(): THREE.CanvasTexture {
  const { canvas, context } = canvasTexture(32, 4);
  const data = context.createImageData(32, 4);
  for (let x = 0; x < 32; x += 1) {
    const slope = Math.cos((x / 32) * Math.PI * 2);
    const length = Math.hypot(slope, 1);
    for (let y = 0; y < 4; y += 1) data.data.set([((slope / length) * 0.5 + 0.5) * 255, 128, (1 / length) * 255, 255], (y * 32 + x) * 4);
  }
  context.putImageData(data, 0, 0);
  const texture = new THREE.CanvasTexture(canvas);
  texture.wrapS = THREE.RepeatWrapping;
  texture.repeat.set(110, 1);
  return texture;
}

function boltShape(): THREE.Shape {
  const shape = new THREE.Shape();
  const points: [number, number][] = [
    [0.18, 1.1],
    [-0.55, -0.05],
    [-0.05, -0.05],
    [-0.25, -1.1],
    [0.55, 0.15],
    [0.05, 0.15],
    [0.3, 1.1],
  ];
  shape.moveTo(...points[0]);
  for (const point of points.slice(1)) shape.lineTo(...point);
  shape.closePath();
  return shape;
}

/** The studio: an inner sphere brighter towards the top and four emissive panels, prefiltered once. */
function studioEnvironment(renderer: THREE.WebGLRenderer): { texture: THREE.Texture; dispose(): void } {
  const studio = new THREE.Scene();
  const sphereGeometry = new THREE.SphereGeometry(10, 48, 24);
  const colours = new Float32Array(sphereGeometry.attributes.position.count * 3);
  for (let i = 0; i < sphereGeometry.attributes.position.count; i += 1) {
    const y = sphereGeometry.attributes.position.getY(i) / 10;
    const brightness = 0.08 + 0.32 * Math.max(0, (y + 1) / 2) ** 2;
    colours.set([brightness, brightness, brightness], i * 3);
  }
  sphereGeometry.setAttribute("color", new THREE.BufferAttribute(colours, 3));
  const sphereMaterial = new THREE.MeshBasicMaterial({ vertexColors: true, side: THREE.BackSide });
  studio.add(new THREE.Mesh(sphereGeometry, sphereMaterial));
  const panelGeometry = new THREE.PlaneGeometry(1, 1);
  const panelMaterial = new THREE.MeshBasicMaterial({ color: new THREE.Color(6, 6, 6), side: THREE.DoubleSide });
  const panels: [number, number, number, number, number][] = [
    [-5, 5, 3, 4, 2.5],
    [5, 3, 2, 3, 5],
    [0, 7, -3, 6, 1.5],
    [-2, -1, 6, 2, 3],
  ];
  for (const [x, y, z, width, height] of panels) {
    const panel = new THREE.Mesh(panelGeometry, panelMaterial);
    panel.position.set(x, y, z);
    panel.scale.set(width, height, 1);
    panel.lookAt(0, 0, 0);
    studio.add(panel);
  }
  const generator = new THREE.PMREMGenerator(renderer);
  const target = generator.fromScene(studio, 0.02);
  generator.dispose();
  sphereGeometry.dispose();
  sphereMaterial.dispose();
  panelGeometry.dispose();
  panelMaterial.dispose();
  return { texture: target.texture, dispose: () => target.dispose() };
}

export function createHeroObjects(renderer: THREE.WebGLRenderer): HeroObjects {
  const { chrome, satin, dark } = finishes();
  const disposables: { dispose(): void }[] = [chrome, satin, dark];
  const geometry = (made: THREE.BufferGeometry) => {
    disposables.push(made);
    return made;
  };

  // Coin: faces carrying the embossed emblem, a reeded rim.
  const albedo = canvasTexture(TEXTURE_SIZE);
  const normal = canvasTexture(TEXTURE_SIZE);
  const rough = canvasTexture(TEXTURE_SIZE);
  paintEmblemMaps(albedo.context, normal.context, rough.context);
  const albedoTexture = new THREE.CanvasTexture(albedo.canvas);
  albedoTexture.colorSpace = THREE.SRGBColorSpace;
  const normalTexture = new THREE.CanvasTexture(normal.canvas);
  const roughTexture = new THREE.CanvasTexture(rough.canvas);
  const reed = reededNormal();
  disposables.push(albedoTexture, normalTexture, roughTexture, reed);
  const face = new THREE.MeshStandardMaterial({
    color: 0xe4e5e7,
    metalness: 1,
    roughness: 1,
    map: albedoTexture,
    normalMap: normalTexture,
    roughnessMap: roughTexture,
  });
  const rim = new THREE.MeshStandardMaterial({ color: 0xd9dadc, metalness: 1, roughness: 0.18, normalMap: reed });
  disposables.push(face, rim);
  const coinGeometry = geometry(new THREE.CylinderGeometry(1, 1, 0.16, 96, 1, false));
  coinGeometry.rotateX(Math.PI / 2);
  const coin = new THREE.Mesh(coinGeometry, [rim, face, face]);

  // Ingot: a square frustum stretched into a bar, flat-shaded.
  const ingotGeometry = geometry(new THREE.CylinderGeometry(0.72, 1, 0.5, 4, 1).toNonIndexed());
  ingotGeometry.rotateY(Math.PI / 4);
  ingotGeometry.scale(1.35, 1, 0.7);
  ingotGeometry.computeVertexNormals();
  const ingot = new THREE.Mesh(ingotGeometry, satin);

  // Barrel: a bulging lathe with two dark hoops.
  const profile: THREE.Vector2[] = [];
  for (let i = 0; i <= 24; i += 1) {
    const y = -1 + (2 * i) / 24;
    profile.push(new THREE.Vector2(0.62 + 0.1 * (1 - y * y), y * 0.95));
  }
  profile.unshift(new THREE.Vector2(0, -0.95));
  profile.push(new THREE.Vector2(0, 0.95));
  const body = new THREE.LatheGeometry(profile, 64);
  const hoops = [-0.45, 0.45].map((y) => {
    const hoop = new THREE.TorusGeometry(0.705, 0.03, 8, 64);
    hoop.rotateX(Math.PI / 2);
    hoop.translate(0, y, 0);
    return hoop;
  });
  const barrelGeometry = geometry(mergeGeometries([body, ...hoops], true));
  for (const part of [body, ...hoops]) part.dispose();
  const barrel = new THREE.Mesh(barrelGeometry, [chrome, dark, dark]);

  // Globe: a satin sphere with chrome meridians and parallels.
  const ball = new THREE.SphereGeometry(0.95, 64, 32);
  const rings: THREE.BufferGeometry[] = [];
  for (let i = 0; i < 6; i += 1) {
    const meridian = new THREE.TorusGeometry(0.955, 0.01, 6, 96);
    meridian.rotateY((i * Math.PI) / 6);
    rings.push(meridian);
  }
  for (const latitude of [-0.6, -0.3, 0, 0.3, 0.6]) {
    const radius = Math.cos(latitude) * 0.955;
    const parallel = new THREE.TorusGeometry(radius, 0.01, 6, 96);
    parallel.rotateX(Math.PI / 2);
    parallel.translate(0, Math.sin(latitude) * 0.955, 0);
    rings.push(parallel);
  }
  const globeGeometry = geometry(mergeGeometries([ball, mergeGeometries(rings)], true));
  ball.dispose();
  for (const ring of rings) ring.dispose();
  const globe = new THREE.Mesh(globeGeometry, [satin, chrome]);

  // Chip: a dark rounded package, a satin die and chrome pins on four sides.
  const packageBody = new RoundedBoxGeometry(1.5, 0.2, 1.5, 3, 0.05);
  const die = new RoundedBoxGeometry(0.8, 0.06, 0.8, 2, 0.02);
  die.translate(0, 0.13, 0);
  const pins: THREE.BufferGeometry[] = [];
  for (let i = 0; i < 8; i += 1) {
    const along = -0.6 + (i * 1.2) / 7;
    for (const [x, z, sx, sz] of [
      [along, 0.86, 0.07, 0.22],
      [along, -0.86, 0.07, 0.22],
      [0.86, along, 0.22, 0.07],
      [-0.86, along, 0.22, 0.07],
    ] as const) {
      const pin = new THREE.BoxGeometry(sx, 0.04, sz);
      pin.translate(x, -0.04, z);
      pins.push(pin);
    }
  }
  // The rounded boxes come without an index: the pins join them as unindexed triangles too.
  const pinGeometry = mergeGeometries(pins).toNonIndexed();
  const chipGeometry = geometry(mergeGeometries([packageBody, die, pinGeometry], true));
  pinGeometry.dispose();
  for (const part of [packageBody, die, ...pins]) part.dispose();
  const chip = new THREE.Mesh(chipGeometry, [dark, satin, chrome]);

  // Bolt: an extruded lightning bolt with a bevel.
  const boltGeometry = geometry(
    new THREE.ExtrudeGeometry(boltShape(), { depth: 0.22, bevelEnabled: true, bevelThickness: 0.05, bevelSize: 0.04, bevelSegments: 3 }),
  );
  boltGeometry.center();
  const bolt = new THREE.Mesh(boltGeometry, chrome);

  const environment = studioEnvironment(renderer);
  disposables.push(environment);

  return {
    meshes: { coin, ingot, barrel, globe, chip, bolt },
    environment: environment.texture,
    redrawEmblem() {
      paintEmblemMaps(albedo.context, normal.context, rough.context);
      albedoTexture.needsUpdate = true;
      normalTexture.needsUpdate = true;
      roughTexture.needsUpdate = true;
    },
    dispose() {
      for (const item of disposables) item.dispose();
    },
  };
}
