// A test page for the browser walk: the Make inbox alone, held by a minimal stand-in for the Make
// workspace (its snapshot, busy flag and one-action-at-a-time `run`) over the real Make bridge.
import "../../src/styles.css";

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { createRoot } from "react-dom/client";
import { InboxPanel } from "../../src/make/inbox/InboxPanel";
import { createMakeBridge, makeErrorText } from "../../src/make/MakeBridge";
import type { MakeSnapshot } from "../../src/make/types";

function InboxTestPage() {
  const bridge = useMemo(() => createMakeBridge("acct-smoke"), []);
  const [snapshot, setSnapshot] = useState<MakeSnapshot | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);
  const take = useCallback((next: MakeSnapshot) => {
    if (next.accountId !== "acct-smoke" || next.contractVersion !== 1) return;
    setSnapshot((held) => (!held || next.revision >= held.revision ? next : held));
  }, []);
  useEffect(() => {
    let stop: (() => void) | undefined;
    void bridge.subscribe(take).then((unsubscribe) => (stop = unsubscribe));
    bridge.snapshot().then(take, (failure: unknown) => setError(makeErrorText(failure)));
    return () => stop?.();
  }, [bridge, take]);
  const run = useCallback(
    async (action: () => Promise<MakeSnapshot>) => {
      if (running.current) return;
      running.current = true;
      setBusy(true);
      setError(null);
      try {
        take(await action());
      } catch (failure) {
        setError(makeErrorText(failure));
      } finally {
        running.current = false;
        setBusy(false);
      }
    },
    [take],
  );
  return (
    <main aria-label="Make inbox test page">
      {error ? <p role="alert">{error}</p> : null}
      <button type="button" disabled={busy} onClick={() => run(() => bridge.snapshot())}>
        Refresh Make
      </button>
      {snapshot ? (
        <InboxPanel snapshot={snapshot} bridge={bridge} run={run} busy={busy} active onOpenSubscriptions={() => undefined} />
      ) : (
        <p>Loading Make settings…</p>
      )}
    </main>
  );
}

createRoot(document.getElementById("root")!).render(<InboxTestPage />);
