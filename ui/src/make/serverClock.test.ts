import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MakeServerClock } from "./serverClock";

describe("MakeServerClock", () => {
  // The page's monotonic time is the fake timers' own.
  let start = 0;
  const now = () => Date.now() - start;
  // The page's one-second clock is shared across the page: each test lets go of it.
  let stops: (() => void)[] = [];
  const listen = (clock: MakeServerClock, listener: () => void) => {
    const stop = clock.subscribe(listener);
    stops.push(stop);
    return stop;
  };
  beforeEach(() => {
    vi.useFakeTimers();
    start = Date.now();
  });
  afterEach(() => {
    for (const stop of stops) stop();
    stops = [];
    vi.useRealTimers();
  });
  const advance = (ms: number) => vi.advanceTimersByTime(ms);

  it("tells a first time at once, then ticks once a second with snapshots that agree riding along", () => {
    const clock = new MakeServerClock(now);
    const seen: (number | null)[] = [];
    listen(clock, () => seen.push(clock.now()));
    advance(400);
    clock.observe(1_000_000, null);
    expect(seen).toEqual([1_000_000]);
    // Snapshots each second, 400 ms off the page clock's second: only the ticks are told.
    for (let i = 1; i <= 3; i += 1) {
      advance(1000);
      clock.observe(1_000_000 + i * 1000, null);
    }
    expect(seen).toEqual([1_000_000, 1_000_600, 1_001_600, 1_002_600]);
    // A snapshot a second or more off the running time is told at once.
    seen.length = 0;
    clock.observe(1_010_000, null);
    expect(seen).toEqual([1_010_000]);
  });

  it("runs on without snapshots until its time is 30 s old, then reads nothing", () => {
    const clock = new MakeServerClock(now);
    const seen: (number | null)[] = [];
    listen(clock, () => seen.push(clock.now()));
    clock.observe(500_000, null);
    advance(2000);
    expect(seen).toEqual([500_000, 501_000, 502_000]);
    advance(30_000);
    expect(seen.at(-1)).toBeNull();
  });

  it("notices a repeated pair once, and an asOf alone when it moves", () => {
    const clock = new MakeServerClock(now);
    let notices = 0;
    listen(clock, () => (notices += 1));
    clock.observe(null, 500);
    clock.observe(null, 500);
    expect([notices, clock.now()]).toEqual([1, 500]);
    clock.observe(null, 5_000);
    expect([notices, clock.now()]).toEqual([2, 5_000]);
  });

  it("stops ticking when the last screen stops listening", () => {
    const clock = new MakeServerClock(now);
    let notices = 0;
    const stop = listen(clock, () => (notices += 1));
    clock.observe(1_000, null);
    stop();
    advance(5000);
    expect(notices).toBe(1);
  });
});
