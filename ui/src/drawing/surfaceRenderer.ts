// The 3-D probability surface of the sheets screen: strikes across, horizons in depth, the fair
// probability up. Drawn on demand only (after new data, a camera move or a resize), at most every
// 250 ms; labels are page elements laid over the canvas.
import * as THREE from "three";
import { OrbitControls } from "three/examples/jsm/controls/OrbitControls.js";
import {
  Framing,
  SURFACE_DEPTH,
  SURFACE_HEIGHT,
  SURFACE_WIDTH,
  keepInside,
  layoutSurface,
  placeSpotLabel,
  surfaceColour,
  type Box,
  type SurfaceInput,
  type SurfaceLayout,
} from "./surfaceModel";

export interface SurfaceHandle {
  reset(): void;
  orbit(angle: number): void;
  zoom(factor: number): void;
  update(input: SurfaceInput): void;
  destroy(): void;
}

const MIN_DISTANCE = 3;
const MAX_DISTANCE = 30;
const DRAW_INTERVAL_MS = 250;
const FRAME_DIRECTION = new THREE.Vector3(1.15, 0.52, 1.3).normalize();
const TEAL = 0x5ec8c7;

/** Texts alike but for which digits they show. */
function sameShape(a: string, b: string): boolean {
  return a.length === b.length && a.replace(/[0-9]/g, "0") === b.replace(/[0-9]/g, "0");
}

function label(layer: HTMLElement, text: string, className: string): HTMLSpanElement {
  const element = document.createElement("span");
  element.className = `surface-label ${className}`;
  element.textContent = text;
  layer.append(element);
  return element;
}

