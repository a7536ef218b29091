// Frame budget of the terminal: one model rebuild (5 assets, a live and a previous sheet, 200
// fills, 50 positions, 500 candles) against reading the push that carries such a snapshot, as the
// page reads every push: its text through JSON.parse, then the snapshot check that takes it. The
// goal is a ratio of medians of at most 20. Both medians and the ratio are printed after the run;
// nothing here fails on them. Run with `npx vitest bench --run src/terminal/model.bench.ts`.
import { bench, describe } from "vitest";
import { mergeSnapshot } from "../model/snapshots";
import { riskCurveSettings } from "./inputs";
import { buildTerminalModel, withOpenPnl } from "./model";
import { TerminalObserver } from "./observer";
import { liveSnapshot, NOW, pnlView, terminalFill, terminalView, VOLS, workflow } from "./terminalFixtures";

const SYMBOLS = ["BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT", "ANTUSD"];
const SHORT = ["BTC", "ETH", "SOL", "XRP", "ANT"];
const HORIZONS = ["1m", "5m", "15m", "1h", "4h", "1d"];
const catalogAssets = SYMBOLS.map((symbol) => ({ symbol, quoteCurrency: "USDT", tickSize: "0.01", defaultQuote: true, defaultWatch: true }));
const sheets = SYMBOLS.map((symbol, i) => ({ symbol, vol: VOLS.map((v) => v + i / 100), edge: 0.02, size: 5, realizedVol: 0.4 }));
const spot = (i: number) => (1000 * (i + 1)).toFixed(2);
const grouped = (i: number) => (1000 * (i + 1)).toLocaleString("en-US", { minimumFractionDigits: 2 });
const viewFills = Array.from({ length: 200 }, (_, i) =>
  terminalFill({
    id: `fill-${i}`,
    displayId: i + 1,
    filledAtMs: NOW - i * 1_000,
    role: i % 2 ? "maker" : "requester",
    leg: { source: "s", asset: SYMBOLS[i % 5], comparison: i % 3 ? "above" : "below", strike: spot(i % 5), expiryMs: NOW + 60_000 + i * 1_000 },
  }),
);
const marketFill = (i: number) => ({
  id: i + 1,
  contract: `${SHORT[i % 5]} ${i % 3 ? "≥" : "≤"} ${grouped(i % 5)} at ${String(10 + (i % 12)).padStart(2, "0")}:${String((i * 5) % 60).padStart(2, "0")} UTC`,
  size: 10,
  price: "0.300",
  fee: "0.05",
  role: i % 2 ? "maker" : "requester",
});
// The sheet versions as the exchange reports them, with the key that sent them and the change.
const sheetHistory = Array.from({ length: 25 }, (_, i) => ({
  version: 25 - i,
  sentAt: NOW - i * 60_000,
  createdAt: NOW - i * 60_000 - 120,
  keyName: "Veltrano on this computer",
  apiKeyId: "key_01JF3Q8N5V2D7X4K9M6T0B1C2A",
  changed: `${SYMBOLS[i % 5]} vol 1m ${(0.5 + i / 1000).toFixed(3)} → ${(0.5 + (i + 1) / 1000).toFixed(3)}, edge 0.020 → 0.025`,
  reason: "Adjust the 1m volatility after a fill on the near horizon",
}));
const monitorAsset = (i: number) => ({
  paused: false,
  withdrawalPending: false,
  reason: null,
  deltaUsd: 120.5 + i,
  deltaLimitUsd: 2500,
  vega01Usd: -3.25 - i,
  vega01LimitUsd: 100,
  baselineSize: 5,
  effectiveSize: 5,
  greekBasis: "rv1h",
  countsAvailable: true,
  filledPerHour: [4, 2, 0, 0, 0, 0],
  fillBudgets: [50, 50, 50, 50, 50, 50],
  remaining: [46, 48, 50, 50, 50, 50],
  curve: VOLS,
  curveSources: HORIZONS.map(() => "exchange"),
  activity: {
    reason: null,
    dailyLoss: { usedUsd: "12.500000", limitUsd: "500.000000", realisedLossUsd: "10.000000", openWorstCaseUsd: "2.500000", remainingUsd: "487.500000", resetsAtMs: NOW + 50_400_000 },
    fillCounts: [60, 300, 3600, 86400].map((windowS) => ({ windowS, used: 6, limit: 100, remaining: 94, resetsAtMs: NOW + windowS * 1000 })),
  },
});
const snapshot = liveSnapshot(
  {},
  {
    catalogAssets,
    feedStatus: SYMBOLS.map((symbol) => ({ symbol, status: "live" })),
    realizedVol: SYMBOLS.map((symbol) => ({ symbol, value: 0.4 })),
    prices: SYMBOLS.map((symbol, i) => ({ symbol, price: spot(i) })),
    priceTicks: Object.fromEntries(SYMBOLS.map((symbol) => [symbol, "0.01"])),
    priceUpdatedAt: Object.fromEntries(SYMBOLS.map((symbol) => [symbol, NOW - 100])),
    tickerReferences: Object.fromEntries(SYMBOLS.map((symbol, i) => [symbol, { price: spot(i), newestMinute: NOW - 60_000 }])),
    account: { balance: "10256.10", lockedCollateral: "367.50", todayProfit: "7.40", allTimeProfit: "12.59" },
    makerRisk: {
      enabled: true,
      available: true,
      reason: null,
      totalVega01Usd: -20.5,
      totalLimitUsd: 200,
      totalActivity: monitorAsset(0).activity,
      assets: Object.fromEntries(SYMBOLS.map((symbol, i) => [symbol, monitorAsset(i)])),
    },
    sheets,
    fills: Array.from({ length: 200 }, (_, i) => marketFill(i)),
    positions: Array.from({ length: 50 }, (_, i) => ({ fill: marketFill(i), locked: "7.05" })),
    // The fills past the open positions are settled.
    fillOutcomes: Object.fromEntries(Array.from({ length: 150 }, (_, i) => [String(i + 51), i % 3 ? "win" : "loss"])),
    confirmedSheetHistory: sheetHistory,
    history: sheetHistory,
  },
);
const view = terminalView({
  fills: viewFills,
  positions: Array.from({ length: 50 }, (_, i) => ({ displayId: i + 1, fillId: `fill-${i}`, lockedUsd: "7.05" })),
  prices: SYMBOLS.map((asset, i) => ({ asset, source: "s", observedAtMs: NOW - 100, price: spot(i) })),
});
const flow = workflow();
const settings = riskCurveSettings(flow);

