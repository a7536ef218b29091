// What the account menu shows of the signed-in account: the name, the initials, the membership
// date and the balance pots, taken from the application snapshot.
import type { AccountProfile, AppSnapshot } from "../model/snapshots";

export interface AccountPots {
  pnl?: string | null;
  credit?: string | null;
  deposit?: string | null;
  withdrawable?: string | null;
  withdrawableStatus?: string | null;
}

/** The part of the application snapshot the account menu reads. */
export interface AccountMenuView {
  signedIn: boolean;
  cleanupPending: boolean;
  accountId: string | null;
  profile: AccountProfile | null;
  demo: boolean;
  pots: AccountPots | null;
}

export function accountMenuView(snapshot: AppSnapshot | undefined): AccountMenuView {
  const pots = (snapshot?.market?.account as { pots?: AccountPots | null } | null | undefined)?.pots ?? null;
  return {
    signedIn: !!snapshot?.signedIn,
    cleanupPending: !!snapshot?.credentialCleanupPending,
    accountId: snapshot?.accountId ?? null,
    profile: snapshot?.accountProfile ?? null,
    demo: !!snapshot?.mock || !!snapshot?.devFakeExchange,
    pots: pots && typeof pots === "object" ? pots : null,
  };
}

/** The profile's name; else "Trader" and the last four characters of the account (or profile) id. */
export function displayName(profile: AccountProfile | null | undefined, accountId: string | null | undefined): string {
  const name = profile?.displayName?.trim() ?? "";
  if (name) return name;
  const id = accountId || profile?.id || "";
  return id ? `Trader ${id.slice(-4).toUpperCase()}` : "Trader";
}

/** The first letters of the first two words of the profile's own name; "◎" without one. */
export function initials(profile: AccountProfile | null | undefined): string {
  const words = (profile?.displayName?.trim() ?? "").split(/\s+/).filter(Boolean);
  if (!words.length) return "◎";
  return words
    .slice(0, 2)
    .map((word) => Array.from(word)[0].toUpperCase())
    .join("");
}

/** The membership date as a medium date (in UTC under the UTC setting); "Not available" otherwise. */
export function memberSince(createdAt: number | null | undefined, timeZone: "utc" | "local"): string {
  if (typeof createdAt !== "number" || !Number.isFinite(createdAt) || createdAt <= 0) return "Not available";
  const date = new Date(createdAt);
  if (Number.isNaN(date.getTime())) return "Not available";
  return date.toLocaleDateString(undefined, {
    year: "numeric",
    month: "short",
    day: "numeric",
    ...(timeZone === "utc" ? { timeZone: "UTC" } : {}),
  });
}

/** The note under "Withdrawable" for its status. */
export function withdrawableNote(status: string | null | undefined): string | null {
  switch (status) {
    case "conservative":
      return "Lower while your quote sheets are live.";
    case "unavailable":
      return "Unavailable";
    case "fault":
      return "Fault: contact support";
    default:
      return null;
  }
}
