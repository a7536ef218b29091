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
  // Web links are recorded in the call log and open nothing.
  handlers.open_web_link = () => ({ ok: null });
  // The maker risk settings (asked for with {makerRisk: true}): a saved app monitor policy in the
  // workflow, saved again by "save_maker_risk" under the next revision, and the exchange's limits
  // not offered to the account.
  if (options.makerRisk) {
    const risk = {
      revision: 1,
      policy: {
        schemaVersion: 3,
        enabled: false,
        totalVega01Usd: null,
        assets: {
          BTCUSDT: { deltaUsd: 2500, vega01Usd: 100, maxSizes: [5, 5, 4, 4, 3, 3], filledPerHour: [50, 50, 40, 40, 30, 30], floorVol: null },
        },
      },
    };
    const withRisk = (reply) => {
      if (reply.ok) {
        reply.ok.workflow = {
          ...(reply.ok.workflow ?? {}),
          needsInitialLimits: true,
          revision: risk.revision,
          error: null,
          makerRisk: risk.policy,
          riskMonitorAvailable: true,
        };
      }
      return reply;
    };
    const getAgent = handlers.get_agent;
    handlers.get_agent = () => withRisk(getAgent());
    handlers.save_maker_risk = (args) => {
      if (args.accountId !== "acct-smoke" || args.revision !== risk.revision) {
        return { err: "Settings changed. Review maker risk limits again." };
      }
      risk.policy = args.policy;
      risk.revision += 1;
      return withRisk(getAgent());
    };
    handlers.get_exchange_maker_risk = () => ({
      ok: { accountId: "acct-smoke", readState: "notAvailableYet", writeAllowed: false, stale: false, settings: null, lastWrite: null, unresolved: false },
    });
    handlers.maker_loss_action = () => ({
      ok: { current: false, capability: null, settings: null, review: null, message: "Not available yet" },
    });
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
