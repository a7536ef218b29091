// The terminal's readers and its 250 ms model timer. While the screen is active (shown and the
// page visible) and an account is signed in, the terminal view is read whenever the native
// revision moves (one read in flight, at most one start per 250 ms), the P&L view once per P&L
// revision, the selected asset's recent closes every five minutes; the server clock runs from the
// last usable view; and the model is rebuilt on the timer, in the commit of a new snapshot and
// when a view read answers, whenever an input or the second of server time moved, and committed
// never more than once per 250 ms.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { call } from "../bridge/commands";
import type { AppSnapshot, WorkflowSnapshot } from "../model/snapshots";
import { addPushGate, PUSH_HOLD_MS } from "../shell/pushGate";
import { marketSheets, riskCurveSettings, tradableAssets } from "./inputs";
import { buildTerminalModel, withOpenPnl, type Selection, type TerminalModel } from "./model";
import { TerminalObserver } from "./observer";
import { TICK_MS, useTerminalViewReader } from "./viewReader";
import { readCloses, readPnlView, type ClosePoint, type PnlView } from "./views";

export { TICK_MS };
export const CLOSES_EVERY_MS = 300_000;
/** How long after a commit a new second of server time alone waits for the next snapshot. */
export const SECOND_RIDES_MS = 1_000;
export const CLOSES_LIMIT = 500;
export const MAKER_DATA_UNAVAILABLE = "Maker data is unavailable. Retry when connected.";
export const PNL_UNAVAILABLE = "PnL history is unavailable. Reopen Sheets to retry.";

/** The three native reads, behind one seam for tests. */
export interface TerminalBridge {
  terminalView(accountId: string): Promise<unknown>;
  pnlView(accountId: string): Promise<unknown>;
  recentCloses(asset: string): Promise<unknown>;
}

export const nativeTerminalBridge: TerminalBridge = {
  terminalView: (accountId) => call("maker_terminal_view", { accountId }),
  pnlView: (accountId) => call("maker_pnl_view", { accountId }),
  recentCloses: (asset) => call("get_recent_closes", { asset, interval: "1m", limit: CLOSES_LIMIT }),
};

/** The snapshots the terminal reads on its tick; a stable box, so a push re-renders nothing here. */
export interface TerminalSource {
  readonly current: { snapshot: AppSnapshot | undefined; workflow: WorkflowSnapshot | null | undefined };
  /** Set by the running terminal: called in the screen's commit when a new snapshot arrived. */
  arrived?: (() => void) | undefined;
}

/**
 * The box the screen hands to the terminal: filled on every render of the screen, read on the
 * terminal's tick. The terminal itself (memoised on the box) commits only when its model changes.
 */
export function useTerminalSource(snapshot: AppSnapshot | undefined, workflow: WorkflowSnapshot | null | undefined): TerminalSource {
  const [box] = useState<{ current: TerminalSource["current"]; arrived?: () => void }>(() => ({ current: { snapshot, workflow } }));
  box.current = { snapshot, workflow };
  // Told before the browser paints the screen's commit: a model built now lands in the same frame
  // as the rest of the push instead of in a frame of its own up to a tick later.
  useLayoutEffect(() => box.arrived?.(), [box, snapshot, workflow]);
  return box;
}

export interface TerminalInputs {
  bridge: TerminalBridge;
  source: TerminalSource;
  /** The screen's view is shown; page visibility is followed here. */
  shown: boolean;
  selection: Selection;
  /** The page's monotonic clock. */
  now?: () => number;
}

export interface TerminalState {
  model: TerminalModel | undefined;
  viewError: string | null;
  pnlError: string | null;
  /** Restarts the terminal view reader, which reads again at once. */
  retry(): void;
}

function usePageVisible(): boolean {
  const [visible, setVisible] = useState(() => typeof document === "undefined" || document.visibilityState !== "hidden");
  useEffect(() => {
    const follow = () => setVisible(document.visibilityState !== "hidden");
    document.addEventListener("visibilitychange", follow);
    return () => document.removeEventListener("visibilitychange", follow);
  }, []);
  return visible;
}

const same = (key: readonly unknown[], held: readonly unknown[] | undefined) => !!held && key.every((item, i) => Object.is(item, held[i]));
const sameList = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((item, i) => item === b[i]);

