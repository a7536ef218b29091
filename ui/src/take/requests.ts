// Reading the user's Take requests page by page, and the fixed texts of the Take screen.
import type { TakeInput, TakeView } from "./types";

export const PAGE_SIZE = 50;
export const REPEATED_CURSOR = "Repeated Take page cursor";

/**
 * Reads the first page, then further pages while the newest requests could still hold one inside
 * the quote window: it stops once the (page × 50)th newest request was created more than the
 * longest quote window before server time.
 */
export async function refreshTakeRequests(act: (input: TakeInput) => Promise<TakeView>): Promise<TakeView> {
  let view = await act({ action: "refresh", cursor: null });
  const seen = new Set<string>();
  let page = 1;
  for (;;) {
    const now = view.server_now;
    const windowMs = (view.capability?.max_quote_window_s ?? 0) * 1000;
    if (typeof now !== "number" || !(windowMs > 0)) return view;
    const cursor = view.next_cursor;
    if (typeof cursor !== "string") return view;
    const newest = view.requests
      .filter((request) => request.created_at <= now)
      .sort((a, b) => b.created_at - a.created_at);
    const edge = newest[page * PAGE_SIZE - 1];
    if (edge && now - edge.created_at > windowMs) return view;
    if (seen.has(cursor)) throw new Error(REPEATED_CURSOR);
    seen.add(cursor);
    view = await act({ action: "refresh", cursor });
    page += 1;
  }
}

export const DESCRIBE_LIMIT = 280;

/** Unicode code points, as the describe limit counts them. */
export function codePoints(text: string): number {
  return [...text].length;
}

export function describeErrorText(kind: string): string {
  switch (kind) {
    case "lane_b_unavailable":
      return "Describe unavailable. Custom RFQs are unavailable right now; you can keep building manually.";
    case "intent_unavailable":
      return "Describe unavailable. The compiler is not available; you can keep building manually.";
    case "clarification":
      return "Please clarify buy or sell, size, expiry and payout scale, then describe again. Your manual draft is unchanged.";
    case "throttled":
      return "Describe rate limit reached. Wait before trying again; manual building is still available.";
    case "invalid_request":
      return "Use 1–280 characters to describe your view.";
    default:
      return "Describe could not be completed. Try again later, or keep building manually.";
  }
}

/** The first two describe failures are a status; the others an alert. */
export const describeErrorIsStatus = (kind: string) => kind === "lane_b_unavailable" || kind === "intent_unavailable";

export function previewErrorText(error: NonNullable<TakeView["preview_error"]>): string {
  switch (error.kind) {
    case "lane_b_unavailable":
      return "Custom requests are unavailable right now. Local estimate only.";
    case "throttled":
      return `Bounds rate limit. Retry in ${error.retry_after_ms ?? 0} ms.`;
    case "exchange":
      return `Exchange bounds unavailable: ${error.rule ?? error.code ?? ""}. Check the terms and retry.`;
    default:
      return "Exchange bounds unavailable. Check the structure and retry.";
  }
}

export const TAKE_UNAVAILABLE = "Take is unavailable. Refresh before trying again.";
export const ACCEPT_UNCONFIRMED = "Accept outcome unconfirmed · checking exchange status";

/** The rejection of a Take action as text: a string unchanged, anything else the fallback. */
export function errorText(error: unknown, fallback = TAKE_UNAVAILABLE): string {
  if (typeof error === "string" && error) return error;
  if (error instanceof Error && error.message) return error.message;
  return fallback;
}

/** Sorted-key JSON, so two structures compare equal whatever order their keys came in. */
export function canonical(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map(canonical).join(",")}]`;
  if (value && typeof value === "object") {
    const record = value as Record<string, unknown>;
    return `{${Object.keys(record)
      .sort()
      .filter((key) => record[key] !== undefined)
      .map((key) => `${JSON.stringify(key)}:${canonical(record[key])}`)
      .join(",")}}`;
  }
  return JSON.stringify(value);
}
