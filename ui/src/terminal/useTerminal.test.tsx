import { act, memo, Profiler } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppSnapshot, WorkflowSnapshot } from "../model/snapshots";
import { testRoot } from "../test/dom";
import { useThrottledInput } from "./charts/ChartCard";
import type { Selection, TerminalModel } from "./model";
import { liveSnapshot, NOW, pnlView, terminalView, workflow } from "./terminalFixtures";
import {
  CLOSES_EVERY_MS,
  MAKER_DATA_UNAVAILABLE,
  PNL_UNAVAILABLE,
  useTerminal,
  useTerminalSource,
  type TerminalBridge,
  type TerminalSource,
  type TerminalState,
} from "./useTerminal";
import { gatePushes } from "../shell/pushGate";

// Every model build, counted; the builds themselves are the real ones.
const builds = vi.hoisted(() => ({ count: 0 }));
vi.mock("./model", async (original) => {
  const real = await original<typeof import("./model")>();
  return {
    ...real,
    buildTerminalModel: (...args: Parameters<typeof real.buildTerminalModel>) => {
      builds.count += 1;
      return real.buildTerminalModel(...args);
    },
  };
});

const root = testRoot();
const WORKFLOW = workflow();
const SELECTION: Selection = { asset: "BTCUSDT", horizon: "5m", strike: null };

