// The exchange's time as the Make snapshots tell it: anchored at the page's monotonic time when a
// new (serverNow, serverAsOf) pair arrived and run forward from there for at most 30 s. It ticks
// every second only while some screen listens, and only when no snapshot moved it within the last
// second: while snapshots arrive each second their own notices are the ticks, so the screen
// changes once a second in the frame of the snapshot rather than again at a phase of its own.
import { useEffect, useState } from "react";

const FRESH_MS = 30_000;
const TICK_MS = 1_000;

export class MakeServerClock {
  private anchor: { value: number; at: number } | null = null;
  private pair: [number | null, number | null] | null = null;
  private readonly listeners = new Set<() => void>();
  private timer: ReturnType<typeof setInterval> | undefined;
  private movedAt = Number.NEGATIVE_INFINITY;

  constructor(private readonly monotonic: () => number = () => performance.now()) {}

  /** Takes the pair of a snapshot; a changed pair moves the anchor. */
  observe(serverNow: number | null, serverAsOf: number | null): void {
    const previous = this.pair;
    if (previous && previous[0] === serverNow && previous[1] === serverAsOf) return;
    this.pair = [serverNow, serverAsOf];
    if (typeof serverNow === "number") this.anchor = { value: serverNow, at: this.monotonic() };
    else if (typeof serverAsOf === "number" && previous?.[1] !== serverAsOf) {
      this.anchor = { value: serverAsOf, at: this.monotonic() };
    } else return;
    this.movedAt = this.monotonic();
    this.notify();
  }

  /** The server's time now, or null when none arrived in the last 30 s. */
  now(): number | null {
    if (!this.anchor) return null;
    const elapsed = this.monotonic() - this.anchor.at;
    return elapsed < FRESH_MS ? this.anchor.value + elapsed : null;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    this.timer ??= setInterval(() => {
      if (this.monotonic() - this.movedAt >= TICK_MS) this.notify();
    }, TICK_MS);
    return () => {
      this.listeners.delete(listener);
      if (this.listeners.size === 0 && this.timer !== undefined) {
        clearInterval(this.timer);
        this.timer = undefined;
      }
    };
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }
}

/**
 * The server time while the exchange check is ready, else null; ticks every second. With `known`
 * only whether a time is known is kept, so the caller redraws only when that flips.
 */
export function useServerTime(clock: MakeServerClock | undefined, exchangeReady: boolean): number | null {
  const [now, setNow] = useState<number | null>(() => (exchangeReady ? (clock?.now() ?? null) : null));
  useEffect(() => {
    if (!clock || !exchangeReady) {
      setNow(null);
      return;
    }
    const read = () => setNow(clock.now());
    read();
    return clock.subscribe(read);
  }, [clock, exchangeReady]);
  return exchangeReady ? now : null;
}

export function useServerTimeKnown(clock: MakeServerClock | undefined, exchangeReady: boolean): boolean {
  const [known, setKnown] = useState(false);
  useEffect(() => {
    if (!clock || !exchangeReady) {
      setKnown(false);
      return;
    }
    const read = () => setKnown(clock.now() !== null);
    read();
    return clock.subscribe(read);
  }, [clock, exchangeReady]);
  return exchangeReady && known;
}
