// A small live terminal for the tests: BTC and ETH listed, a live sheet, one open maker position.
import { appSnapshot } from "../test/fixtures";
import type { AppSnapshot, WorkflowSnapshot } from "../model/snapshots";
import type { PnlView, TerminalFill, TerminalView } from "./views";

export const NOW = Date.UTC(2026, 11, 17, 10, 0, 0);
export const VOLS = [0.5, 0.5, 0.5, 0.5, 0.5, 0.5];
export const SIZES = [10, 10, 10, 10, 10, 10];

export function terminalFill(overrides: Partial<TerminalFill> = {}): TerminalFill {
  return {
    id: "fill-a",
    displayId: 7,
    contractId: "c-7",
    role: "maker",
    filledAtMs: NOW - 10_000,
    quantity: 10,
    price: "0.3",
    feeUsd: "0.05",
    leg: { source: "binance-spot", asset: "BTCUSDT", comparison: "above", strike: "65010.00", expiryMs: NOW + 290_000 },
    ...overrides,
  };
}

export function terminalView(overrides: Partial<TerminalView> = {}): TerminalView {
  return {
    pnlRevision: 1,
    serverTimeMs: NOW,
    serverClockAgeMs: 100,
    connectionGeneration: 1,
    positionsComplete: true,
    prices: [
      { asset: "BTCUSDT", source: "binance-spot", observedAtMs: NOW - 500, price: "65000.00" },
      { asset: "ETHUSDT", source: "binance-spot", observedAtMs: NOW - 500, price: "3000.00" },
    ],
    fills: [terminalFill()],
    positions: [{ displayId: 7, fillId: "fill-a", lockedUsd: "7.05" }],
    ...overrides,
  };
}

export function pnlView(overrides: Partial<PnlView> = {}): PnlView {
  return {
    revision: 1,
    connectionGeneration: 1,
    historyComplete: true,
    asOfMs: NOW - 1_000,
    unavailableReason: null,
    settlements: [],
    ...overrides,
  };
}

export function liveSnapshot(overrides: Partial<AppSnapshot> = {}, market: Record<string, unknown> = {}): AppSnapshot {
  return appSnapshot(
    { signedIn: true, accountId: "acct-1", makerTerminalRevision: 1, ...overrides },
    {
      connection: "connected",
      connectionHealthy: true,
      catalogAssets: [
        { symbol: "BTCUSDT", quoteCurrency: "USDT", tickSize: "0.01", defaultQuote: true, defaultWatch: true },
        { symbol: "ETHUSDT", quoteCurrency: "USDT", tickSize: "0.01", defaultQuote: true, defaultWatch: true },
      ],
      feedStatus: [
        { symbol: "BTCUSDT", status: "live" },
        { symbol: "ETHUSDT", status: "live" },
      ],
      realizedVol: [
        { symbol: "BTCUSDT", value: 0.4 },
        { symbol: "ETHUSDT", value: 0.6 },
      ],
      liveSheet: { version: 3, sentAt: NOW - 30_000 },
      sheets: [
        { symbol: "BTCUSDT", vol: VOLS, edge: 0.02, size: 5, realizedVol: 0.4 },
        { symbol: "ETHUSDT", vol: VOLS, edge: 0.02, size: 5, realizedVol: 0.6 },
      ],
      fills: [{ id: 7, contract: "BTC ≥ 65,010 at 10:05 UTC", size: 10, price: "0.300", fee: "0.05", role: "maker" }],
      positions: [{ fill: { id: 7, contract: "BTC ≥ 65,010 at 10:05 UTC", size: 10, price: "0.300", fee: "0.05", role: "maker" }, locked: "7.05" }],
      fillOutcomes: {},
      confirmedSheetHistory: [{ version: 3, sentAt: NOW - 30_000, reason: "Widen 1m" }],
      history: [],
      sheetWithdrawals: {},
      ...market,
    },
  );
}

export function workflow(overrides: Partial<WorkflowSnapshot> = {}): WorkflowSnapshot {
  return {
    revision: 4,
    error: null,
    riskMonitorAvailable: true,
    makerRisk: { enabled: true, totalVega01Usd: 50, assets: { BTCUSDT: { deltaUsd: 1000, vega01Usd: 20, maxSizes: SIZES, filledPerHour: SIZES } } },
    turns: [],
    ...overrides,
  };
}
