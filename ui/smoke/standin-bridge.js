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
  let snapshot = () => {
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
  // The agent side: Claude Code installed and signed in, Codex not installed.
  const agent = { accepted: false, selected: null };
  const program = (kind, found) => ({
    kind,
    found,
    signedIn: found,
    authStatus: found ? "signedIn" : "missing",
    authMethod: found ? "subscription" : "unknown",
    testError: null,
    testReason: null,
    version: found ? "2.1.322" : "",
    message: "",
  });
  const agentSnapshot = () => ({
    configuredAgent: agent.selected,
    reconnectAgent: null,
    selected: agent.selected,
    needsAttention: null,
    testing: false,
    running: false,
    paused: false,
    backingOff: false,
    nextRunMinutes: null,
    lastResult: null,
    debugOutput: "",
    setup: null,
    clis: [program("claude", true), program("codex", false)],
    cliCertification: [
      { kind: "claude", ready: true, reason: null },
      { kind: "codex", ready: false, reason: null },
    ],
    runs: [],
    workflow: null,
  });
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
    get_agent: () => ({ ok: agentSnapshot() }),
    acknowledge_agent_notice: (args) => {
      agent.accepted = args.accepted === true;
      return { ok: null };
    },
    refresh_agents: () => ({ ok: null }),
    test_agent: (args) => (agent.accepted ? { ok: agentSnapshot() } : { err: "Accept the agent terms notice before testing" }),
    configure_agent: (args) => {
      if (args.kind && !agent.accepted) return { err: "Accept the agent terms notice before connecting" };
      agent.selected = args.kind ?? null;
      return { ok: null };
    },
    set_quote_assets: () => changing(() => {}),
    sign_in: () => changing(() => { state.signedIn = true; }),
    stop: () => changing(() => { state.stopped = true; }),
    resume: () => changing(() => { state.stopped = false; }),
    sign_out: () => changing(() => { state.signedIn = false; state.stopped = false; }),
    available_update: () => ({ ok: null }),
  };
  // The maker terminal (with `terminal: true`): a live sheet on BTC and ETH, one open maker fill,
  // a settled one, the terminal and P&L views and a close series.
  if (options.terminal) {
    const started = Date.now();
    const vols = [0.5, 0.52, 0.55, 0.6, 0.62, 0.65];
    const fillRow = (id, contract) => ({ id, contract, size: 4, price: "0.420", fee: "0.02", role: "maker" });
    const base = snapshot;
    let terminalRevision = 1;
    setInterval(() => {
      terminalRevision += 1;
      if (state.signedIn) push(terminalSnapshot());
    }, 1000);
    const terminalSnapshot = () => {
      const next = base();
      if (!state.signedIn) return next;
      next.makerTerminalRevision = terminalRevision;
      Object.assign(next.market, {
        realizedVol: [{ symbol: "BTCUSDT", value: 0.45 }, { symbol: "ETHUSDT", value: 0.55 }],
        liveSheet: { version: 12, sentAt: started - 20_000 },
        sheets: [
          { symbol: "BTCUSDT", vol: vols, edge: 0.02, size: 5, realizedVol: 0.45 },
          { symbol: "ETHUSDT", vol: vols, edge: 0.03, size: 3, realizedVol: 0.55 },
        ],
        fills: [fillRow(41, "BTC ≥ 65,100.00 at 5m"), fillRow(40, "BTC ≥ 64,900.00 at 1m")],
        positions: [{ fill: fillRow(41, "BTC ≥ 65,100.00 at 5m"), locked: "2.32" }],
        fillOutcomes: { 40: "won" },
        confirmedSheetHistory: [{ version: 12, sentAt: started - 20_000, reason: "Tighten 1m" }],
        history: [],
        sheetWithdrawals: {},
      });
      return next;
    };
    snapshot = terminalSnapshot;
    const leg = (strike, expiryMs) => ({ source: "binance-spot", asset: "BTCUSDT", comparison: "above", strike, expiryMs });
    handlers.maker_terminal_view = () => {
      const now = Date.now();
      const price = (65000.5 + Math.round(Math.sin(now / 5000) * 300) / 100).toFixed(2);
      return {
        ok: {
          pnlRevision: 3,
          serverTimeMs: now,
          serverClockAgeMs: 50,
          connectionGeneration: 1,
          positionsComplete: true,
          prices: [
            { asset: "BTCUSDT", source: "binance-spot", observedAtMs: now - 200, price },
            { asset: "ETHUSDT", source: "binance-spot", observedAtMs: now - 200, price: "3000.00" },
          ],
          fills: [
            { id: "f-41", displayId: 41, contractId: "c-41", role: "maker", filledAtMs: started - 30_000, quantity: 4, price: "0.42", feeUsd: "0.02", leg: leg("65100.00", started + 270_000) },
            { id: "f-40", displayId: 40, contractId: "c-40", role: "maker", filledAtMs: started - 200_000, quantity: 4, price: "0.42", feeUsd: "0.02", leg: leg("64900.00", started - 140_000) },
          ],
          positions: [{ displayId: 41, fillId: "f-41", lockedUsd: "2.32" }],
        },
      };
    };
    handlers.maker_pnl_view = () => ({
      ok: {
        revision: 3,
        connectionGeneration: 1,
        historyComplete: true,
        asOfMs: Date.now() - 1000,
        unavailableReason: null,
        settlements: [{ id: "s-40", asset: "BTCUSDT", settledAtMs: started - 120_000, netPnlMicros: "1660000" }],
      },
    });
    const plainAgent = handlers.get_agent;
    handlers.get_agent = () => {
      const reply = plainAgent();
      reply.ok.workflow = {
        revision: 2,
        error: null,
        riskMonitorAvailable: true,
        makerRisk: {
          schemaVersion: 3,
          enabled: true,
          totalVega01Usd: 40,
          assets: { BTCUSDT: { deltaUsd: 500, vega01Usd: 10, floorVol: [0.6, 0.6, 0.6, 0.6, 0.6, 0.6] } },
        },
        turns: [],
      };
      return reply;
    };
    handlers.get_recent_closes = () => {
      const minute = Math.floor(started / 60_000) * 60_000;
      return { ok: Array.from({ length: 30 }, (_, i) => ({ time: minute - (30 - i) * 60_000, close: (64900 + i * 5).toFixed(2) })) };
    };
  }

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