interface Deferred {
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

/** A bridge whose reads wait until the test answers them. */
function bridge() {
  const views: Deferred[] = [];
  const pnls: Deferred[] = [];
  const closes: { asset: string; answer: Deferred }[] = [];
  const wait = (into: Deferred[]) => new Promise((resolve, reject) => into.push({ resolve, reject }));
  const api: TerminalBridge = {
    terminalView: vi.fn(() => wait(views)),
    pnlView: vi.fn(() => wait(pnls)),
    recentCloses: vi.fn((asset: string) => new Promise((resolve, reject) => closes.push({ asset, answer: { resolve, reject } }))),
  };
  return { api, views, pnls, closes };
}

let state: TerminalState;
const Body = memo(function Body({ model }: { model: TerminalModel | undefined }) {
  return <p>{model ? model.state : "Loading sheet view…"}</p>;
});

const Terminal = memo(function Terminal({ api, source }: { api: TerminalBridge; source: TerminalSource }) {
  state = useTerminal({ bridge: api, source, shown: true, selection: SELECTION, now: () => Date.now() });
  return <Body model={state.model} />;
});

// The screen re-renders on every push; the terminal inside it only when its model changes.
const Measured = memo(function Measured({ api, source, onCommit }: { api: TerminalBridge; source: TerminalSource; onCommit?: () => void }) {
  return (
    <Profiler id="terminal" onRender={() => onCommit?.()}>
      <Terminal api={api} source={source} />
    </Profiler>
  );
});

function Harness(props: { api: TerminalBridge; snapshot: AppSnapshot; flow?: WorkflowSnapshot; onCommit?: () => void }) {
  const source = useTerminalSource(props.snapshot, props.flow ?? WORKFLOW);
  return <Measured api={props.api} source={source} onCommit={props.onCommit} />;
}

async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

describe("the terminal view reader", () => {
  it("reads at once, then only when the native revision moves, one read at a time", async () => {
    const { api, views } = bridge();
    root.render(<Harness api={api} snapshot={liveSnapshot()} />);
    expect(api.terminalView).toHaveBeenCalledTimes(1);
    expect(api.terminalView).toHaveBeenCalledWith("acct-1");
    root.render(<Harness api={api} snapshot={liveSnapshot({ makerTerminalRevision: 2 })} />);
    await settle(1_000);
    expect(api.terminalView).toHaveBeenCalledTimes(1);
    // The first answer is for revision 1: dropped, and revision 2 is read next.
    views[0].resolve(terminalView());
    await settle(250);
    expect(api.terminalView).toHaveBeenCalledTimes(2);
    views[1].resolve(terminalView());
    await settle(1_000);
    expect(api.terminalView).toHaveBeenCalledTimes(2);
    expect(state.model?.state).toBe("live");
    expect(state.model?.serverTimeMs).toBeGreaterThanOrEqual(NOW);
  });

  it.each([
    ["a failure", (answer: Deferred) => answer.reject(new Error("offline"))],
    ["an answer of another shape", (answer: Deferred) => answer.resolve({ prices: "none" })],
  ])("after %s shows its sentence until Retry maker data reads again at once", async (_case, fail) => {
    const { api, views } = bridge();
    root.render(<Harness api={api} snapshot={liveSnapshot()} />);
    fail(views[0]);
    await settle(0);
    expect(state.viewError).toBe(MAKER_DATA_UNAVAILABLE);
    root.render(<Harness api={api} snapshot={liveSnapshot({ makerTerminalRevision: 5 })} />);
    await settle(2_000);
    expect(api.terminalView).toHaveBeenCalledTimes(1);
    act(() => state.retry());
    await settle(0);
    expect(api.terminalView).toHaveBeenCalledTimes(2);
    expect(state.viewError).toBeNull();
  });

  it("reads the view of another account that shows at the revision last read", async () => {
    const { api, views } = bridge();
    root.render(<Harness api={api} snapshot={liveSnapshot()} />);
    views[0].resolve(terminalView());
    await settle(250);
    root.render(<Harness api={api} snapshot={liveSnapshot({ accountId: "acct-2" })} />);
    await settle(250);
    expect(api.terminalView).toHaveBeenCalledTimes(2);
    expect(api.terminalView).toHaveBeenLastCalledWith("acct-2");
  });

  it("reads nothing while signed out or with a credential cleanup pending", async () => {
    const { api } = bridge();
    root.render(<Harness api={api} snapshot={liveSnapshot({ credentialCleanupPending: true })} />);
    await settle(1_000);
    expect(api.terminalView).not.toHaveBeenCalled();
  });
});

describe("the P&L and closes readers", () => {
  it("read the P&L view once per P&L revision and refuse one of another revision without retrying", async () => {
    const { api, views, pnls } = bridge();
    root.render(<Harness api={api} snapshot={liveSnapshot()} />);
    views[0].resolve(terminalView({ pnlRevision: 4 }));
    await settle(250);
    expect(api.pnlView).toHaveBeenCalledTimes(1);
    pnls[0].resolve(pnlView({ revision: 3 }));
    await settle(2_000);
    expect(state.pnlError).toBe(PNL_UNAVAILABLE);
    expect(api.pnlView).toHaveBeenCalledTimes(1);
  });

  it("read the selected asset's closes at once and every five minutes", async () => {
    const { api, closes } = bridge();
    root.render(<Harness api={api} snapshot={liveSnapshot()} />);
    await settle(0);
    expect(closes.map((entry) => entry.asset)).toEqual(["BTCUSDT"]);
    closes[0].answer.resolve([{ time: NOW - 120_000, close: "64000" }]);
    await settle(CLOSES_EVERY_MS - 500);
    expect(closes).toHaveLength(1);
    await settle(500);
    expect(closes).toHaveLength(2);
  });
});

describe("responsiveness", () => {
  it("20 pushes a second for 2 s commit the terminal at most once per 250 ms tick", async () => {
    const { api, views } = bridge();
    let commits = 0;
    const onCommit = () => commits++;
    root.render(<Harness api={api} snapshot={liveSnapshot()} onCommit={onCommit} />);
    views[0].resolve(terminalView());
    await settle(0);
    commits = 0;
    for (let push = 0; push < 40; push++) {
      root.render(<Harness api={api} snapshot={liveSnapshot({ revision: push + 2 })} onCommit={onCommit} />);
      await settle(50);
    }
    expect(commits).toBeLessThanOrEqual(2_000 / 250 + 1);
  });

  it("an unchanged snapshot commits nothing; the running server clock at most once a second", async () => {
    const { api, views } = bridge();
    let commits = 0;
    const onCommit = () => commits++;
    const snapshot = liveSnapshot();
    root.render(<Harness api={api} snapshot={snapshot} onCommit={onCommit} />);
    await settle(500);
    commits = 0;
    for (let poll = 0; poll < 10; poll++) {
      root.render(<Harness api={api} snapshot={snapshot} onCommit={onCommit} />);
      await settle(200);
    }
    expect(commits).toBe(0);
    views[0].resolve(terminalView());
    await settle(250);
    commits = 0;
    await settle(2_000);
    expect(commits).toBeLessThanOrEqual(3);
  });

  // The times at which the terminal committed: renders of the same task count once.
  const commitTimes = () => {
    const commits: number[] = [];
    const onCommit = () => {
      if (commits.at(-1) !== Date.now() - NOW) commits.push(Date.now() - NOW);
    };
    return { commits, onCommit };
  };

  // Shows a terminal through `show` and answers its first read; then 1 300 ms in, its last commit
  // 300 ms old, the commits are counted afresh.
  const settledTerminal = async (show: (snapshot: AppSnapshot) => void, views: Deferred[], commits: number[]) => {
    show(liveSnapshot());
    views[0].resolve(terminalView());
    await settle(1_000);
    await settle(300);
    commits.length = 0;
  };

  it("a new snapshot commits the model with the push, unless the last commit is under 250 ms old", async () => {
    const { api, views } = bridge();
    const { commits, onCommit } = commitTimes();
    // The view's answer and the clock's next second committed; the last at 1 000 ms.
    await settledTerminal((snapshot) => root.render(<Harness api={api} snapshot={snapshot} onCommit={onCommit} />), views, commits);
    const before = state.model;

    // No timer runs between the push and the check: the push itself brought the model.
    root.render(<Harness api={api} snapshot={liveSnapshot({ revision: 2 })} onCommit={onCommit} />);
    expect(commits).toEqual([1_300]);
    expect(state.model).not.toBe(before);

    // 100 ms later another push waits for the tick that ends the 250 ms.
    await settle(100);
    root.render(<Harness api={api} snapshot={liveSnapshot({ revision: 3 })} onCommit={onCommit} />);
    expect(commits).toEqual([1_300]);
    await settle(350);
    expect(commits).toEqual([1_300, 1_750]);
  });

  it("a snapshot that moves the terminal revision commits once, with its view read's answer, or on the timer when the answer is late", async () => {
    const { api, views } = bridge();
    const { commits, onCommit } = commitTimes();
    await settledTerminal((snapshot) => root.render(<Harness api={api} snapshot={snapshot} onCommit={onCommit} />), views, commits);

    // The push starts a read and commits nothing until it is answered; then the answer commits.
    root.render(<Harness api={api} snapshot={liveSnapshot({ revision: 2, makerTerminalRevision: 2 })} onCommit={onCommit} />);
    expect(views).toHaveLength(2);
    expect(commits).toEqual([]);
    await settle(20);
    views[1].resolve(terminalView({ serverTimeMs: NOW + 60_000 }));
    await settle(0);
    expect(commits).toEqual([1_320]);
    expect(state.model?.serverTimeMs).toBe(NOW + 60_000);

    // An answer that does not come within the tick: the timer commits the push without it.
    await settle(380);
    root.render(<Harness api={api} snapshot={liveSnapshot({ revision: 3, makerTerminalRevision: 3 })} onCommit={onCommit} />);
    expect(views).toHaveLength(3);
    await settle(50);
    expect(commits).toEqual([1_320, 1_750]);
  });

  it("a push the shell holds for its view read commits once, with both the snapshot and the view", async () => {
    const { api, views } = bridge();
    const { commits, onCommit } = commitTimes();
    // The shell's push path: the page renders a pushed snapshot once its gates let it through.
    const shown: number[] = [];
    const push = gatePushes((snapshot) => {
      shown.push(Date.now() - NOW);
      root.render(<Harness api={api} snapshot={snapshot} onCommit={onCommit} />);
    });
    await settledTerminal(push, views, commits);
    shown.length = 0;

    act(() => push(liveSnapshot({ revision: 2, makerTerminalRevision: 2 })));
    // The read starts before the page has the snapshot; nothing commits while it is out.
    expect(views).toHaveLength(2);
    await settle(20);
    expect(commits).toEqual([]);
    views[1].resolve(terminalView({ serverTimeMs: NOW + 60_000 }));
    await settle(0);
    expect(shown).toEqual([1_320]);
    expect(commits).toEqual([1_320]);
    expect(state.model?.serverTimeMs).toBe(NOW + 60_000);
    expect(views).toHaveLength(2);
    await settle(1_000);
    expect(commits.filter((at) => at < 2_000)).toEqual([1_320]);
  });

  it("builds the model again only when an input or the second of server time moved", async () => {
    const { api, views } = bridge();
    root.render(<Harness api={api} snapshot={liveSnapshot()} />);
    views[0].resolve(terminalView());
    await settle(1_000);
    builds.count = 0;
    // Eight ticks of 250 ms over two seconds of server time, nothing else new: one build a second.
    await settle(2_000);
    expect(builds.count).toBe(2);
    // A push builds at once.
    root.render(<Harness api={api} snapshot={liveSnapshot({ revision: 2 })} />);
    expect(builds.count).toBe(3);
  });

  it("a new second of server time rides on pushes that come each second, and ticks by itself once they stop", async () => {
    const { api, views } = bridge();
    const { commits, onCommit } = commitTimes();
    root.render(<Harness api={api} snapshot={liveSnapshot()} onCommit={onCommit} />);
    views[0].resolve(terminalView({ serverTimeMs: NOW + 600 }));
    // The clock alone committed last at 1 250 ms.
    await settle(1_300);
    commits.length = 0;

    // Pushes every 800 ms for 4 s: the terminal commits only with them, though the server's
    // second flips at a phase of its own in between. (Time runs in steps of 50 ms, so each commit
    // is seen at its own time.)
    const run = async (ms: number) => {
      for (let step = 0; step < ms; step += 50) await settle(50);
    };
    const pushes: number[] = [];
    for (let push = 0; push < 5; push++) {
      await run(800);
      pushes.push(Date.now() - NOW);
      root.render(<Harness api={api} snapshot={liveSnapshot({ revision: push + 2 })} onCommit={onCommit} />);
    }
    expect(commits).toEqual(pushes);

    // Without pushes the clock commits by itself, within a tick of a second after the last one,
    // and once a second from then on.
    commits.length = 0;
    await run(3_000);
    const last = pushes.at(-1) as number;
    expect(commits.length, JSON.stringify(commits)).toBeGreaterThanOrEqual(2);
    expect(commits[0] - last).toBeGreaterThanOrEqual(1_000);
    expect(commits[0] - last).toBeLessThanOrEqual(1_250);
    expect(commits.slice(1).every((time, i) => time - commits[i] >= 750 && time - commits[i] <= 1_250)).toBe(true);
  });

  it("a chart's input passes at most every 250 ms, the latest winning", async () => {
    const seen: number[] = [];
    function Chart({ value }: { value: number }) {
      const held = useThrottledInput(value, true);
      if (seen.at(-1) !== held) seen.push(held);
      return null;
    }
    for (let value = 0; value < 40; value++) {
      root.render(<Chart value={value} />);
      await settle(50);
    }
    await settle(250);
    expect(seen.length).toBeLessThanOrEqual(2_000 / 250 + 2);
    expect(seen.at(-1)).toBe(39);
  });
});
