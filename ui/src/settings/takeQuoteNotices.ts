// Notices of Take quotes that arrived or are about to expire, remembered per account in page
// storage so that a quote seen before a restart is not announced again.
import { isRecord, readJson, takeQuoteNoticesKey, writeText } from "./storage";

export const MAX_REMEMBERED = 2048;
export const MAX_STORED_CHARS = 262_144;
export const MAX_KEY_CHARS = 512;
export const FORGET_AFTER_MS = 1_800_000;
export const NEAR_EXPIRY_MS = 60_000;
export const VISIBLE_NOTICES = 5;

export const TAKE_QUOTE_NOTICE_TEXTS = {
  arrival: "A Take quote arrived. Open the app to review it.",
  expiring: "A Take quote expires within one minute. Open the app to review it.",
  arrivalExpiring: "A Take quote arrived and expires within one minute. Open the app to review it.",
} as const;

export type TakeQuoteNoticeKind = keyof typeof TAKE_QUOTE_NOTICE_TEXTS;

/** A quote of a Take request, as the Take view gives it. */
export interface TakeQuote {
  quote_id: string;
  version: number;
  status: string;
  valid_until: number;
}

export interface TakeRequest {
  rfq_id: string;
  status: string;
  window_ends_at: number;
  quotes: readonly TakeQuote[];
}

export interface TakeQuoteNotice {
  id: string;
  kind: TakeQuoteNoticeKind;
  requestId: string;
  quoteId: string;
  version: number;
  until: number;
}

interface Remembered {
  version: number;
  near: boolean;
  until: number;
}

function readRemembered(value: unknown): Map<string, Remembered> {
  const remembered = new Map<string, Remembered>();
  if (!Array.isArray(value) || value.length > MAX_REMEMBERED) return remembered;
  for (const pair of value) {
    if (!Array.isArray(pair) || pair.length !== 2) continue;
    const [key, entry] = pair as [unknown, unknown];
    if (typeof key !== "string" || key.length > MAX_KEY_CHARS || !isRecord(entry)) continue;
    const { version, near, until } = entry;
    if (typeof version !== "number" || !Number.isSafeInteger(version) || version < 1) continue;
    if (typeof near !== "boolean" || typeof until !== "number" || !Number.isFinite(until)) continue;
    remembered.set(key, { version, near, until });
  }
  return remembered;
}

const quoteEnd = (request: TakeRequest, quote: TakeQuote) => Math.min(quote.valid_until, request.window_ends_at);

export class TakeQuoteNoticeStore {
  private readonly remembered: Map<string, Remembered>;
  private firstInspection = true;
  private visibleNotices: TakeQuoteNotice[] = [];
  private readonly listeners = new Set<(notices: readonly TakeQuoteNotice[]) => void>();

  constructor(private readonly scope: string) {
    this.remembered = readRemembered(readJson(takeQuoteNoticesKey(scope)));
  }

  get visible(): readonly TakeQuoteNotice[] {
    return this.visibleNotices;
  }

  subscribe(listener: (notices: readonly TakeQuoteNotice[]) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Finds the new notices in the requests and updates the visible list. */
  inspect(
    requests: readonly TakeRequest[],
    pendingAccepts: readonly string[],
    serverNow: number | null | undefined,
  ): TakeQuoteNotice[] {
    if (typeof serverNow !== "number" || !Number.isFinite(serverNow)) return [];
    const now = serverNow;
    let changed = false;
    for (const [key, entry] of this.remembered) {
      if (entry.until < now - FORGET_AFTER_MS) {
        this.remembered.delete(key);
        changed = true;
      }
    }

    const pending = new Set(pendingAccepts);
    const fresh: TakeQuoteNotice[] = [];
    for (const request of requests) {
      if (request.status !== "open" || pending.has(request.rfq_id)) continue;
      for (const quote of request.quotes) {
        const end = quoteEnd(request, quote);
        if (quote.status !== "live" || !(end > now)) continue;
        const key = JSON.stringify([request.rfq_id, quote.quote_id]);
        const known = this.remembered.get(key);
        if (known && quote.version < known.version) continue;
        const isNew = !known || quote.version > known.version;
        const near = end - now <= NEAR_EXPIRY_MS;
        const arrival = isNew && !this.firstInspection;
        const expiring = near && (isNew || !known?.near);
        if (!isNew && !expiring) continue;
        this.remembered.set(key, { version: quote.version, near, until: end });
        changed = true;
        if (!arrival && !expiring) continue;
        const kind: TakeQuoteNoticeKind = arrival && expiring ? "arrivalExpiring" : arrival ? "arrival" : "expiring";
        fresh.push({
          id: JSON.stringify([key, quote.version, kind]),
          kind,
          requestId: request.rfq_id,
          quoteId: quote.quote_id,
          version: quote.version,
          until: end,
        });
      }
    }
    this.firstInspection = false;
    if (changed) this.persist();

    const stillValid = (notice: TakeQuoteNotice) => {
      const request = requests.find((candidate) => candidate.rfq_id === notice.requestId);
      if (!request || request.status !== "open" || pending.has(request.rfq_id)) return false;
      const quote = request.quotes.find((candidate) => candidate.quote_id === notice.quoteId);
      return !!quote && quote.version === notice.version && quote.status === "live" && quoteEnd(request, quote) > now;
    };
    const superseded = (notice: TakeQuoteNotice) =>
      fresh.some(
        (next) => next.requestId === notice.requestId && next.quoteId === notice.quoteId && next.version === notice.version,
      );
    this.setVisible(
      [...this.visibleNotices.filter((notice) => stillValid(notice) && !superseded(notice)), ...fresh].slice(
        -VISIBLE_NOTICES,
      ),
    );
    return fresh;
  }

  dismiss(id: string): void {
    if (this.visibleNotices.some((notice) => notice.id === id)) {
      this.setVisible(this.visibleNotices.filter((notice) => notice.id !== id));
    }
  }

  private setVisible(notices: TakeQuoteNotice[]) {
    this.visibleNotices = notices;
    for (const listener of this.listeners) listener(notices);
  }

  // Writes the remembered pairs when they fit; otherwise storage keeps what it had.
  private persist() {
    if (this.remembered.size > MAX_REMEMBERED) return;
    const text = JSON.stringify([...this.remembered]);
    if (text.length > MAX_STORED_CHARS) return;
    try {
      writeText(takeQuoteNoticesKey(this.scope), text);
    } catch {
      // A notice store that cannot be saved only repeats a notice after a restart.
    }
  }
}
