// The activity tape: the six newest fills and sheet versions, newest first.
import { memo } from "react";
import { shortName } from "../format/assets";
import { formatUsdText } from "../format/money";
import type { TimeZoneSetting } from "../settings/storage";
import type { TapeEntry } from "./model";
import { SheetHelp } from "./SheetHelp";

export const TAPE_HELP =
  "Fill horizon is fixed at execution, from expiry minus fill time. Portfolio bars use current remaining time. Buy and sell describe the requested option, not the underlying. Complete contract terms remain in Open trades.";
export const TAPE_LENGTH = 6;

const two = (value: number) => String(value).padStart(2, "0");

/** Hours and minutes of a time in the chosen zone, or "Unknown". */
export function tapeTime(ms: number | undefined, zone: TimeZoneSetting): string {
  if (ms === undefined || !Number.isFinite(ms)) return "Unknown";
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return "Unknown";
  return zone === "utc" ? `${two(date.getUTCHours())}:${two(date.getUTCMinutes())}` : `${two(date.getHours())}:${two(date.getMinutes())}`;
}

/** The cells of one fill row: time, side, asset, horizon, price, size, fee. */
export function fillRow(entry: Extract<TapeEntry, { kind: "fill" }>, zone: TimeZoneSetting): string[] {
  const { fill } = entry;
  return [
    tapeTime(fill.filledAtMs, zone),
    fill.side === "long" ? "Buy" : fill.side === "short" ? "Sell" : "Unknown",
    fill.asset ? shortName(fill.asset) : "Unknown",
    fill.horizon ?? "Other",
    formatUsdText(fill.price),
    String(fill.quantity),
    formatUsdText(fill.fee),
  ];
}

export const ActivityTape = memo(function ActivityTape({
  tape,
  zone,
  active = true,
}: {
  tape: readonly TapeEntry[];
  zone: TimeZoneSetting;
  active?: boolean;
}) {
  const latest = tape.slice(0, TAPE_LENGTH);
  return (
    <section className="terminal-panel activity-tape" aria-label="Maker activity tape">
      <h3>
        <SheetHelp label="Activity tape" active={active}>
          {TAPE_HELP}
        </SheetHelp>
      </h3>
      <p className="hint">Latest 6 · {zone === "utc" ? "UTC" : "Local"}</p>
      {latest.length === 0 ? (
        <p>No activity yet.</p>
      ) : (
        <table className="tape-table">
          <tbody>
            {latest.map((entry) =>
              entry.kind === "sheet" ? (
                <tr key={entry.key} className="tape-sheet" title={entry.reason}>
                  <td colSpan={7}>Sheet v{entry.version}</td>
                </tr>
              ) : (
                <tr key={entry.key} className={entry.fill.fresh ? "tape-fill is-fresh" : "tape-fill"} data-fresh={entry.fill.fresh || undefined}>
                  {fillRow(entry, zone).map((cell, i) => (
                    <td key={i}>{cell}</td>
                  ))}
                </tr>
              ),
            )}
          </tbody>
        </table>
      )}
    </section>
  );
});