export function mountSurface(
  canvas: HTMLCanvasElement,
  onPick: (id: string) => void,
  onFailure: () => void,
): SurfaceHandle | undefined {
  let renderer: THREE.WebGLRenderer;
  try {
    renderer = new THREE.WebGLRenderer({ canvas, antialias: true, alpha: false });
  } catch {
    return undefined;
  }
  renderer.setPixelRatio(Math.min(2, window.devicePixelRatio || 1));
  renderer.setClearColor(0x0f1011, 1);

  const scene = new THREE.Scene();
  const camera = new THREE.PerspectiveCamera(35, 1, 0.1, 100);
  camera.position.set(8, 4, 8);
  camera.lookAt(0, 1, 0);
  scene.add(new THREE.AmbientLight(0xffffff, 0.7));
  const sun = new THREE.DirectionalLight(0xffffff, 1.2);
  sun.position.set(-3, 6, 4);
  scene.add(sun);

  const controls = new OrbitControls(camera, canvas);
  controls.enablePan = false;
  controls.enableDamping = false;
  controls.minDistance = MIN_DISTANCE;
  controls.maxDistance = MAX_DISTANCE;
  controls.maxPolarAngle = Math.PI / 2 - 0.04;
  controls.target.set(0, 1, 0);
  controls.update();

  // Fixed furniture: the floor grid and the axes.
  const grid = new THREE.GridHelper(SURFACE_WIDTH, 8, 0x474c52, 0x30343a);
  grid.scale.set(1, 1, SURFACE_DEPTH / SURFACE_WIDTH);
  for (const material of [grid.material].flat()) {
    material.transparent = true;
    material.opacity = 0.35;
  }
  scene.add(grid);
  const axes = new THREE.LineSegments(
    new THREE.BufferGeometry().setFromPoints([
      new THREE.Vector3(-SURFACE_WIDTH / 2, 0, -SURFACE_DEPTH / 2),
      new THREE.Vector3(SURFACE_WIDTH / 2, 0, -SURFACE_DEPTH / 2),
      new THREE.Vector3(-SURFACE_WIDTH / 2, 0, -SURFACE_DEPTH / 2),
      new THREE.Vector3(-SURFACE_WIDTH / 2, SURFACE_HEIGHT, -SURFACE_DEPTH / 2),
      new THREE.Vector3(-SURFACE_WIDTH / 2, 0, -SURFACE_DEPTH / 2),
      new THREE.Vector3(-SURFACE_WIDTH / 2, 0, SURFACE_DEPTH / 2),
    ]),
    new THREE.LineBasicMaterial({ color: 0x72777c, transparent: true, opacity: 0.6 }),
  );
  scene.add(axes);

  // What changes with the data lives in one group; its geometry is kept while the grid's shape is.
  const dataGroup = new THREE.Group();
  scene.add(dataGroup);
  const selectedGroup = new THREE.Group();
  dataGroup.add(selectedGroup);
  const pickable: THREE.Mesh[] = [];
  // The points are a few pixels across: eight segments round them, and each draw of the picture
  // shades every vertex of every point in software where there is no GPU.
  const sphere = new THREE.SphereGeometry(0.045, 8, 6);
  const glow = new THREE.SphereGeometry(0.09, 8, 6);
  const selectedSphere = new THREE.SphereGeometry(0.085, 20, 16);
  const ring = new THREE.RingGeometry(0.12, 0.145, 40);
  const pointMaterial = new THREE.MeshStandardMaterial({ color: 0xfffdf0, roughness: 0.4 });
  const glowMaterial = new THREE.MeshBasicMaterial({ color: 0xfffdf0, transparent: true, opacity: 0.12, depthWrite: false });
  const selectedMaterial = new THREE.MeshStandardMaterial({ color: TEAL, roughness: 0.35 });
  const ringMaterial = new THREE.MeshBasicMaterial({ color: TEAL, side: THREE.DoubleSide, depthTest: false });
  // The data's materials live as long as the surface: a material made anew for each update would
  // have its shader program compiled and linked again on the next draw.
  const surfaceMaterial = new THREE.MeshStandardMaterial({
    vertexColors: true,
    side: THREE.DoubleSide,
    transparent: true,
    opacity: 0.7,
    roughness: 0.6,
  });
  const meshLineMaterial = new THREE.LineBasicMaterial({ color: 0xe1e3dc, transparent: true, opacity: 0.22 });
  const spotMaterial = new THREE.MeshBasicMaterial({ color: TEAL, transparent: true, opacity: 0.23, side: THREE.DoubleSide, depthWrite: false });
  const spotOutlineMaterial = new THREE.LineBasicMaterial({ color: TEAL, transparent: true, opacity: 0.65 });
  // The spot's plane and outline keep their size; they move with the spot.
  const spotPlane = new THREE.Mesh(new THREE.PlaneGeometry(4.2, 2.3), spotMaterial);
  spotPlane.rotation.y = Math.PI / 2;
  const spotOutline = new THREE.LineSegments(new THREE.EdgesGeometry(spotPlane.geometry), spotOutlineMaterial);
  spotOutline.rotation.copy(spotPlane.rotation);
  spotPlane.visible = spotOutline.visible = false;
  dataGroup.add(spotPlane, spotOutline);
  let surface: { shape: string; mesh: THREE.Mesh } | undefined;
  let meshLines: { shape: string; lines: THREE.LineSegments } | undefined;
  let instances: { spheres: THREE.InstancedMesh; glows: THREE.InstancedMesh } | undefined;
  const scratchColour = new THREE.Color();
  const scratchMatrix = new THREE.Matrix4();
  const scratchPoint = new THREE.Vector3();
  const sharedMaterials: THREE.Material[] = [
    pointMaterial,
    glowMaterial,
    selectedMaterial,
    ringMaterial,
    surfaceMaterial,
    meshLineMaterial,
    spotMaterial,
    spotOutlineMaterial,
  ];

  const layer = document.createElement("div");
  layer.className = "surface-labels";
  layer.setAttribute("aria-hidden", "true");
  canvas.parentElement?.append(layer);
  // Each label keeps its measured size until its text changes: reading a size lays the page out,
  // and placing the labels between such reads would lay it out again for every label.
  interface PlacedLabel {
    element: HTMLSpanElement;
    anchor: THREE.Vector3;
    spot?: boolean;
    size?: { width: number; height: number };
  }
  let labels: PlacedLabel[] = [];

  const framing = new Framing();
  let layout: SurfaceLayout | undefined;
  let anchors: THREE.Vector3[] = [];
  let destroyed = false;
  let failed = false;
  let lastDraw = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let applyingCamera = false;
  let shownKey: string | undefined;

  const fail = () => {
    if (failed || destroyed) return;
    failed = true;
    onFailure();
  };

  const disposeGroup = (group: THREE.Group) => {
    group.traverse((object) => {
      if (object instanceof THREE.InstancedMesh) object.dispose();
      if (object instanceof THREE.Mesh || object instanceof THREE.LineSegments) {
        if (![sphere, glow, selectedSphere, ring].includes(object.geometry)) object.geometry.dispose();
        const material = object.material as THREE.Material;
        if (!sharedMaterials.includes(material)) material.dispose();
      }
    });
  };

  const size = () => ({ width: canvas.clientWidth || canvas.width || 1, height: canvas.clientHeight || canvas.height || 1 });
  // The canvas's size and the camera toolbar's box over it, read when the canvas is resized.
  let frameSize = { width: 1, height: 1 };
  let toolbarBox: Box | undefined;
  const measureFrame = () => {
    frameSize = size();
    const toolbar = canvas.parentElement?.parentElement?.querySelector<HTMLElement>('[role="toolbar"]');
    if (!toolbar) {
      toolbarBox = undefined;
      return;
    }
    const outer = canvas.getBoundingClientRect();
    const inner = toolbar.getBoundingClientRect();
    toolbarBox = { left: inner.left - outer.left, top: inner.top - outer.top, width: inner.width, height: inner.height };
  };

  const placeLabels = () => {
    const { width, height } = frameSize;
    // Every read first (one layout for the labels that are new or changed), then every write.
    for (const entry of labels) {
      // A hidden label measures nothing; it is measured again once shown.
      if (!entry.size?.width) entry.size = { width: entry.element.offsetWidth, height: entry.element.offsetHeight };
    }
    const obstacles: Box[] = toolbarBox ? [toolbarBox] : [];
    for (const point of layout?.points ?? []) {
      if (!point.selected) continue;
      const projected = scratchPoint.set(point.x, point.y, point.z).project(camera);
      obstacles.push({
        left: ((projected.x + 1) / 2) * width - 14,
        top: ((1 - projected.y) / 2) * height - 14,
        width: 28,
        height: 28,
      });
    }
    const spotLabels: typeof labels = [];
    for (const entry of labels) {
      if (entry.spot) {
        spotLabels.push(entry);
        continue;
      }
      const projected = scratchPoint.copy(entry.anchor).project(camera);
      const measured = entry.size ?? { width: 0, height: 0 };
      const box = keepInside(
        {
          left: ((projected.x + 1) / 2) * width - measured.width / 2,
          top: ((1 - projected.y) / 2) * height - measured.height / 2,
          width: measured.width,
          height: measured.height,
        },
        { width, height },
      );
      // Whole pixels: a label whose anchor moved by a fraction of one keeps its place.
      entry.element.style.transform = `translate(${Math.round(box.left)}px, ${Math.round(box.top)}px)`;
      obstacles.push(box);
    }
    for (const entry of spotLabels) {
      const projected = scratchPoint.copy(entry.anchor).project(camera);
      const measured = entry.size ?? { width: 0, height: 0 };
      const wanted = {
        left: ((projected.x + 1) / 2) * width - measured.width / 2,
        top: ((1 - projected.y) / 2) * height - measured.height / 2,
        width: measured.width || 1,
        height: measured.height || 1,
      };
      const place = placeSpotLabel(wanted, { width, height }, obstacles);
      entry.element.hidden = place === undefined;
      if (place) entry.element.style.transform = `translate(${Math.round(place.left)}px, ${Math.round(place.top)}px)`;
    }
  };

  // What the canvas shows, in steps far below a pixel: the camera, every point and the spot's
  // plane. New data that moves none of them by such a step (a new price moves the strikes with the
  // spot, and the points stay where they were) leaves the picture as it is; only the labels change.
  const STEPS = 1e4;
  const step = (value: number) => Math.round(value * STEPS);
  const pictureKey = () => {
    const parts = [camera.position.x, camera.position.y, camera.position.z, controls.target.x, controls.target.y, controls.target.z].map(step);
    for (const point of layout?.points ?? []) parts.push(step(point.x), step(point.y), step(point.z), step(point.probability), point.selected ? 1 : 0);
    parts.push(layout?.spot ? step(layout.spot.x) : Number.NaN);
    return parts.join(",");
  };
  let drawnPicture: string | undefined;

  const drawNow = () => {
    timer = undefined;
    if (destroyed || failed) return;
    lastDraw = performance.now();
    try {
      renderer.render(scene, camera);
      drawnPicture = pictureKey();
      placeLabels();
    } catch {
      fail();
    }
  };

  /** Draws on demand, at most once every 250 ms. */
  const requestDraw = () => {
    if (destroyed || failed || timer !== undefined) return;
    const wait = Math.max(0, lastDraw + DRAW_INTERVAL_MS - performance.now());
    timer = setTimeout(drawNow, wait);
  };

  const frame = () => {
    if (anchors.length === 0) return;
    const box = new THREE.Box3().setFromPoints(anchors);
    const centre = box.getCenter(new THREE.Vector3());
    // Back off along the framing direction until every anchor lies within 87% of the view.
    let distance = Math.min(MAX_DISTANCE, Math.max(MIN_DISTANCE, box.getSize(new THREE.Vector3()).length()));
    for (let pass = 0; pass < 5; pass += 1) {
      camera.position.copy(centre).addScaledVector(FRAME_DIRECTION, distance);
      camera.lookAt(centre);
      camera.updateMatrixWorld();
      let extent = 0;
      for (const anchor of anchors) {
        const projected = scratchPoint.copy(anchor).project(camera);
        extent = Math.max(extent, Math.abs(projected.x), Math.abs(projected.y));
      }
      if (!(extent > 0)) break;
      distance = Math.min(MAX_DISTANCE, Math.max(MIN_DISTANCE, distance * (extent / 0.87)));
    }
    camera.position.copy(centre).addScaledVector(FRAME_DIRECTION, distance);
    applyingCamera = true;
    controls.target.copy(centre);
    controls.update();
    applyingCamera = false;
  };

  const resize = () => {
    measureFrame();
    // A new width can wrap a label's text anew.
    for (const entry of labels) entry.size = undefined;
    const { width, height } = frameSize;
    renderer.setSize(width, height, false);
    camera.aspect = width / height;
    camera.updateProjectionMatrix();
    if (framing.resized()) frame();
    placeLabels();
    requestDraw();
  };

  const rebuild = (input: SurfaceInput) => {
    // The labels of the last picture are kept where the new one shows the same text, with their
    // sizes; the spot's, whose text moves with the price, is kept and measured again; the rest
    // leave the page.
    const previous = new Map<string, PlacedLabel[]>();
    for (const entry of labels) {
      const key = `${entry.element.className}\n${entry.element.textContent}`;
      previous.set(key, [...(previous.get(key) ?? []), entry]);
    }
    const oldSpot = labels.find((entry) => entry.spot);
    const kept = new Set<HTMLSpanElement>();
    labels = [];
    const place = (text: string, className: string, anchor: THREE.Vector3, spot?: boolean) => {
      const same = previous.get(`surface-label ${className}\n${text}`)?.find((entry) => !kept.has(entry.element));
      if (same) {
        kept.add(same.element);
        labels.push({ element: same.element, size: same.size, anchor, spot });
      } else if (spot && oldSpot && !kept.has(oldSpot.element)) {
        kept.add(oldSpot.element);
        // Its digits are of one width: a price of the same shape keeps the size, and placing it
        // reads no layout.
        const size = sameShape(oldSpot.element.textContent ?? "", text) ? oldSpot.size : undefined;
        oldSpot.element.textContent = text;
        labels.push({ element: oldSpot.element, anchor, spot, size });
      } else {
        labels.push({ element: label(layer, text, className), anchor, spot });
      }
    };
    layout = layoutSurface(input);
    const { points, quads, lines } = layout;

    // The surface, its mesh lines and the points keep their geometry while the grid keeps its
    // shape (the same points, cells and lines, as from one price to the next): only their
    // positions and colours are written again.
    const drop = (object: THREE.Mesh | THREE.LineSegments | undefined) => {
      if (!object) return;
      dataGroup.remove(object);
      object.geometry.dispose();
    };
    const positions = new Float32Array(points.length * 3);
    points.forEach((point, index) => positions.set([point.x, point.y, point.z], index * 3));
    if (quads.length > 0) {
      const shape = `${points.length}|${quads.flat().join(",")}`;
      if (!surface || surface.shape !== shape) {
        drop(surface?.mesh);
        const geometry = new THREE.BufferGeometry();
        geometry.setAttribute("position", new THREE.BufferAttribute(new Float32Array(points.length * 3), 3));
        geometry.setAttribute("color", new THREE.BufferAttribute(new Float32Array(points.length * 3), 3));
        geometry.setIndex(quads.flatMap(([a, b, c, d]) => [a, b, c, a, c, d]));
        surface = { shape, mesh: new THREE.Mesh(geometry, surfaceMaterial) };
        dataGroup.add(surface.mesh);
      }
      const geometry = surface.mesh.geometry;
      const position = geometry.getAttribute("position") as THREE.BufferAttribute;
      const colour = geometry.getAttribute("color") as THREE.BufferAttribute;
      (position.array as Float32Array).set(positions);
      points.forEach((point, index) => {
        scratchColour.setRGB(...surfaceColour(point.probability), THREE.SRGBColorSpace);
        colour.setXYZ(index, scratchColour.r, scratchColour.g, scratchColour.b);
      });
      position.needsUpdate = true;
      colour.needsUpdate = true;
      geometry.computeVertexNormals();
      geometry.computeBoundingSphere();
    } else {
      drop(surface?.mesh);
      surface = undefined;
    }
    if (lines.length > 0) {
      const shape = `${points.length}|${lines.flat().join(",")}`;
      if (!meshLines || meshLines.shape !== shape) {
        drop(meshLines?.lines);
        const geometry = new THREE.BufferGeometry();
        geometry.setAttribute("position", new THREE.BufferAttribute(new Float32Array(lines.length * 6), 3));
        meshLines = { shape, lines: new THREE.LineSegments(geometry, meshLineMaterial) };
        dataGroup.add(meshLines.lines);
      }
      const position = meshLines.lines.geometry.getAttribute("position") as THREE.BufferAttribute;
      const ends = position.array as Float32Array;
      lines.forEach(([a, b], index) => {
        ends.set(positions.subarray(a * 3, a * 3 + 3), index * 6);
        ends.set(positions.subarray(b * 3, b * 3 + 3), index * 6 + 3);
      });
      position.needsUpdate = true;
      meshLines.lines.geometry.computeBoundingSphere();
    } else {
      drop(meshLines?.lines);
      meshLines = undefined;
    }
    // The plain points and their glows are one instanced mesh each (two draws, not two per point);
    // a selected point is a mesh of its own with its halo.
    const plain = points.filter((point) => !point.selected);
    if (instances && instances.spheres.count !== plain.length) {
      dataGroup.remove(instances.spheres, instances.glows);
      instances.spheres.dispose();
      instances.glows.dispose();
      instances = undefined;
    }
    if (plain.length > 0) {
      if (!instances) {
        instances = {
          spheres: new THREE.InstancedMesh(sphere, pointMaterial, plain.length),
          glows: new THREE.InstancedMesh(glow, glowMaterial, plain.length),
        };
        dataGroup.add(instances.spheres, instances.glows);
      }
      const { spheres, glows } = instances;
      plain.forEach((point, index) => {
        scratchMatrix.makeTranslation(point.x, point.y, point.z);
        spheres.setMatrixAt(index, scratchMatrix);
        glows.setMatrixAt(index, scratchMatrix);
      });
      for (const mesh of [spheres, glows]) {
        mesh.instanceMatrix.needsUpdate = true;
        mesh.computeBoundingSphere();
      }
      spheres.userData.ids = plain.map((point) => point.id);
    }
    pickable.length = 0;
    if (instances) pickable.push(instances.spheres);
    for (const child of [...selectedGroup.children]) selectedGroup.remove(child);
    for (const point of points) {
      if (!point.selected) continue;
      const mesh = new THREE.Mesh(selectedSphere, selectedMaterial);
      mesh.position.set(point.x, point.y, point.z);
      mesh.userData.id = point.id;
      pickable.push(mesh);
      selectedGroup.add(mesh);
      const halo = new THREE.Mesh(ring, ringMaterial);
      halo.renderOrder = 10;
      halo.position.copy(mesh.position);
      halo.quaternion.copy(camera.quaternion);
      selectedGroup.add(halo);
    }
    spotPlane.visible = spotOutline.visible = layout.spot !== undefined;
    if (layout.spot) {
      spotPlane.position.set(layout.spot.x, 2.3 / 2, 0);
      spotOutline.position.copy(spotPlane.position);
      place(layout.spot.label, "surface-spot", new THREE.Vector3(layout.spot.x, 2.3 + 0.12, 0), true);
    }
    for (const entry of [...layout.probabilityLabels, ...layout.offsetLabels, ...layout.horizonLabels]) {
      place(entry.text, "surface-axis", new THREE.Vector3(...entry.anchor));
    }
    for (const group of previous.values()) for (const entry of group) if (!kept.has(entry.element)) entry.element.remove();
    anchors = [
      ...points.map((point) => new THREE.Vector3(point.x, point.y, point.z)),
      ...labels.map((entry) => entry.anchor),
    ];
  };

  // The user's own camera moves: from then on new data keeps the view until "Reset view".
  const onControlChange = () => {
    if (!applyingCamera) framing.userMoved();
    for (const child of selectedGroup.children) {
      if (child instanceof THREE.Mesh && child.geometry === ring) child.quaternion.copy(camera.quaternion);
    }
    requestDraw();
  };
  controls.addEventListener("change", onControlChange);

  // A click is a release within 5 pixels of the press; it picks the nearest sphere under it.
  let pressed: { x: number; y: number } | undefined;
  const onDown = (event: PointerEvent) => {
    pressed = { x: event.clientX, y: event.clientY };
  };
  const onUp = (event: PointerEvent) => {
    const start = pressed;
    pressed = undefined;
    if (!start || Math.hypot(event.clientX - start.x, event.clientY - start.y) > 5) return;
    const rect = canvas.getBoundingClientRect();
    const pointer = new THREE.Vector2(
      ((event.clientX - rect.left) / rect.width) * 2 - 1,
      -((event.clientY - rect.top) / rect.height) * 2 + 1,
    );
    const ray = new THREE.Raycaster();
    ray.setFromCamera(pointer, camera);
    const hit = ray.intersectObjects(pickable, false)[0];
    if (!hit) return;
    const ids = hit.object.userData.ids as string[] | undefined;
    const id = ids && hit.instanceId !== undefined ? ids[hit.instanceId] : hit.object.userData.id;
    if (id !== undefined) onPick(String(id));
  };
  canvas.addEventListener("pointerdown", onDown);
  canvas.addEventListener("pointerup", onUp);
  const onLost = (event: Event) => {
    event.preventDefault();
    fail();
  };
  canvas.addEventListener("webglcontextlost", onLost);
  const observer = typeof ResizeObserver === "function" ? new ResizeObserver(resize) : undefined;
  observer?.observe(canvas);
  resize();
  // Sizes measured in the fallback font are measured again in the page's own once it has loaded.
  void document.fonts?.ready.then(() => {
    if (destroyed) return;
    for (const entry of labels) entry.size = undefined;
    placeLabels();
  });

  return {
    reset() {
      framing.reset();
      frame();
      requestDraw();
    },
    orbit(angle: number) {
      const offset = camera.position.clone().sub(controls.target);
      offset.applyAxisAngle(new THREE.Vector3(0, 1, 0), angle);
      camera.position.copy(controls.target).add(offset);
      controls.update();
    },
    zoom(factor: number) {
      const offset = camera.position.clone().sub(controls.target);
      const distance = Math.min(MAX_DISTANCE, Math.max(MIN_DISTANCE, offset.length() * factor));
      camera.position.copy(controls.target).add(offset.setLength(distance));
      controls.update();
    },
    update(input: SurfaceInput) {
      if (destroyed) return;
      // The same data again (the terminal hands on a new object with each model it builds) leaves
      // the scene, its labels and the picture as they are.
      const key = JSON.stringify(input);
      if (key === shownKey) return;
      shownKey = key;
      try {
        rebuild(input);
        if (framing.update(input)) frame();
        if (timer === undefined && pictureKey() === drawnPicture) {
          placeLabels();
          return;
        }
        // When the last draw is old enough the picture is drawn now, in the same frame as the page
        // that brought the data, instead of in a frame of its own right after. Otherwise the new
        // labels take their places now and the picture follows with the next draw.
        if (timer === undefined && performance.now() - lastDraw >= DRAW_INTERVAL_MS) {
          drawNow();
        } else {
          placeLabels();
          requestDraw();
        }
      } catch {
        fail();
      }
    },
    destroy() {
      if (destroyed) return;
      destroyed = true;
      if (timer !== undefined) clearTimeout(timer);
      observer?.disconnect();
      controls.removeEventListener("change", onControlChange);
      controls.dispose();
      canvas.removeEventListener("pointerdown", onDown);
      canvas.removeEventListener("pointerup", onUp);
      canvas.removeEventListener("webglcontextlost", onLost);
      disposeGroup(dataGroup);
      for (const geometry of [sphere, glow, selectedSphere, ring, grid.geometry, axes.geometry]) geometry.dispose();
      for (const material of [...sharedMaterials, axes.material]) material.dispose();
      for (const material of [grid.material].flat()) material.dispose();
      layer.remove();
      renderer.dispose();
      renderer.forceContextLoss();
    },
  };
}
