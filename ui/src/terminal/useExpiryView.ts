// The terminal view and the server clock for "Open trades", from the terminal's own view reader
// without its model. The view is read when the native revision moves (one read at a time, at most
// one start per 250 ms); the server time runs from the last usable view and is given to the page
// once a second, enough to tell whether a whole-minute expiry has passed.
import { useEffect, useRef, useState } from "react";
import type { AppSnapshot } from "../model/snapshots";
import type { TerminalBridge } from "./useTerminal";
import { TICK_MS, useTerminalViewReader } from "./viewReader";
import type { TerminalView } from "./views";

export interface ExpiryClock {
  view: TerminalView | undefined;
  serverTimeMs: number | undefined;
}

const INACTIVE: ExpiryClock = { view: undefined, serverTimeMs: undefined };

export function useExpiryView(
  bridge: TerminalBridge,
  snapshot: AppSnapshot | undefined,
  active: boolean,
  now: () => number = () => performance.now(),
): ExpiryClock {
  const [clock, setClock] = useState<ExpiryClock>({ view: undefined, serverTimeMs: undefined });
  const latest = useRef({ snapshot, bridge, now });
  latest.current = { snapshot, bridge, now };
  // Open trades keeps the last view through a failed read, and shows none while signed out.
  const views = useTerminalViewReader({ latestRevisionOnly: false, haltOnFailure: false, forgetWhileSignedOut: true });

  useEffect(() => {
    if (!active) return;
    // Each showing starts from nothing and reads at once.
    views.forget();
    let shown: ExpiryClock = { view: undefined, serverTimeMs: undefined };

    const publish = (next: ExpiryClock) => {
      if (next.view === shown.view && next.serverTimeMs === shown.serverTimeMs) return;
      shown = next;
      setClock(next);
    };

    const inputs = {
      reader: (account: string) => latest.current.bridge.terminalView(account),
      latest: () => latest.current.snapshot,
      now: () => latest.current.now(),
      onRead: () => tick(),
    };
    const tick = () => {
      const pageNow = latest.current.now();
      views.tick(pageNow, inputs);
      const running = views.serverTimeMs(pageNow);
      publish({ view: views.view, serverTimeMs: running === undefined ? undefined : Math.floor(running / 1000) * 1000 });
    };
    tick();
    const timer = setInterval(tick, TICK_MS);
    return () => {
      views.detach();
      clearInterval(timer);
    };
  }, [active, views]);

  return active ? clock : INACTIVE;
}
