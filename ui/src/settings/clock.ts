// Clock texts for the status bar and the history screens.
import type { TimeZoneSetting } from "./storage";

export const TIME_UNAVAILABLE = "Time unavailable";

const two = (value: number) => String(value).padStart(2, "0");

/** "14:03:09 UTC", or the local 24-hour time with the short zone name. */
export function formatClockTime(ms: number | null | undefined, zone: TimeZoneSetting): string {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms <= 0) return TIME_UNAVAILABLE;
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return TIME_UNAVAILABLE;
  if (zone === "utc") {
    return `${two(date.getUTCHours())}:${two(date.getUTCMinutes())}:${two(date.getUTCSeconds())} UTC`;
  }
  const zoneName =
    new Intl.DateTimeFormat("en-US", { timeZoneName: "short" })
      .formatToParts(date)
      .find((part) => part.type === "timeZoneName")?.value ?? "";
  const time = `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
  return zoneName ? `${time} ${zoneName}` : time;
}
