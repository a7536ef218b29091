import { isFeedPaused, isPriceStale, priceOf, type AgentSnapshot, type AppSnapshot } from "../model/snapshots";
import { formatClockTime } from "../settings/clock";
import type { TimeZoneSetting } from "../settings/storage";
import { ConnectionStatus } from "./ConnectionStatus";
import { useNow } from "./hooks";

/** The feeds in one line: paused feeds, stale prices, or how many tradable assets have a price. */
export function feedSummary(snapshot: AppSnapshot, tradable: readonly string[], now: number): string {
  const market = snapshot.market;
  const paused = tradable.filter((symbol) => isFeedPaused(market, symbol)).length;
  const priced = tradable.filter((symbol) => {
    const price = priceOf(market, symbol);
    return price !== null && price !== undefined && price !== "";
  });
  const stale = priced.filter((symbol) => isPriceStale(market, symbol, now)).length;
  if (paused > 0) {
    return `${paused} feed${paused > 1 ? "s" : ""} paused` + (stale > 0 ? ` · ${stale} stale` : "");
  }
  if (stale > 0) return `${stale} prices stale`;
  return `${priced.length}/${tradable.length} prices`;
}

export function assetReviewText(count: number): string {
  return `${count}${count === 1 ? " asset" : " assets"}${count === 1 ? " needs" : " need"} size review`;
}

export function WorkspaceStatusBar({
  snapshot,
  agent,
  tradable,
  timeZone,
  onOpenMarkets,
}: {
  snapshot: AppSnapshot;
  agent: AgentSnapshot | undefined;
  tradable: readonly string[];
  timeZone: TimeZoneSetting;
  onOpenMarkets(): void;
}) {
  const now = useNow(1000);
  const reviews = agent?.workflow?.assetReviewCount ?? 0;
  return (
    <footer className="status-bar" title={feedSummary(snapshot, tradable, now)}>
      <ConnectionStatus snapshot={snapshot} />
      {reviews > 0 ? (
        <button
          type="button"
          className="link-button"
          title="Old lane caps stay active until you choose and confirm a shared cap"
          onClick={onOpenMarkets}
        >
          {assetReviewText(reviews)}
        </button>
      ) : null}
      <span className="status-clock" aria-label={timeZone === "utc" ? "UTC clock" : "Local clock"}>
        {formatClockTime(now, timeZone)}
      </span>
    </footer>
  );
}
