// The notices of arriving and expiring Take quotes, drawn into the shell's notice host when given.
import { memo, useCallback, useSyncExternalStore } from "react";
import { createPortal } from "react-dom";
import type { TakeQuoteNotice, TakeQuoteNoticeStore } from "../settings/takeQuoteNotices";

const HEADINGS = {
  expiring: "Quote expires soon",
  arrivalExpiring: "New quote expires soon",
  arrival: "Quote arrived",
} as const;

export function timeLeftText(end: number, now: number | null): string {
  if (now === null) return "Time unavailable";
  return `${Math.max(0, Math.ceil((end - now) / 1000))} s left`;
}

export const TakeQuoteNoticeList = memo(function TakeQuoteNoticeList({
  store,
  host,
  now,
  onReview,
}: {
  store: TakeQuoteNoticeStore;
  host: HTMLElement | null | undefined;
  now: number | null;
  onReview(notice: TakeQuoteNotice): void;
}) {
  const subscribe = useCallback((listener: () => void) => store.subscribe(listener), [store]);
  const notices = useSyncExternalStore(subscribe, () => store.visible);
  const list = (
    <section className="take-quote-notices" aria-label="Take quote notices" aria-live="polite">
      {notices.map((notice) => (
        <p key={notice.id} className="notice">
          {HEADINGS[notice.kind]} · {notice.quoteId} version {notice.version} · {timeLeftText(notice.until, now)}{" "}
          <button type="button" onClick={() => onReview(notice)}>
            Review quote {notice.quoteId} v{notice.version}
          </button>{" "}
          <button
            type="button"
            aria-label={`Dismiss ${notice.kind === "arrival" ? "arrival" : "expiry"} notice for ${notice.quoteId} v${notice.version}`}
            onClick={() => store.dismiss(notice.id)}
          >
            Dismiss
          </button>
        </p>
      ))}
    </section>
  );
  return host ? createPortal(list, host) : list;
});