const observer = new TerminalObserver();
// A previous sheet, then 500 one-minute candles for the selected asset.
observer.before({ view, pnl: pnlView(), tradable: SYMBOLS, serverTimeMs: NOW, pageNowMs: 0, liveVersion: 2, sheets: sheets.map((row) => ({ ...row, edge: 0.03 })) });
for (let minute = 0; minute < 500; minute++) {
  const at = NOW - (500 - minute) * 60_000;
  observer.before({
    view: terminalView({ fills: viewFills, prices: [{ asset: "BTCUSDT", source: "s", observedAtMs: at, price: (1000 + (minute % 7)).toFixed(2) }] }),
    pnl: pnlView(),
    tradable: SYMBOLS,
    serverTimeMs: NOW,
    pageNowMs: minute,
    liveVersion: 3,
    sheets,
  });
}
const text = JSON.stringify(snapshot);
// Each frame follows a push with a new BTC price.
const views = Array.from({ length: 97 }, (_, i) => ({
  ...view,
  prices: view.prices.map((price) => (price.asset === "BTCUSDT" ? { ...price, price: (1000 + i / 100).toFixed(2) } : price)),
}));
let frame = 0;
let held = mergeSnapshot(undefined, JSON.parse(text));

// The two medians, each over the durations of its measured run, and their ratio once both are in.
type Measured = "rebuild" | "parse";
const durations: Record<Measured, number[]> = { rebuild: [], parse: [] };
const medians: Partial<Record<Measured, number>> = {};

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

function timed(name: Measured, work: () => void) {
  return [
    () => {
      const start = performance.now();
      work();
      durations[name].push(performance.now() - start);
    },
    {
      // Long enough for some hundreds of rebuilds on a loaded machine.
      time: 2_000,
      setup: () => {
        durations[name] = [];
      },
      teardown: (_task: unknown, mode: "warmup" | "run") => {
        if (mode !== "run") return;
        medians[name] = median(durations[name]);
        const { rebuild, parse } = medians;
        if (rebuild === undefined || parse === undefined) return;
        console.log(
          `Frame budget: model rebuild median ${rebuild.toFixed(3)} ms, push parse median ${parse.toFixed(3)} ms ` +
            `(${(text.length / 1024).toFixed(1)} KB), ratio ${(rebuild / parse).toFixed(1)} (goal ≤ 20)`,
        );
      },
    },
  ] as const;
}

describe(`terminal frame (${(text.length / 1024).toFixed(0)} KB push)`, () => {
  bench(
    "model rebuild",
    ...timed("rebuild", () => {
      withOpenPnl(
        buildTerminalModel({ snapshot, workflow: flow, view: views[frame++ % views.length], pnl: pnlView(), closes: undefined, serverTimeMs: NOW, selection: { asset: "BTCUSDT", horizon: "5m", strike: null }, observer, settings }),
      );
    }),
  );
  bench(
    "read the push",
    ...timed("parse", () => {
      held = mergeSnapshot(held, JSON.parse(text));
    }),
  );
});
