// Small snapshots for the page's tests.
import type { AppSnapshot, MarketSnapshot } from "../model/snapshots";

export function appSnapshot(overrides: Partial<AppSnapshot> = {}, market: Partial<MarketSnapshot> = {}): AppSnapshot {
  return {
    revision: 1,
    makerTerminalRevision: 0,
    mock: false,
    devFakeExchange: false,
    signedIn: false,
    stopped: false,
    credentialCleanupPending: false,
    signInPending: false,
    serverRevocationPending: false,
    cleanupKeyId: null,
    deviceName: "test-host",
    accountId: null,
    accountProfile: null,
    startupError: null,
    ...overrides,
    market: { connection: "connecting", ...market },
  };
}

export const CATALOG = [
  { symbol: "BTCUSDT", quoteCurrency: "USDT", tickSize: "0.01", defaultQuote: true, defaultWatch: true },
  { symbol: "ETHUSDT", quoteCurrency: "USDT", tickSize: "0.01", defaultQuote: true, defaultWatch: true },
  { symbol: "SOLUSDT", quoteCurrency: "USDT", tickSize: "0.001", defaultQuote: false, defaultWatch: true },
];
