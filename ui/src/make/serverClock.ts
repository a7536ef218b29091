// The exchange's time as the Make snapshots tell it: anchored at the page's monotonic time when a
// new (serverNow, serverAsOf) pair arrived and run forward from there for at most 30 s. While some
// screen listens it ticks with the page's shared one-second clock, in the same task as the page's
// other clocks. A snapshot that agrees with the running time to within a second waits for that
// tick: the Make screens then change once a second, in the clocks' frame, and not again in a frame
// of the snapshot's own. A first time, a lost one or a jump is told at once.
import { useEffect, useState } from "react";
import { subscribeClock } from "../shell/hooks";

const FRESH_MS = 30_000;
const TICK_MS = 1_000;

export class MakeServerClock {
  private anchor: { value: number; at: number } | null = null;
  private pair: [number | null, number | null] | null = null;
  private readonly listeners = new Set<() => void>();
  private stopTicking: (() => void) | undefined;

  constructor(private readonly monotonic: () => number = () => performance.now()) {}

  /** Takes the pair of a snapshot; a changed pair moves the anchor. */
  observe(serverNow: number | null, serverAsOf: number | null): void {
    const previous = this.pair;
    if (previous && previous[0] === serverNow && previous[1] === serverAsOf) return;
    this.pair = [serverNow, serverAsOf];
    const before = this.now();
    if (typeof serverNow === "number") this.anchor = { value: serverNow, at: this.monotonic() };
    else if (typeof serverAsOf === "number" && previous?.[1] !== serverAsOf) {
      this.anchor = { value: serverAsOf, at: this.monotonic() };
    } else return;
    const after = this.now();
    if (before === null || after === null || Math.abs(after - before) >= TICK_MS) this.notify();
  }

  /** The server's time now, or null when none arrived in the last 30 s. */
  now(): number | null {
    if (!this.anchor) return null;
    const elapsed = this.monotonic() - this.anchor.at;
    return elapsed < FRESH_MS ? this.anchor.value + elapsed : null;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    this.stopTicking ??= subscribeClock(TICK_MS, () => this.notify());
    return () => {
      this.listeners.delete(listener);
      if (this.listeners.size === 0 && this.stopTicking) {
        this.stopTicking();
        this.stopTicking = undefined;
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
