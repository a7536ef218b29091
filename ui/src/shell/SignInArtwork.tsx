import { useEffect, useRef, useState } from "react";
import { useSettings } from "../settings/SettingsProvider";

/** A drawing module's handle on a canvas. */
export interface Artwork {
  destroy(): void;
}

export type ArtworkLoader = (canvas: HTMLCanvasElement, options: { reducedMotion: boolean; onFailure(): void }) => Promise<Artwork>;

/** A module's mount result as an artwork, or a failure the caller falls back from. */
function started<T extends Artwork>(handle: T | undefined, name: string): T {
  if (!handle) throw new Error(`${name} could not start`);
  return handle;
}

/**
 * The sign-in artwork: the 3-D module first, the 2-D module when that cannot start or fails later;
 * with neither, the canvas stays empty. Each module is fetched only when it is needed.
 */
export const ARTWORK_LOADERS: readonly ArtworkLoader[] = [
  async (canvas, { reducedMotion, onFailure }) =>
    started((await import("../drawing/hero3d")).mountHero(canvas, { reduceMotion: reducedMotion, onFailure }), "3-D artwork"),
  async (canvas, { reducedMotion }) =>
    started((await import("../drawing/fallback2d")).mountFallback(canvas, { reduceMotion: reducedMotion }), "2-D artwork"),
];

const REDUCED_MOTION_QUERY = "(prefers-reduced-motion: reduce)";

/** The system's reduced-motion preference, followed as it changes. */
function useSystemReducedMotion(): boolean {
  const [query] = useState(() =>
    typeof window.matchMedia === "function" ? window.matchMedia(REDUCED_MOTION_QUERY) : undefined,
  );
  const [reduced, setReduced] = useState(query?.matches ?? false);
  useEffect(() => {
    if (!query) return;
    const changed = () => setReduced(query.matches);
    query.addEventListener?.("change", changed);
    return () => query.removeEventListener?.("change", changed);
  }, [query]);
  return reduced;
}

export function SignInArtwork({ loaders = ARTWORK_LOADERS }: { loaders?: readonly ArtworkLoader[] }) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const { settings } = useSettings();
  const systemReduced = useSystemReducedMotion();
  const reducedMotion = settings.motion === "reduce" || systemReduced;

  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    let alive = true;
    let current: Artwork | undefined;
    const start = async (index: number): Promise<void> => {
      if (!alive) return;
      const loader = loaders[index];
      if (!loader) {
        console.warn("Veltrano: Hero artwork unavailable");
        return;
      }
      try {
        const artwork = await loader(canvas, {
          reducedMotion,
          onFailure: () => {
            if (current === artwork) {
              artwork.destroy();
              current = undefined;
              void start(index + 1);
            }
          },
        });
        if (!alive) artwork.destroy();
        else current = artwork;
      } catch {
        await start(index + 1);
      }
    };
    void start(0);
    return () => {
      alive = false;
      current?.destroy();
    };
  }, [loaders, reducedMotion]);

  return <canvas ref={canvasRef} className="sign-in-artwork" aria-hidden="true" />;
}
