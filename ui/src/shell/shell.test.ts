import { describe, expect, it } from "vitest";
import { exchangeStatusText } from "./AccountBar";
import { connectionStatusText, CONNECTING_PLACEHOLDER } from "./ConnectionStatus";
import { dayChange, stripItems } from "./MarketPricesStrip";
import { assetReviewText, feedSummary } from "./WorkspaceStatusBar";
import { togglePreference } from "../model/preferences";
import { effectiveQuote, parseAssetPreferences } from "../settings/storage";
import { appSnapshot, CATALOG } from "../test/fixtures";

const NOW = 1_800_000_000_000;
const MINUTE = Math.floor(NOW / 60_000);

describe("connection status", () => {
  it.each([
    ["before the first snapshot", undefined, CONNECTING_PLACEHOLDER],
    ["cleanup pending", appSnapshot({ signedIn: true, credentialCleanupPending: true }), "Sign-out incomplete"],
    ["signed out", appSnapshot(), "○ Signed out"],
    ["healthy and stopped", appSnapshot({ signedIn: true, stopped: true }, { connection: "connected" }), "Connected · stopped"],
    ["reconnecting", appSnapshot({ signedIn: true }, { connection: "reconnecting" }), "Exchange unreachable, retrying"],
    ["connected", appSnapshot({ signedIn: true }, { connection: "connected" }), "Exchange: connected"],
    ["stopped while unhealthy", appSnapshot({ signedIn: true, stopped: true }, { connection: "connecting" }), "Exchange: stopped"],
  ])("%s", (_, snapshot, text) => {
    expect(connectionStatusText(snapshot)).toBe(text);
  });

  it.each([
    [false, "connected", undefined, "Connected"],
    [false, "reconnecting", undefined, "Reconnecting"],
    [true, "connected", undefined, "Connected · stopped"],
    [true, "stopped", undefined, "Stopped"],
    [false, "connected", false, "Reconnecting"],
  ] as const)("account bar: stopped %s, %s, healthy %s reads %s", (stopped, connection, healthy, text) => {
    const snapshot = appSnapshot({ signedIn: true, stopped }, { connection, connectionHealthy: healthy });
    expect(exchangeStatusText(snapshot)).toBe(text);
  });
});

describe("market prices strip", () => {
  const market = (extra = {}) => ({
    connection: "connected",
    catalogAssets: CATALOG,
    prices: [
      { symbol: "BTCUSDT", price: "65000.5" },
      { symbol: "ETHUSDT", price: "2970" },
    ],
    feedStatus: [
      { symbol: "BTCUSDT", status: "live" },
      { symbol: "ETHUSDT", status: "live" },
      { symbol: "SOLUSDT", status: "paused" },
    ],
    tickerReferences: {
      BTCUSDT: { price: "64000", newestMinute: MINUTE - 7 },
      ETHUSDT: { price: "3000", newestMinute: MINUTE + 1 },
    },
    ...extra,
  });

  it("shows each display asset's value and change in catalog order", () => {
    expect(stripItems(market(), NOW)).toEqual([
      { symbol: "BTCUSDT", value: "$65,000.50", change: "1.56", label: "BTC/USDT $65,000.50, up 1.56% over 24 hours" },
      { symbol: "ETHUSDT", value: "$2,970.00", change: "-1.00", label: "ETH/USDT $2,970.00, down 1.00% over 24 hours" },
      { symbol: "SOLUSDT", value: "Feed paused", change: undefined, label: "SOL/USDT Feed paused, 24h change unavailable" },
    ]);
  });

  it.each([
    ["eight minutes old", MINUTE - 8, "64000", undefined],
    ["two minutes ahead", MINUTE + 2, "64000", undefined],
    ["not positive", MINUTE, "0", undefined],
    ["current", MINUTE, "50000", 20],
  ])("a reference %s", (_, newestMinute, price, change) => {
    const m = { tickerReferences: { BTCUSDT: { price, newestMinute } } };
    expect(dayChange(m, "BTCUSDT", 60000, NOW)).toBe(change);
  });

  it("shows BTC only before the catalog is known", () => {
    expect(stripItems({ connection: "connecting" }, NOW).map((item) => [item.symbol, item.value])).toEqual([
      ["BTCUSDT", "No price yet"],
    ]);
  });

  it("a stale price reads Stale price, with no change", () => {
    const items = stripItems(market({ connectionHealthy: false }), NOW);
    expect(items[0]).toMatchObject({ value: "Stale price", change: undefined });
  });
});

describe("status bar", () => {
  const tradable = ["BTCUSDT", "ETHUSDT", "SOLUSDT"];
  it.each([
    ["all priced and live", {}, "2/3 prices"],
    ["one paused", { feedStatus: [{ symbol: "SOLUSDT", status: "paused" }] }, "1 feed paused"],
    [
      "two paused, one stale",
      {
        feedStatus: [
          { symbol: "SOLUSDT", status: "paused" },
          { symbol: "ETHUSDT", status: "paused" },
        ],
      },
      "2 feeds paused · 1 stale",
    ],
    ["unhealthy", { connection: "reconnecting" }, "2 prices stale"],
  ])("%s", (_, extra, text) => {
    const snapshot = appSnapshot(
      { signedIn: true },
      { connection: "connected", prices: [{ symbol: "BTCUSDT", price: "1" }, { symbol: "ETHUSDT", price: "2" }], ...extra },
    );
    expect(feedSummary(snapshot, tradable, NOW)).toBe(text);
  });

  it.each([
    [1, "1 asset needs size review"],
    [3, "3 assets need size review"],
  ])("review count %s", (count, text) => {
    expect(assetReviewText(count)).toBe(text);
  });
});

describe("asset preference toggles", () => {
  const tradable = ["BTCUSDT", "ETHUSDT", "SOLUSDT"];
  it("turning a quote off in the allListed mode quotes the others, selected", () => {
    const { preferences, quoted } = togglePreference(parseAssetPreferences(undefined), "ETHUSDT", "quote", tradable);
    expect(quoted).toEqual(["BTCUSDT", "SOLUSDT"]);
    expect(preferences.mode).toBe("selected");
    expect(effectiveQuote(preferences, "ETHUSDT")).toBe(false);
  });

  it("turning a quote on adds it to the list", () => {
    const start = parseAssetPreferences({ allowedAssetMode: "selected" });
    const { quoted } = togglePreference(start, "SOLUSDT", "quote", tradable);
    expect(quoted).toEqual(["BTCUSDT", "SOLUSDT"]);
  });

  it("a watch toggle changes only the watch flag and sends nothing", () => {
    const start = parseAssetPreferences(undefined);
    const { preferences, quoted } = togglePreference(start, "BTCUSDT", "watch", tradable);
    expect(quoted).toBeUndefined();
    expect(preferences.assets.BTCUSDT).toEqual({ quote: true, watch: false });
    expect(preferences.mode).toBe("allListed");
  });
});
