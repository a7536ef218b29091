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

  // The asset settings and the Make lane: one saved document, a single-use review token, and a
  // Make settings draft. `window.__standInMake.restage()` stands for a draft staged elsewhere.
  const markets = {
    saved: {
      schemaVersion: 1,
      revision: 1,
      quoteSheetsMode: "selected",
      assets: {
        BTCUSDT: { quoteSheets: true, customQuotes: false, maxSize: "10", preMigrationSheetCap: "9007199254740991", preMigrationCustomCap: "10" },
      },
      newAssetMaxSize: "10",
      newCustomAssetMaxSize: "10",
      needsCapReview: [],
      observedAssets: [],
      delistedAssets: [],
      migrationAcknowledged: true,
    },
    pending: null,
    tokens: [],
    makeRevision: 1,
    settingsDraft: null,
  };
  const makeSettings = {
    mode: "approveRequests",
    limits: { maxLiveQuotes: 10, allowedAssets: [], perRfqBps: 1000, aggregateBps: 5000, maxSize: "1", minExpiryMs: 900000, maxExpiryMs: 2592000000 },
    concurrency: 20,
    calculationMemoryMb: 512,
  };
  const makeSnapshot = () => ({
    quoteCapacity: { pendingLimit: null, serverLimit: null, serverLive: null, syncStatus: "localOnly", used: 0, limit: 10, serverCap: null, waiting: 0 },
    serverAsOf: null,
    serverNow: null,
    exposure: { available: false, reason: "Reconcile fresh maker exposure before Go live.", totalBalanceUsd: null, aggregateExposureUsd: null, perRfqLimitUsd: null, aggregateLimitUsd: null },
    settingsDraft: markets.settingsDraft,
    goLiveReview: null,
    contractVersion: 1,
    accountId: "acct-smoke",
    flavor: "real",
    revision: markets.makeRevision,
    configurationRevision: 1,
    features: { subscriptionReview: true, subscriptionDescribe: true, subscriptionTransport: false, policy: true, pricing: false, publication: false, recovery: false },
    readiness: { canGoLive: false, checks: [], blockers: [] },
    assets: [],
    subscriptions: [],
    inbox: [],
    policy: { available: true, active: null, draft: null, validationErrors: [], diff: [], recalibrationBoundsJson: null },
    settings: makeSettings,
    operations: [],
    pool: { configuredCapacity: 20, effectiveCapacity: 0, active: 0 },
    calculation: { memoryMb: 512, sandboxReady: false, checkStatus: "notChecked", checkReason: null },
    cliAvailability: [],
    reconciliation: { status: "unavailable", explicitResumeRequired: true },
    paused: true,
    corruptStore: false,
    notice: null,
  });
  const stageMakeDraft = (settings) => {
    markets.makeRevision += 1;
    markets.settingsDraft = { revision: markets.makeRevision, settings };
  };
  window.__standInMake = { restage: () => stageMakeDraft(makeSettings) };
  const assetView = () => ({
    accountId: "acct-smoke",
    preferences: markets.saved,
    make: makeSnapshot(),
    agent: agentSnapshot(),
    catalog: catalog.map((asset) => asset.symbol),
    withdrawnByYou: [],
  });
  const customAssets = (doc) => Object.keys(doc.assets).filter((symbol) => doc.assets[symbol].customQuotes).sort();
  Object.assign(handlers, {
    asset_settings_view: () => ({ ok: assetView() }),
    review_asset_settings: (args) => {
      if (markets.settingsDraft) return { err: "Finish or discard the existing Make settings draft before reviewing asset settings." };
      const token = Array.from(crypto.getRandomValues(new Uint8Array(32)), (b) => b.toString(16).padStart(2, "0")).join("");
      const customChanged = JSON.stringify(customAssets(args.draft)) !== JSON.stringify(customAssets(markets.saved));
      const review = {
        token,
        accountId: "acct-smoke",
        draft: args.draft,
        sheetLimits: { allowedAssets: Object.keys(args.draft.assets).filter((s) => args.draft.assets[s].quoteSheets), maxSizes: {} },
        makeSettings: customChanged ? { ...makeSettings, limits: { ...makeSettings.limits, allowedAssets: customAssets(args.draft) } } : null,
        configurationRevision: 1,
        widenings: [],
        pullsSheetQuotes: [],
        sheetChanged: true,
        customChanged,
      };
      markets.pending = review;
      markets.tokens.push(token);
      return { ok: review };
    },
    apply_asset_settings: ({ request }) => {
      const review = markets.pending;
      markets.pending = null;
      if (!review || review.token !== request.token) return { err: "Review asset settings before saving" };
      if (review.makeSettings && markets.settingsDraft?.revision !== request.makeDraftVersion) {
        return { err: "The exact Make settings draft changed. Review again." };
      }
      markets.settingsDraft = null;
      markets.saved = { ...review.draft, revision: markets.saved.revision + 1 };
      return { ok: assetView() };
    },
    make_action: ({ request }) => {
      const input = request.input;
      if (request.accountId !== "acct-smoke") return { err: { code: "accountChanged", message: "account changed" } };
      if (input.action !== "snapshot" && input.expectedRevision !== markets.makeRevision) {
        return { err: { code: "staleRevision", message: "stale revision" } };
      }
      if (input.action === "stageSettings") stageMakeDraft(input.settings);
      else if (input.action === "discardSettings") {
        if (markets.settingsDraft?.revision !== input.draftVersion) return { err: { code: "notFound", message: "no such draft" } };
        markets.settingsDraft = null;
        markets.makeRevision += 1;
      } else if (input.action !== "snapshot") return { err: { code: "unavailable", message: `${input.action} is not in the stand-in` } };
      return { ok: makeSnapshot() };
    },
  });
  window.__assetTokens = markets.tokens;

  // The chats, only when the page asks for them (`window.__standIn.chats`): Claude Code connected,
  // limits saved for BTC and ETH, one chat, and "send_agent_chat" answering at once with the text
  // in `window.__standIn.chats.reply`.
  if (options.chats) {
    agent.accepted = true;
    agent.selected = "claude";
    const chats = { turns: [], nextTurn: 1, revision: 1 };
    const workflow = () => ({
      needsInitialLimits: false,
      limits: { allowedAssets: ["BTCUSDT", "ETHUSDT"], allowedAssetMode: "selected", maxSizes: { BTCUSDT: 5, ETHUSDT: 5 } },
      assetReviewCount: 0,
      revision: chats.revision,
      error: null,
      conversationId: 1,
      conversations: [{ id: 1, title: "New chat", running: false, hasUnappliedPreview: false, createdAt: Date.now(), updatedAt: Date.now() }],
      turns: chats.turns,
      runningConversationId: null,
      mandate: null,
      mandateVersions: [],
      messages: [],
      withdrawnByYou: [],
      withdrawalRevision: 0,
    });
    const withWorkflow = () => ({ ...agentSnapshot(), workflow: workflow() });
    handlers.get_agent = () => ({ ok: withWorkflow() });
    handlers.send_agent_chat = (args) => {
      chats.turns = [
        ...chats.turns,
        {
          id: chats.nextTurn++,
          conversationId: 1,
          kind: "conversation",
          state: "answered",
          user: args.text,
          plan: options.chats.reply ?? "Reply.",
          planTruncated: false,
          mandateText: null,
          withdrawalProposal: null,
          preview: null,
          previewStale: false,
          appliedVersion: null,
          outcome: null,
        },
      ];
      return { ok: withWorkflow() };
    };
  }

  // A connected agent whose chat holds a ready BTC preview (`options.agentPlan`): turn 7, with
  // "apply_agent_plan" refused. `window.__standInAgentPlan.addTurn()` adds a newer ready turn.
  if (options.agentPlan) {
    agent.accepted = true;
    agent.selected = "claude";
    const row = { symbol: "BTCUSDT", size: 5, edge: 0.02, vol: [0.5, 0.52, 0.55, 0.6, 0.65, 0.7] };
    const turn = (id) => ({
      id,
      conversationId: 1,
      kind: "preview",
      state: "ready",
      user: "Focus on BTC.",
      plan: "Quote BTC on all six horizons.",
      planTruncated: false,
      mandateText: "Quote BTC within my limits.",
      withdrawalProposal: null,
      preview: { assets: [row], reason: "Realised volatility is calm, so a tight edge covers fees." },
      previewStale: false,
      appliedVersion: null,
      outcome: null,
    });
    const workflow = {
      revision: 4,
      error: null,
      needsInitialLimits: false,
      assetReviewCount: 0,
      conversationId: 1,
      conversations: [{ id: 1, title: "New chat", running: false, hasUnappliedPreview: true }],
      limits: { allowedAssetMode: "selected", allowedAssets: ["BTCUSDT"], maxSizes: { BTCUSDT: 5 } },
      mandate: null,
      withdrawnByYou: [],
      turns: [turn(7)],
    };
    window.__standInAgentPlan = { addTurn: () => workflow.turns.push(turn(workflow.turns.at(-1).id + 1)) };
    handlers.get_agent = () => ({ ok: { ...agentSnapshot(), workflow: structuredClone(workflow) } });
    handlers.apply_agent_plan = () => ({ err: "The exchange refused this plan." });
    handlers.maker_loss_action = () => ({
      ok: { current: false, capability: null, settings: null, review: null, message: "Not available yet" },
    });
  }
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

  // The Make lane ready to go live (with `make: {...}`): the exchange allows making and routes one
  // BTC offer; the lane is paused, reconciled, with a reviewed subscription confirmed by the
  // exchange and an active policy. "reviewGoLive" issues a fresh review token each time; "goLive"
  // takes only the held review's token and refuses the first `make.failGoLive` attempts.
  // `window.__standInMakeLane` pushes "make-snapshot" events: `reissue()` a newer review made
  // elsewhere, `pushOlder(token)` an older snapshot holding `token`, delivered after it.
  if (options.make) {
    const policyJson = JSON.stringify({
      version: "policy/v1",
      model: "lognormal-marginals/v1",
      assets: [{ context: { asset: "BTCUSDT", source: "binance-usdm-perp", settlement: "usdm_perp_1m_candle_close_ending_at_T" }, vol: [{ horizonMs: 900000, sigma: "0.5" }, { horizonMs: 86400000, sigma: "0.5" }] }],
      correlations: [],
      rules: [{ blockKind: "digital", netEdge: "0.02" }],
      coverage: { minHorizonMs: 900000, maxHorizonMs: 86400000, maxSize: "2", maxPayoutUsd: "100.000000" },
      priceMaxAgeMs: 2000,
      modelMaxAgeMs: 3600000,
      quoteValidityMs: 30000,
      maxMoveBps: null,
    }, null, 2);
    const lane = {
      revision: 40,
      configurationRevision: 3,
      paused: true,
      review: null,
      tokens: 0,
      failGoLive: options.make.failGoLive ?? 0,
      settings: {
        mode: "approveQuotes",
        limits: { maxLiveQuotes: 3, allowedAssets: ["BTCUSDT"], perRfqBps: 100, aggregateBps: 500, maxSize: "2", minExpiryMs: 900000, maxExpiryMs: 86400000 },
        concurrency: 4,
        calculationMemoryMb: 512,
      },
      settingsDraft: null,
    };
    const subscription = {
      id: "sub-1",
      version: 1,
      draftRevision: null,
      draft: null,
      reviewed: {
        description: "All listed assets, all supported structures and expiries within my reviewed limits.",
        modeOverride: null,
        catalogAtStage: ["BTCUSDT", "ETHUSDT", "DOGEUSDT"],
        filters: { assets: ["BTCUSDT"], allowCombinations: true, blockKinds: ["digital"], minExpiryMs: 900000, maxExpiryMs: 86400000, maxPayoutUsd: "100.000000", rfqsPerSecond: 1 },
      },
      desiredEnabled: true,
      remoteState: "confirmed",
      archived: false,
      creationAssetMode: "allListed",
    };
    const check = (id, label) => ({ id, label, ready: true, blocking: true, detail: "" });
    const live = () => !lane.paused;
    const laneSnapshot = (overrides = {}) => ({
      quoteCapacity: { pendingLimit: null, serverLimit: 3, serverLive: 0, syncStatus: "synced", used: 0, limit: 3, serverCap: 10, waiting: 0 },
      serverAsOf: Date.now(),
      serverNow: Date.now(),
      exposure: { available: true, reason: "", totalBalanceUsd: "1334.500000", aggregateExposureUsd: "0.000000", perRfqLimitUsd: "13.345000", aggregateLimitUsd: "66.725000" },
      settingsDraft: lane.settingsDraft,
      goLiveReview: lane.review,
      contractVersion: 1,
      accountId: "acct-smoke",
      flavor: "real",
      revision: lane.revision,
      configurationRevision: lane.configurationRevision,
      features: { subscriptionReview: true, subscriptionDescribe: true, subscriptionTransport: true, policy: true, pricing: true, publication: true, recovery: true },
      readiness: {
        canGoLive: !live(),
        checks: [
          check("exchange", "Exchange access"),
          check("assets", "Custom quotes assets"),
          check("subscriptions", "Subscriptions"),
          check("policy", "Pricing policy"),
          check("ai", "AI pricing"),
          check("summary", "Configuration review"),
          { ...check("activation", "Activation"), ready: live() },
        ],
        blockers: [],
      },
      assets: [{ context: { asset: "BTCUSDT", source: "binance-usdm-perp", settlement: "usdm_perp_1m_candle_close_ending_at_T" }, tickSize: "0.1" }],
      subscriptions: [subscription],
      inbox: [],
      policy: { available: true, active: { version: 2, json: policyJson }, draft: null, validationErrors: [], diff: [], recalibrationBoundsJson: null },
      settings: lane.settings,
      operations: [],
      pool: { configuredCapacity: 4, effectiveCapacity: 4, active: 0 },
      calculation: { memoryMb: 512, sandboxReady: true, checkStatus: "notChecked", checkReason: null },
      cliAvailability: [{ kind: "claude", enabled: true, reason: null }, { kind: "codex", enabled: false, reason: "Not installed" }],
      reconciliation: { status: "complete", explicitResumeRequired: false },
      paused: lane.paused,
      corruptStore: false,
      notice: null,
      ...overrides,
    });
    const pushLane = (payload) =>
      window.dispatchEvent(new CustomEvent("veltrano:event", { detail: { event: "make-snapshot", payload } }));
    const issue = () => {
      lane.tokens += 1;
      lane.revision += 1;
      lane.review = {
        token: `golive-${lane.tokens}`,
        settings: lane.settings,
        configurationRevision: lane.configurationRevision,
        policyVersion: 2,
        subscriptionVersions: [{ id: "sub-1", version: 1 }],
      };
    };
    const makeBase = snapshot;
    snapshot = () => {
      const next = makeBase();
      if (!next.signedIn) return next;
      next.market.custom = {
        capability: { available: true, take_allowed: true, make_allowed: true },
        records: { fills: [], positions: [], settlements: [] },
        requests: [],
        offers: {
          "rfq-1": {
            rfq_id: "rfq-1",
            side: "buy",
            window_ends_at: Date.now() + 60000,
            contract: {
              structure: { version: 1, expiry: Date.now() + 3600000, size: "1", assets: [{ asset: "BTCUSDT", source: "binance-usdm-perp", settlement: "usdm_perp_1m_candle_close_ending_at_T" }], payoff: { sum: [{ kind: "digital" }] } },
              computed: { max_payout_usd: "1.000000", bound_kind: "exact", breakpoints: [] },
            },
          },
        },
        closed: {},
      };
      return next;
    };
    const refuse = (code) => ({ err: { code, message: `stand-in: ${code}` } });
    handlers.make_action = ({ request }) => {
      const input = request.input;
      if (request.accountId !== "acct-smoke") return refuse("accountChanged");
      if (input.action !== "snapshot" && input.expectedRevision !== lane.revision) return refuse("staleRevision");
      switch (input.action) {
        case "snapshot":
          break;
        case "stageSettings":
          lane.revision += 1;
          lane.settingsDraft = { revision: lane.revision, settings: input.settings };
          break;
        case "applySettings":
          if (lane.settingsDraft?.revision !== input.draftVersion) return refuse("notFound");
          lane.settings = lane.settingsDraft.settings;
          lane.settingsDraft = null;
          lane.review = null;
          lane.revision += 1;
          lane.configurationRevision += 1;
          break;
        case "discardSettings":
          if (lane.settingsDraft?.revision !== input.draftVersion) return refuse("notFound");
          lane.settingsDraft = null;
          lane.revision += 1;
          break;
        case "reviewConfiguration":
          lane.revision += 1;
          break;
        case "reviewGoLive":
          if (!lane.paused) return refuse("invalidInput");
          issue();
          break;
        case "goLive":
          if (!lane.review || input.reviewToken !== lane.review.token) return refuse("invalidInput");
          if (lane.failGoLive > 0) {
            lane.failGoLive -= 1;
            return refuse("unavailable");
          }
          lane.paused = false;
          lane.review = null;
          lane.revision += 1;
          break;
        case "resume":
          lane.paused = false;
          lane.revision += 1;
          break;
        default:
          return refuse("unavailable");
      }
      return { ok: laneSnapshot() };
    };
    window.__standInMakeLane = {
      reissue: () => {
        issue();
        pushLane(laneSnapshot());
        return lane.review.token;
      },
      pushOlder: (token) => pushLane(laneSnapshot({ revision: lane.revision - 1, goLiveReview: { ...lane.review, token } })),
      pushOtherContract: (token) => pushLane(laneSnapshot({ revision: lane.revision + 5, contractVersion: 2, goLiveReview: { ...lane.review, token } })),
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
