import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppSnapshot } from "../model/snapshots";
import { testRoot } from "../test/dom";
import { liveSnapshot, NOW, terminalView } from "./terminalFixtures";
import { useExpiryView, type ExpiryClock } from "./useExpiryView";
import type { TerminalBridge } from "./useTerminal";

const root = testRoot();
let clock: ExpiryClock;

function Harness({ api, snapshot, active }: { api: TerminalBridge; snapshot: AppSnapshot; active: boolean }) {
  clock = useExpiryView(api, snapshot, active, () => Date.now());
  return null;
}

function bridge(answer: () => Promise<unknown>) {
  return {
    terminalView: vi.fn(answer),
    pnlView: vi.fn(() => new Promise(() => undefined)),
    recentCloses: vi.fn(() => new Promise(() => undefined)),
  } satisfies TerminalBridge;
}

const settle = (ms = 0) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

describe("the expiry view of Open trades", () => {
  it("reads nothing while the page is not shown", async () => {
    const api = bridge(async () => terminalView());
    root.render(<Harness api={api} snapshot={liveSnapshot()} active={false} />);
    await settle(2_000);
    expect(api.terminalView).not.toHaveBeenCalled();
    expect(clock).toEqual({ view: undefined, serverTimeMs: undefined });
  });

  it("reads once per revision and runs the server clock from the view, in whole seconds", async () => {
    const api = bridge(async () => terminalView({ serverTimeMs: NOW + 400 }));
    root.render(<Harness api={api} snapshot={liveSnapshot()} active />);
    await settle(0);
    expect(clock.view?.positionsComplete).toBe(true);
    expect(clock.serverTimeMs).toBe(NOW);
    await settle(2_750);
    expect(clock.serverTimeMs).toBe(NOW + 3_000);
    expect(api.terminalView).toHaveBeenCalledTimes(1);
    root.render(<Harness api={api} snapshot={liveSnapshot({ makerTerminalRevision: 2 })} active />);
    await settle(250);
    expect(api.terminalView).toHaveBeenCalledTimes(2);
  });

  it("keeps no server time from a view whose clock is too old", async () => {
    const api = bridge(async () => terminalView({ serverClockAgeMs: 35_001 }));
    root.render(<Harness api={api} snapshot={liveSnapshot()} active />);
    await settle(500);
    expect(clock.view).toBeDefined();
    expect(clock.serverTimeMs).toBeUndefined();
  });

  it("keeps the last view when a read fails", async () => {
    let fail = false;
    const api = bridge(async () => {
      if (fail) throw new Error("offline");
      return terminalView();
    });
    root.render(<Harness api={api} snapshot={liveSnapshot()} active />);
    await settle(0);
    fail = true;
    root.render(<Harness api={api} snapshot={liveSnapshot({ makerTerminalRevision: 2 })} active />);
    await settle(500);
    expect(api.terminalView).toHaveBeenCalledTimes(2);
    expect(clock.view).toBeDefined();
  });
});
