// A stand-in for the desktop shell's command transport and events, installed before the page
// loads. It keeps a small application state and answers the core commands as the native side
// does: each command that changes the state pushes "exchange-snapshot" before it replies.
// `window.__standIn` (set before this script runs) may ask for failures: {rejectSnapshot: text}.
(() => {
  const options = window.__standIn ?? {};
  const calls = [];
  window.__calls = calls;
  let revision = 0;
  const state = { signedIn: false, stopped: false };
  const catalog = [
    { symbol: "BTCUSDT", quoteCurrency: "USDT", tickSize: "0.01", defaultQuote: true, defaultWatch: true },
    { symbol: "ETHUSDT", quoteCurrency: "USDT", tickSize: "0.01", defaultQuote: true, defaultWatch: true },
    { symbol: "DOGEUSDT", quoteCurrency: "USDT", tickSize: "0.00001", defaultQuote: false, defaultWatch: false },
  ];
  const snapshot = () => {
    revision += 1;
    const now = Date.now();
    const signedIn = state.signedIn;
    return {
      revision,
      makerTerminalRevision: 0,
      mock: false,
      devFakeExchange: false,
      signedIn,
      stopped: state.stopped,
      credentialCleanupPending: false,
      signInPending: false,
      serverRevocationPending: false,
      cleanupKeyId: null,
      deviceName: "smoke-host",
      accountId: signedIn ? "acct-smoke" : null,
      accountProfile: signedIn
        ? { id: "acct-smoke", createdAt: 1767225600000, displayName: "Smoke Tester", leaderboardOptIn: false, referralCode: null, referralUrl: null }
        : null,
      startupError: null,
      market: {
        connection: signedIn ? "connected" : "connecting",
        connectionHealthy: signedIn,
        notice: null,
        stopRetryable: false,
        manualReconnect: false,
        account: signedIn
          ? { balance: "1234.5", lockedCollateral: "100", todayProfit: "+12.345", allTimeProfit: "-3.2" }
          : null,
        catalogAssets: signedIn ? catalog : null,
        prices: signedIn ? [{ symbol: "BTCUSDT", price: "65000.5" }, { symbol: "ETHUSDT", price: "3000" }] : [],
        feedStatus: signedIn ? [{ symbol: "BTCUSDT", status: "live" }, { symbol: "ETHUSDT", status: "live" }] : [],
        priceUpdatedAt: signedIn ? { BTCUSDT: now, ETHUSDT: now } : {},
        priceTicks: {},
        tickerReferences: signedIn ? { BTCUSDT: { price: "64000", newestMinute: Math.floor(now / 60000) } } : {},
        fills: [],
      },
    };
  };
  const push = (payload) =>
    window.dispatchEvent(new CustomEvent("veltrano:event", { detail: { event: "exchange-snapshot", payload } }));
  const changing = (change) => {
    change();
    const next = snapshot();
    push(next);
    return { ok: next };
  };
  const handlers = {
    get_snapshot: () => (options.rejectSnapshot ? { err: options.rejectSnapshot } : { ok: snapshot() }),
    get_agent: () => ({ ok: { workflow: null } }),
    acknowledge_agent_notice: () => ({ ok: null }),
    refresh_agents: () => ({ ok: null }),
    set_quote_assets: () => changing(() => {}),
    sign_in: () => changing(() => { state.signedIn = true; }),
    stop: () => changing(() => { state.stopped = true; }),
    resume: () => changing(() => { state.stopped = false; }),
    sign_out: () => changing(() => { state.signedIn = false; state.stopped = false; }),
    available_update: () => ({ ok: null }),
  };
  window.webkit = {
    messageHandlers: {
      veltrano: {
        postMessage: (message) => {
          calls.push(message);
          const handler = handlers[message.cmd];
          const reply = handler ? handler(message.args) : { err: `Command ${message.cmd} not found` };
          return new Promise((resolve) => setTimeout(() => resolve(reply), 5));
        },
      },
    },
  };
})();