export function useTerminal({ bridge, source, shown, selection, now = () => performance.now() }: TerminalInputs): TerminalState {
  const visible = usePageVisible();
  const active = shown && visible;
  const [model, setModel] = useState<TerminalModel>();
  const [viewError, setViewError] = useState<string | null>(null);
  // Set only when it changes: an update that changes nothing would still render the terminal again
  // with the next push, as a commit of its own.
  const viewErrorShown = useRef<string | null>(null);
  const showViewError = useCallback((error: string | null) => {
    if (viewErrorShown.current === error) return;
    viewErrorShown.current = error;
    setViewError(error);
  }, []);
  const [pnlError, setPnlError] = useState<string | null>(null);
  const [restart, setRestart] = useState(0);

  // Everything the timer reads, kept current without restarting it.
  const latest = useRef({ selection, bridge, now });
  latest.current = { selection, bridge, now };
  const snapshots = source;

  const observer = useRef<TerminalObserver>(null as unknown as TerminalObserver);
  if (!observer.current) observer.current = new TerminalObserver();

  // The terminal takes only answers for the newest revision and stops at a failure until Retry.
  const views = useTerminalViewReader({ latestRevisionOnly: true, haltOnFailure: true, forgetWhileSignedOut: false });
  const reader = useRef({
    pnlAccount: null as string | null,
    pnl: undefined as PnlView | undefined,
    pnlKey: undefined as string | undefined,
    closes: undefined as ClosePoint[] | undefined,
    closesAsset: undefined as string | undefined,
    closesAt: Number.NEGATIVE_INFINITY,
    closesInFlight: false,
    lastInputs: undefined as { data: unknown[]; clock: unknown[] } | undefined,
    builtFrom: undefined as { data: unknown[]; clock: unknown[] } | undefined,
    committedAt: Number.NEGATIVE_INFINITY,
  });

  // The gap between commits counts from when a model is committed, not from when it was set: one
  // set from a read's answer renders a little later than a timer tick's.
  useLayoutEffect(() => {
    if (model) reader.current.committedAt = latest.current.now();
  }, [model]);

  const retry = useCallback(() => {
    reader.current.lastInputs = undefined;
    reader.current.builtFrom = undefined;
    views.retry();
    showViewError(null);
    setRestart((count) => count + 1);
  }, [views, showViewError]);

  useEffect(() => {
    if (!active) return;
    const state = reader.current;
    let alive = true;
    // A pushed snapshot the shell holds while the view read it starts is answered: the newest
    // snapshot there is until the screen has it (or the hold has ended).
    let pushed: { snapshot: AppSnapshot; at: number } | undefined;
    const held = () => (pushed && latest.current.now() - pushed.at <= PUSH_HOLD_MS ? pushed.snapshot : undefined);
    const viewInputs = {
      reader: (account: string) => latest.current.bridge.terminalView(account),
      latest: () => held() ?? snapshots.current.snapshot,
      now: () => latest.current.now(),
      onRead: (outcome: "view" | "failed") => {
        showViewError(outcome === "view" ? null : MAKER_DATA_UNAVAILABLE);
        if (outcome === "view" && alive) tick("answer");
      },
    };

    const readPnl = (account: string, revision: number) => {
      state.pnlKey = `${account}\n${revision}`;
      latest.current.bridge.pnlView(account).then(
        (answer) => {
          if (!alive || state.pnlKey !== `${account}\n${revision}`) return;
          const parsed = readPnlView(answer);
          if (!parsed || parsed.revision !== revision) {
            setPnlError(PNL_UNAVAILABLE);
            return;
          }
          state.pnl = parsed;
          setPnlError(null);
        },
        () => {
          if (alive && state.pnlKey === `${account}\n${revision}`) setPnlError(PNL_UNAVAILABLE);
        },
      );
    };

    const readCloseSeries = (asset: string) => {
      state.closesInFlight = true;
      state.closesAt = latest.current.now();
      latest.current.bridge.recentCloses(asset).then(
        (answer) => {
          state.closesInFlight = false;
          if (!alive || state.closesAsset !== asset) return;
          const parsed = readCloses(answer);
          if (parsed) state.closes = parsed;
        },
        () => {
          state.closesInFlight = false;
        },
      );
    };

    // `cause`: the timer, a new snapshot's commit, or a view read's answer.
    const tick = (cause: "timer" | "arrived" | "answer" = "timer") => {
      const { selection: chosen, now: clock } = latest.current;
      const { snapshot: current, workflow: flow } = snapshots.current;
      const pageNow = clock();
      if (cause === "arrived" && pushed && current?.makerTerminalRevision === pushed.snapshot.makerTerminalRevision) pushed = undefined;
      const account = views.tick(pageNow, viewInputs);
      if (!current || !account) return;
      // A push the shell holds for its view read commits when the screen has it, with the answer.
      if (cause !== "arrived" && held()) return;
      // A snapshot that moved the revision has just started a read of its view, which the native
      // side answers within milliseconds: the snapshot commits with that answer, so the screen
      // changes once for both instead of once for each. The timer commits if the answer is late.
      if (cause === "arrived" && views.readingFresh(pageNow)) return;
      if (state.pnlAccount !== account) {
        state.pnl = undefined;
        state.pnlKey = undefined;
        state.pnlAccount = account;
      }
      const view = views.view;
      const pnlRevision = view?.pnlRevision;
      if (pnlRevision !== undefined && state.pnlKey !== `${account}\n${pnlRevision}`) readPnl(account, pnlRevision);

      const serverTimeMs = views.serverTimeMs(pageNow);
      const obs = observer.current;
      const tradable = tradableAssets(current.market).map((entry) => entry.symbol);
      const asset = chosen.asset && tradable.includes(chosen.asset) ? chosen.asset : tradable[0];
      if (asset !== state.closesAsset) {
        state.closesAsset = asset;
        state.closes = undefined;
        state.closesAt = Number.NEGATIVE_INFINITY;
      }
      if (asset && !state.closesInFlight && pageNow - state.closesAt >= CLOSES_EVERY_MS) readCloseSeries(asset);

      obs.before({
        view,
        pnl: state.pnl,
        tradable,
        serverTimeMs,
        pageNowMs: pageNow,
        liveVersion: current.market.liveSheet?.version ?? undefined,
        sheets: marketSheets(current.market),
      });
      const second = serverTimeMs === undefined ? undefined : Math.floor(serverTimeMs / 1000);
      // The data a model shows, and its clock inputs (the samples and the second of server time).
      const keys = () => ({
        data: [current, flow, view, state.pnl, state.closes, chosen, obs.revision()],
        clock: [obs.sampleRevision(), second],
      });
      // The inputs of the last build that committed or was held for a later snapshot, and no fill
      // stops being fresh: building again would give that model.
      const last = state.builtFrom;
      const before = keys();
      if (last && same(before.data, last.data) && same(before.clock, last.clock) && !obs.freshEndsBy(pageNow)) return;
      const built = withOpenPnl(
        buildTerminalModel({
          snapshot: current,
          workflow: flow,
          view,
          pnl: state.pnl,
          closes: state.closes,
          serverTimeMs,
          selection: chosen,
          observer: obs,
          settings: riskCurveSettings(flow),
        }),
      );
      const entry = asset ? built.portfolio.assets[asset] : undefined;
      obs.after({
        pageNowMs: pageNow,
        serverTimeMs,
        selectedAsset: asset,
        exposure: entry?.complete ? { dollarDelta: entry.dollarDelta as number, vega01: entry.vega01 as number } : undefined,
        openPnl: built.pnl.openValue,
      });
      const finished: TerminalModel = {
        ...built,
        exposure: asset ? obs.exposure(asset) : [],
        openSamples: obs.openPnl(),
      };
      // Nothing moved since the last commit (same snapshots, reads, selection, observations,
      // samples and second of server time): the held model stands and nothing commits. What the
      // next tick compares with is the inputs as they stand after this build's samples.
      const after = keys();
      const dataMoved = !same(after.data, state.lastInputs?.data);
      state.builtFrom = after;
      if (!dataMoved && same(after.clock, state.lastInputs?.clock)) return;
      // At most one commit per tick's length, whichever way it comes: what is held back here is
      // built and committed on a later tick.
      if (pageNow - state.committedAt < TICK_MS) {
        state.builtFrom = undefined;
        return;
      }
      // A new second of server time and the samples taken with it commit by themselves only when
      // nothing committed within the last second: while snapshots arrive each second they ride on
      // their commits, so the screen does not change again at the clock's own phase. Meanwhile it
      // is not built again on every tick, only with the next input or second.
      if (!dataMoved && pageNow - state.committedAt < SECOND_RIDES_MS) return;
      state.lastInputs = after;
      state.committedAt = pageNow;
      const tradableNow = tradableAssets(snapshots.current.snapshot?.market).map((entry) => entry.symbol);
      if (sameList(finished.assets.map((entry) => entry.symbol), tradableNow)) setModel(finished);
    };

    tick();
    const timer = setInterval(tick, TICK_MS);
    snapshots.arrived = () => tick("arrived");
    // A push that moves the revision is held by the shell until its view is read.
    const removeGate = addPushGate((snapshot) => {
      pushed = { snapshot, at: latest.current.now() };
      const read = views.prefetch(latest.current.now(), viewInputs);
      if (!read) pushed = undefined;
      return read;
    });
    return () => {
      removeGate();
      alive = false;
      snapshots.arrived = undefined;
      clearInterval(timer);
      views.detach();
      state.closesInFlight = false;
    };
  }, [active, restart, snapshots, views, showViewError]);

  return { model, viewError, pnlError, retry };
}
