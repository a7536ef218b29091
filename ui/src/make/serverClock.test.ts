import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MakeServerClock } from "./serverClock";

describe("MakeServerClock", () => {
  // The page's monotonic time is the fake timers' own.
  let start = 0;
  const now = () => Date.now() - start;
  beforeEach(() => {
    vi.useFakeTimers();
    start = Date.now();
  });
  afterEach(() => vi.useRealTimers());
  const advance = (ms: number) => vi.advanceTimersByTime(ms);

  it("ticks each second without snapshots, and only with them while they arrive every second", () => {
    const clock = new MakeServerClock(now);
    const seen: (number | null)[] = [];
    clock.subscribe(() => seen.push(clock.now()));
    advance(400);
    clock.observe(1_000_000, null);
    // Snapshots 1 s apart, 400 ms off the clock's own second: each is one notice, no tick between.
    for (let i = 1; i <= 5; i += 1) {
      advance(1000);
      clock.observe(1_000_000 + i * 1000, null);
    }
    expect(seen).toEqual([1_000_000, 1_001_000, 1_002_000, 1_003_000, 1_004_000, 1_005_000]);
    // The snapshots stop: from the first tick a second after the last one, the clock runs on by
    // itself once a second, until its time is 30 s old.
    seen.length = 0;
    advance(3000);
    expect(seen).toEqual([1_006_600, 1_007_600]);
    advance(30_000);
    expect(seen.at(-1)).toBeNull();
  });

  it("notices a repeated pair once, and an asOf alone when it moves", () => {
    const clock = new MakeServerClock(now);
    let notices = 0;
    clock.subscribe(() => (notices += 1));
    clock.observe(null, 500);
    clock.observe(null, 500);
    expect([notices, clock.now()]).toEqual([1, 500]);
    clock.observe(null, 700);
    expect([notices, clock.now()]).toEqual([2, 700]);
  });
});
