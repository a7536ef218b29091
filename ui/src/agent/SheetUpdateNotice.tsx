// The notice of a sheet update the exchange rejected. The sheet chat shows it before a sheet was
// started and the sheets screen after; a dismissal holds for the page's life in both places.
import { memo, useSyncExternalStore } from "react";
import type { SheetUpdateFailure } from "../model/chat";

/** How many dismissed failures are remembered. */
export const DISMISSED_LIMIT = 40;

let dismissed: readonly string[] = [];
const listeners = new Set<() => void>();

function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

const dismissedNow = () => dismissed;

/** Hides a failure for the page's life; the oldest dismissal is forgotten past the limit. */
export function dismissSheetUpdateFailure(identity: string): void {
  if (dismissed.includes(identity)) return;
  dismissed = [...dismissed, identity].slice(-DISMISSED_LIMIT);
  for (const listener of listeners) listener();
}

/** Forgets every dismissal (for tests). */
export function resetDismissedSheetUpdates(): void {
  dismissed = [];
  for (const listener of listeners) listener();
}

export const SheetUpdateNotice = memo(function SheetUpdateNotice({ failure }: { failure: SheetUpdateFailure | null }) {
  const hidden = useSyncExternalStore(subscribe, dismissedNow, dismissedNow);
  if (!failure || hidden.includes(failure.identity)) return null;
  return (
    <div className="notice error sheet-update-notice" role="alert">
      {/* A paragraph, not a bare span beside the button, so that assistive technology reads the
          sentence as the alert's text. */}
      <p>{failure.text}</p>
      <button type="button" onClick={() => dismissSheetUpdateFailure(failure.identity)}>
        Dismiss
      </button>
    </div>
  );
});
