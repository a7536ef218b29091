import { useEffect, useState } from "react";

type Listener = (now: number) => void;

interface Clock {
  timer: number;
  listeners: Set<Listener>;
  pushedAt: number;
}

// One timer per period, shared by every component that shows the time: the strip and the status
// bar then tick in the same task, so the page renders and paints once a second, not once per clock.
const clocks = new Map<number, Clock>();

/**
 * Moves every clock to now, in the task of a pushed snapshot, so the time changes in the frame the
 * push draws anyway. A clock ticks by itself only when no push moved it within its period: while
 * snapshots arrive at least that often the page is not drawn again at the clock's own phase.
 */
export function tickClocksWithPush(): void {
  const now = Date.now();
  for (const clock of clocks.values()) {
    clock.pushedAt = now;
    for (const each of clock.listeners) each(now);
  }
}

export function subscribeClock(periodMs: number, listener: Listener): () => void {
  let clock = clocks.get(periodMs);
  if (!clock) {
    const started: Clock = { timer: 0, listeners: new Set<Listener>(), pushedAt: Number.NEGATIVE_INFINITY };
    started.timer = window.setInterval(() => {
      const now = Date.now();
      if (now - started.pushedAt < periodMs) return;
      for (const each of started.listeners) each(now);
    }, periodMs);
    clock = started;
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
