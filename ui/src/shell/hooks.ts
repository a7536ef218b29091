import { useEffect, useState } from "react";

type Listener = (now: number) => void;

interface Clock {
  timer: number;
  listeners: Set<Listener>;
}

// One timer per period, shared by every component that shows the time: the strip and the status
// bar then tick in the same task, so the page renders and paints once a second, not once per clock.
const clocks = new Map<number, Clock>();

export function subscribeClock(periodMs: number, listener: Listener): () => void {
  let clock = clocks.get(periodMs);
  if (!clock) {
    const listeners = new Set<Listener>();
    const timer = window.setInterval(() => {
      const now = Date.now();
      for (const each of listeners) each(now);
    }, periodMs);
    clock = { timer, listeners };
    clocks.set(periodMs, clock);
  }
  const joined = clock;
  joined.listeners.add(listener);
  return () => {
    joined.listeners.delete(listener);
    if (joined.listeners.size > 0) return;
    window.clearInterval(joined.timer);
    clocks.delete(periodMs);
  };
}

/** The current time, updated every `periodMs` together with every other clock of that period. */
export function useNow(periodMs = 1000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => subscribeClock(periodMs, setNow), [periodMs]);
  return now;
}
