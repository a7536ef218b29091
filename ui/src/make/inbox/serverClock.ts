// Server time for the inbox: anchored on the snapshot's server clock when it changes, advanced by
// the page's monotonic clock, and given up 30 s after the last anchor. Only while the exchange
// readiness check is ready does the inbox take a value at all.
import { useEffect, useRef, useState } from "react";
import type { MakeSnapshot } from "../types";

export const CLOCK_TICK_MS = 1000;
export const CLOCK_HOLD_MS = 30_000;

export type Monotonic = () => number;
export const pageMonotonic: Monotonic = () => performance.now();

interface Anchor {
  server: number;
  at: number;
}

/** The anchor after the snapshot's pair changed from `before` to `after`. */
export function nextAnchor(
  before: { serverNow: number | null; serverAsOf: number | null } | null,
  after: { serverNow: number | null; serverAsOf: number | null },
  at: number,
  current: Anchor | null,
): Anchor | null {
  if (before && before.serverNow === after.serverNow && before.serverAsOf === after.serverAsOf) return current;
  if (after.serverNow !== null) return { server: after.serverNow, at };
  if (after.serverAsOf !== null && after.serverAsOf !== before?.serverAsOf) return { server: after.serverAsOf, at };
  return null;
}

/** Server time now, or null; ticks every second while `listening`. */
export function useServerNow(snapshot: MakeSnapshot, listening: boolean, monotonic: Monotonic = pageMonotonic): number | null {
  const pair = useRef<{ serverNow: number | null; serverAsOf: number | null } | null>(null);
  const anchor = useRef<Anchor | null>(null);
  const [, setTick] = useState(0);
  const { serverNow, serverAsOf } = snapshot;
  if (!pair.current || pair.current.serverNow !== serverNow || pair.current.serverAsOf !== serverAsOf) {
    anchor.current = nextAnchor(pair.current, { serverNow, serverAsOf }, monotonic(), anchor.current);
    pair.current = { serverNow, serverAsOf };
  }
  const exchangeReady = snapshot.readiness.checks.some((check) => check.id === "exchange" && check.ready);
  const read = () => {
    const held = anchor.current;
    if (!exchangeReady || !held) return null;
    const elapsed = monotonic() - held.at;
    return elapsed < CLOCK_HOLD_MS ? held.server + Math.max(0, Math.floor(elapsed)) : null;
  };
  const value = read();
  const latest = useRef({ read, value });
  latest.current = { read, value };
  useEffect(() => {
    if (!listening) return;
    // A tick that finds no time where there was none renders nothing.
    const timer = setInterval(() => {
      if (latest.current.value !== null || latest.current.read() !== null) setTick((n) => n + 1);
    }, CLOCK_TICK_MS);
    return () => clearInterval(timer);
  }, [listening]);
  return value;
}
