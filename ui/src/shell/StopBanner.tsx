import type { AppSnapshot } from "../model/snapshots";

export const RETRY_WITHDRAW_NOTICE = "Quotes may still be live: Retry withdraw.";

export interface CoreActions {
  stop(): void;
  resume(): void;
  reconnect(): void;
}

/** Shown while stopped: what STOP did, and the ways on. */
export function StopBanner({ snapshot, busy, actions }: { snapshot: AppSnapshot; busy: boolean; actions: CoreActions }) {
  const { market } = snapshot;
  const cleaning = snapshot.credentialCleanupPending;
  const blocked = busy || cleaning;
  return (
    <section className="stop-banner" aria-label="Stopped">
      <div>
        <strong>■ Stopped — quoting paused</strong>
        <p>Previously executed fills stand.</p>
      </div>
      <div className="stop-banner-actions">
        {market.stopRetryable && snapshot.signedIn ? (
          <button type="button" disabled={blocked} onClick={actions.stop}>
            {market.notice === RETRY_WITHDRAW_NOTICE ? "Retry withdraw" : "Retry STOP"}
          </button>
        ) : null}
        {market.manualReconnect && snapshot.signedIn ? (
          <button type="button" disabled={blocked} onClick={actions.reconnect}>
            Reconnect
          </button>
        ) : null}
        <button
          type="button"
          className="primary"
          disabled={blocked || !snapshot.signedIn || !!market.manualReconnect}
          onClick={actions.resume}
        >
          Resume
        </button>
      </div>
    </section>
  );
}
