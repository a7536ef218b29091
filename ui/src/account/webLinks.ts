// The only outside addresses the page asks the native side to open: three pages of the exchange's
// web site and the two agent programs' setup pages. Anything else is refused here, before a
// command is sent; the native side checks the same list again.
import { INSTALL_DOCS_URL } from "../model/agent";

/** The exchange's web site (a setting of the build). */
export const EXCHANGE_SITE = "https://veltrano.example";
export const PORTFOLIO_URL = `${EXCHANGE_SITE}/portfolio`;
export const LEADERBOARD_URL = `${EXCHANGE_SITE}/leaderboard`;
export const ACCOUNT_URL = `${EXCHANGE_SITE}/account`;

export const WEB_LINK_NOT_ALLOWED = "This web link is not allowed";

export const ALLOWED_WEB_LINKS: readonly string[] = [
  PORTFOLIO_URL,
  LEADERBOARD_URL,
  ACCOUNT_URL,
  INSTALL_DOCS_URL.claude,
  INSTALL_DOCS_URL.codex,
];

/** The address to send for `text`, or undefined when it is not exactly one of the five. */
export function allowedWebLink(text: string): string | undefined {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return undefined;
  }
  // A bare "?" or "#" leaves `search` and `hash` empty but stays in the text: compare the text too.
  if (url.username || url.password || url.search || url.hash || /[?#]/.test(text)) return undefined;
  return ALLOWED_WEB_LINKS.includes(url.href) ? url.href : undefined;
}

export type WebLinkOpener = (url: string) => Promise<unknown>;

/**
 * Opens one of the allowed pages through "open_web_link"; any other address fails with "This web
 * link is not allowed" and sends nothing. Without an opener (outside the desktop app) it fails.
 */
export async function openWebLink(open: WebLinkOpener | undefined, text: string): Promise<void> {
  const url = allowedWebLink(text);
  if (url === undefined) throw WEB_LINK_NOT_ALLOWED;
  if (!open) throw new Error("Web links open only in the desktop app.");
  await open(url);
}
