// Frame budget of the terminal: one model rebuild (5 assets, a live and a previous sheet, 200
// fills, 50 positions, 500 candles) against parsing the push that carries such a snapshot. The
// goal is a ratio of medians of at most 20. Run with `npx vitest bench src/terminal`.
import { bench, describe } from "vitest";
import { riskCurveSettings } from "./inputs";
import { buildTerminalModel, withOpenPnl } from "./model";
import { TerminalObserver } from "./observer";
import { liveSnapshot, NOW, pnlView, terminalFill, terminalView, VOLS, workflow } from "./terminalFixtures";

const SYMBOLS = ["BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT", "ANTUSD"];
const catalogAssets = SYMBOLS.map((symbol) => ({ symbol, quoteCurrency: "USDT", tickSize: "0.01", defaultQuote: true, defaultWatch: true }));
const sheets = SYMBOLS.map((symbol, i) => ({ symbol, vol: VOLS.map((v) => v + i / 100), edge: 0.02, size: 5, realizedVol: 0.4 }));
const spot = (i: number) => (1000 * (i + 1)).toFixed(2);
const viewFills = Array.from({ length: 200 }, (_, i) =>
  terminalFill({
    id: `fill-${i}`,
    displayId: i + 1,
    filledAtMs: NOW - i * 1_000,
    role: i % 2 ? "maker" : "requester",
    leg: { source: "s", asset: SYMBOLS[i % 5], comparison: i % 3 ? "above" : "below", strike: spot(i % 5), expiryMs: NOW + 60_000 + i * 1_000 },
  }),
);
const marketFill = (i: number) => ({ id: i + 1, contract: `${SYMBOLS[i % 5]} ≥ ${spot(i % 5)}`, size: 10, price: "0.300", fee: "0.05", role: "maker" });
const snapshot = liveSnapshot(
  {},
  {
    catalogAssets,
    feedStatus: SYMBOLS.map((symbol) => ({ symbol, status: "live" })),
    realizedVol: SYMBOLS.map((symbol) => ({ symbol, value: 0.4 })),
    sheets,
    fills: Array.from({ length: 200 }, (_, i) => marketFill(i)),
    positions: Array.from({ length: 50 }, (_, i) => ({ fill: marketFill(i), locked: "7.05" })),
    confirmedSheetHistory: Array.from({ length: 40 }, (_, i) => ({ version: 40 - i, sentAt: NOW - i * 60_000, reason: "Adjust the 1m volatility after a fill" })),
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

describe(`terminal frame (${(text.length / 1024).toFixed(0)} KB push)`, () => {
  bench("model rebuild", () => {
    withOpenPnl(
      buildTerminalModel({ snapshot, workflow: flow, view: views[frame++ % views.length], pnl: pnlView(), closes: undefined, serverTimeMs: NOW, selection: { asset: "BTCUSDT", horizon: "5m", strike: null }, observer, settings }),
    );
  });
  bench("parse the push", () => {
    JSON.parse(text);
  });
});
