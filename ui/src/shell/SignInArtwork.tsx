import { useEffect, useRef } from "react";
import { useSettings } from "../settings/SettingsProvider";

/** A drawing module's handle on a canvas. */
export interface Artwork {
  destroy(): void;
}

export type ArtworkLoader = (canvas: HTMLCanvasElement, options: { reducedMotion: boolean; onFailure(): void }) => Promise<Artwork>;

/**
 * The sign-in artwork: the 3-D module first, the 2-D module when that cannot start or fails later;
 * with neither, the canvas stays empty. This build ships no drawing modules yet.
 */
export const ARTWORK_LOADERS: readonly ArtworkLoader[] = [];

export function SignInArtwork({ loaders = ARTWORK_LOADERS }: { loaders?: readonly ArtworkLoader[] }) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const { settings } = useSettings();
  const reducedMotion =
    settings.motion === "reduce" ||
    (typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches);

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
