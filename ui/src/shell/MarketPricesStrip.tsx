import { useLayoutEffect, useRef, useState } from "react";
import { CoinIcon } from "../components/CoinIcon";
import { displayCatalog, fullName, pairLabel, shortName } from "../format/assets";
import { formatPrice } from "../format/money";
import {
  catalogKnownIn,
  connectionHealthy,
  isFeedPaused,
  isPriceStale,
  priceOf,
  type MarketSnapshot,
} from "../model/snapshots";
import { useNow } from "./hooks";

export interface StripItem {
  symbol: string;
  value: string;
  /** Signed change in percent with two decimals, when shown. */
  change?: string;
  label: string;
}

/** The 24-hour change beside a price, when a recent positive reference exists. */
export function dayChange(market: MarketSnapshot, symbol: string, price: number, now: number): number | undefined {
  const reference = market.tickerReferences?.[symbol];
  if (!reference) return undefined;
  const minute = Math.floor(now / 60_000);
  if (reference.newestMinute > minute + 1 || reference.newestMinute < minute - 7) return undefined;
  const base = Number(reference.price);
  if (!Number.isFinite(base) || base <= 0 || !Number.isFinite(price)) return undefined;
  return ((price - base) / base) * 100;
}

export function stripItems(market: MarketSnapshot | undefined, now: number): StripItem[] {
  const catalog = displayCatalog(market, "display");
  return catalog.map((asset) => {
    const { symbol } = asset;
    const label = pairLabel(symbol, asset.quoteCurrency);
    const price = priceOf(market, symbol);
    let value: string;
    let change: string | undefined;
    if (isFeedPaused(market, symbol)) value = "Feed paused";
    else if (price === null || price === undefined || formatPrice(price) === "No price yet") value = "No price yet";
    else if (isPriceStale(market, symbol, now)) value = "Stale price";
    else {
      value = "$" + formatPrice(price, asset.tickSize ?? market?.priceTicks?.[symbol]);
      const percent = market ? dayChange(market, symbol, Number(price), now) : undefined;
      if (percent !== undefined) change = percent.toFixed(2);
    }
    const description =
      change === undefined
        ? "24h change unavailable"
        : `${change.startsWith("-") ? "down" : "up"} ${change.replace("-", "")}% over 24 hours`;
    return { symbol, value, change, label: `${label} ${value}, ${description}` };
  });
}

export function MarketPricesStrip({ market }: { market: MarketSnapshot | undefined }) {
  const now = useNow(1000);
  const items = stripItems(market, now);
  const stale = !catalogKnownIn(market) || !connectionHealthy(market);
  const listRef = useRef<HTMLUListElement>(null);
  const [visible, setVisible] = useState(items.length);
  const itemKey = items.map((item) => item.symbol).join(",");

  // Keeps the strip on one line: hides every item from the first one that no longer fits.
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list || typeof ResizeObserver === "undefined") return;
    const measure = () => {
      const gap = parseFloat(window.getComputedStyle(list).columnGap) || 0;
      const available = list.clientWidth;
      let used = 0;
      let count = 0;
      for (const child of Array.from(list.children)) {
        used += (count > 0 ? gap : 0) + (child as HTMLElement).offsetWidth;
        if (used > available) break;
        count += 1;
      }
      setVisible(count);
    };
    const observer = new ResizeObserver(measure);
    observer.observe(list);
    for (const child of Array.from(list.children)) observer.observe(child);
    measure();
    return () => observer.disconnect();
  }, [itemKey]);

  return (
    <section className={stale ? "price-strip is-stale" : "price-strip"} aria-label="Market prices">
      <ul ref={listRef}>
        {items.map((item, index) => (
          <li
            key={item.symbol}
            className={index < visible ? "price-item" : "price-item is-overflow"}
            aria-hidden={index < visible ? undefined : true}
            aria-label={item.label}
            title={item.label}
          >
            <CoinIcon symbol={item.symbol} />
            <span className="price-name" title={fullName(item.symbol)}>
              {shortName(item.symbol)}
            </span>
            <span className="price-value">{item.value}</span>
            {item.change !== undefined ? (
              <span className={item.change.startsWith("-") ? "price-change down" : "price-change up"}>
                {item.change.startsWith("-") ? "▼" : "▲"} {item.change.replace("-", "")}%
              </span>
            ) : null}
          </li>
        ))}
      </ul>
    </section>
  );
}
