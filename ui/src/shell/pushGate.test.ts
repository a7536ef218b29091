import { afterEach, beforeEach, expect, it, vi } from "vitest";
import type { AppSnapshot } from "../model/snapshots";
import { addPushGate, gatePushes, PUSH_HOLD_MS } from "./pushGate";

const snap = (revision: number) => ({ revision }) as unknown as AppSnapshot;
let removals: (() => void)[] = [];

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  for (const remove of removals) remove();
  removals = [];
  vi.useRealTimers();
});

function harness() {
  const delivered: number[] = [];
  const push = gatePushes((snapshot) => delivered.push(snapshot.revision));
  return { delivered, push };
}

it("hands a snapshot on at once when no gate reads for it", () => {
  const { delivered, push } = harness();
  removals.push(addPushGate(() => undefined));
  push(snap(1));
  expect(delivered).toEqual([1]);
});

it("holds a snapshot until the read its gate started has settled, failed reads too", async () => {
  const { delivered, push } = harness();
  let settle!: () => void;
  let fail!: () => void;
  removals.push(
    addPushGate(
      (snapshot) =>
        new Promise<void>((resolve, reject) => {
          if (snapshot.revision === 1) settle = resolve;
          else fail = () => reject(new Error("no"));
        }),
    ),
  );
  push(snap(1));
  expect(delivered).toEqual([]);
  settle();
  await vi.advanceTimersByTimeAsync(0);
  expect(delivered).toEqual([1]);
  push(snap(2));
  fail();
  await vi.advanceTimersByTimeAsync(0);
  expect(delivered).toEqual([1, 2]);
});

it("hands a snapshot on after the hold when its read does not answer", async () => {
  const { delivered, push } = harness();
  removals.push(addPushGate(() => new Promise(() => {})));
  push(snap(1));
  await vi.advanceTimersByTimeAsync(PUSH_HOLD_MS - 1);
  expect(delivered).toEqual([]);
  await vi.advanceTimersByTimeAsync(1);
  expect(delivered).toEqual([1]);
  // Its read answering later hands on nothing more.
  await vi.advanceTimersByTimeAsync(1_000);
  expect(delivered).toEqual([1]);
});

it("hands every snapshot on, in order: a newer push first releases the one held", async () => {
  const { delivered, push } = harness();
  const answers: (() => void)[] = [];
  removals.push(addPushGate((snapshot) => (snapshot.revision === 3 ? undefined : new Promise<void>((resolve) => answers.push(resolve)))));
  push(snap(1));
  push(snap(2));
  expect(delivered).toEqual([1]);
  push(snap(3));
  expect(delivered).toEqual([1, 2, 3]);
  for (const answer of answers) answer();
  await vi.advanceTimersByTimeAsync(PUSH_HOLD_MS);
  expect(delivered).toEqual([1, 2, 3]);
});

it("a gate that throws or is removed holds nothing", () => {
  const { delivered, push } = harness();
  removals.push(
    addPushGate(() => {
      throw new Error("broken");
    }),
  );
  const remove = addPushGate(() => new Promise(() => {}));
  remove();
  push(snap(1));
  expect(delivered).toEqual([1]);
});
