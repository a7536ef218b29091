import { act } from "react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { testRoot } from "../test/dom";
import { tickClocksWithPush, useNow } from "./hooks";

const dom = testRoot();

function Clock({ name }: { name: string }) {
  return <span data-name={name}>{useNow(1000)}</span>;
}
const shown = () => [...dom.host.querySelectorAll("span")].map((span) => `${span.dataset.name}=${span.textContent}`);

beforeEach(() => {
  vi.useFakeTimers({ now: 0 });
});
afterEach(() => {
  vi.useRealTimers();
});

it("clocks started apart tick together and the timer stops with the last one", () => {
  dom.render(<Clock name="strip" />);
  act(() => vi.advanceTimersByTime(400));
  dom.render(
    <>
      <Clock name="strip" />
      <Clock name="status" />
    </>,
  );
  expect(shown()).toEqual(["strip=0", "status=400"]);
  act(() => vi.advanceTimersByTime(600));
  expect(shown()).toEqual(["strip=1000", "status=1000"]);
  act(() => vi.advanceTimersByTime(1000));
  expect(shown()).toEqual(["strip=2000", "status=2000"]);
  expect(vi.getTimerCount()).toBe(1);
  dom.render(<Clock name="status" />);
  act(() => vi.advanceTimersByTime(1000));
  expect(shown()).toEqual(["status=3000"]);
  dom.render(null);
  expect(vi.getTimerCount()).toBe(0);
});

it("a push moves every clock at once, and a clock ticks by itself only when no push came within its period", () => {
  dom.render(
    <>
      <Clock name="strip" />
      <Clock name="status" />
    </>,
  );
  act(() => vi.advanceTimersByTime(300));
  act(() => tickClocksWithPush());
  expect(shown()).toEqual(["strip=300", "status=300"]);
  // The timer's tick at 1 s comes 700 ms after the push: the clocks stay as the push left them.
  act(() => vi.advanceTimersByTime(700));
  expect(shown()).toEqual(["strip=300", "status=300"]);
  act(() => vi.advanceTimersByTime(500));
  act(() => tickClocksWithPush());
  expect(shown()).toEqual(["strip=1500", "status=1500"]);
  act(() => vi.advanceTimersByTime(500));
  expect(shown()).toEqual(["strip=1500", "status=1500"]);
  // The pushes stopped: the timer ticks again.
  act(() => vi.advanceTimersByTime(1000));
  expect(shown()).toEqual(["strip=3000", "status=3000"]);
  act(() => vi.advanceTimersByTime(1000));
  expect(shown()).toEqual(["strip=4000", "status=4000"]);
});
