// The terminal view and the server clock for "Open trades": the same reader and clock as the
// terminal's, without its model. The view is read when the native revision moves (one read at a
// time, at most one start per 250 ms); the server time runs from the last usable view and is
// given to the page once a second, enough to tell whether a whole-minute expiry has passed.
import { useEffect, useRef, useState } from "react";
import { accountVisible } from "../model/snapshots";
import type { AppSnapshot } from "../model/snapshots";
import { CLOCK_AGE_LIMIT_MS } from "./model";
import { TICK_MS, type TerminalBridge } from "./useTerminal";
import { readTerminalView, type TerminalView } from "./views";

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

  useEffect(() => {
    if (!active) return;
    let alive = true;
    let inFlight = false;
    let readFor: number | undefined;
    let lastStart = Number.NEGATIVE_INFINITY;
    let account: string | null = null;
    let view: TerminalView | undefined;
    let anchor: { server: number; page: number } | undefined;
    let shown: ExpiryClock = { view: undefined, serverTimeMs: undefined };

    const publish = (next: ExpiryClock) => {
      if (next.view === shown.view && next.serverTimeMs === shown.serverTimeMs) return;
      shown = next;
      setClock(next);
    };

    const tick = () => {
      const { snapshot: current, bridge: reader, now: pageClock } = latest.current;
      const visible = accountVisible(current) ? (current?.accountId ?? null) : null;
      if (visible !== account) {
        account = visible;
        view = undefined;
        anchor = undefined;
        readFor = undefined;
      }
      const pageNow = pageClock();
      if (current && account && !inFlight && readFor !== current.makerTerminalRevision && pageNow - lastStart >= TICK_MS) {
        const forAccount = account;
        const revision = current.makerTerminalRevision;
        inFlight = true;
        readFor = revision;
        lastStart = pageNow;
        reader.terminalView(forAccount).then(
          (answer) => {
            inFlight = false;
            if (!alive || account !== forAccount) return;
            const parsed = readTerminalView(answer);
            if (!parsed) return;
            view = parsed;
            if (parsed.serverTimeMs !== null && parsed.serverClockAgeMs !== null && parsed.serverClockAgeMs <= CLOCK_AGE_LIMIT_MS) {
              anchor = { server: parsed.serverTimeMs, page: latest.current.now() };
            }
            tick();
          },
          () => {
            inFlight = false;
          },
        );
      }
      const serverTimeMs = anchor ? Math.floor((anchor.server + (pageNow - anchor.page)) / 1000) * 1000 : undefined;
      publish({ view, serverTimeMs });
    };
    tick();
    const timer = setInterval(tick, TICK_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [active]);

  return active ? clock : INACTIVE;
}
