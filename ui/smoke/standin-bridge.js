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
      if (state.signedIn) push(snapshot());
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

  // A routed RFQ in the Make inbox (with `makeInbox: true`): the exchange allows making, and the
  // Make lane is live and in sync with one BTC digital in the "approveQuotes" mode holding priced
  // draft 2 and an older review of draft 1.
  // "reviewQuote" reviews draft 2 under a new token; "approveQuote" publishes it only with the held
  // review's token. `window.__standInInbox.reprice(amount)` pushes a "make-snapshot" whose review
  // of the same draft reserves another amount.
  if (options.makeInbox) {
    const inboxBase = snapshot;
    snapshot = () => {
      const next = inboxBase();
      if (!next.signedIn) return next;
      next.market.custom = {
        capability: { available: true, take_allowed: false, make_allowed: true },
        records: { fills: [], positions: [], settlements: [] },
        requests: [],
        offers: {},
        closed: {},
      };
      return next;
    };
    const started = Date.now();
    const inbox = { revision: 1, tokens: 0, review: null, quote: null };
    const bands = [{ asset: "BTCUSDT", ref_price: "65000.5", max_move_bps: "50" }];
    const quoteDraft = (revision) => ({ revision, termsHash: "ab".repeat(32), premiumUsd: "60.000000", validUntil: started + 600_000, bands });
    const risk = (reservationUsd) => ({
      version: 1,
      asOf: Date.now() - 1000,
      balanceUsd: "1000.000000",
      collateralUsd: "40.000000",
      makerFeeUsd: "0.600000",
      netPremiumUsd: "59.400000",
      reservationUsd,
      perRfqLimitUsd: "100.000000",
      perRfqHeadroomUsd: "59.400000",
      aggregateExposureAfterUsd: "140.600000",
      aggregateLimitUsd: "500.000000",
      aggregateHeadroomUsd: "359.400000",
      reducingExistingExposure: false,
    });
    const reviewOf = (revision, reservationUsd) => {
      inbox.tokens += 1;
      return { token: `review-${inbox.tokens}`, rfqId: "rfq-smoke-1", requestToken: "req-smoke-1", configurationRevision: 1, draft: quoteDraft(revision), risk: risk(reservationUsd) };
    };
    inbox.review = reviewOf(1, "40.600000");
    const item = () => ({
      rfqId: "rfq-smoke-1",
      status: inbox.quote ? "live" : "awaitingQuoteApproval",
      mode: "approveQuotes",
      modeChoiceRequired: false,
      requestToken: "req-smoke-1",
      reason: null,
      matchingSubscriptionIds: [],
      selectedSubscriptionId: null,
      offer: {
        rfq_id: "rfq-smoke-1",
        side: "buy",
        window_ends_at: started + 900_000,
        contract: {
          structure: {
            version: "structure/v1",
            expiry: Math.ceil((started + 3_600_000) / 60_000) * 60_000,
            size: "2",
            assets: [{ asset: "BTCUSDT", source: "binance-spot", settlement: "spot_1m_candle_close_ending_at_T" }],
            payoff: { sum: [{ kind: "digital", asset: "BTCUSDT", direction: "above", strike: "65000", payout_usd: "100" }] },
          },
          computed: { bound_kind: "exact", max_payout_usd: "200.000000", breakpoints: [] },
        },
      },
      draftQuote: inbox.quote ? null : quoteDraft(2),
      quoteReview: inbox.quote ? null : inbox.review,
      quote: inbox.quote,
      seenCount: 1,
    });
    const inboxSnapshot = () => ({
      ...makeSnapshot(),
      revision: inbox.revision,
      serverNow: Date.now(),
      serverAsOf: Date.now(),
      features: { subscriptionReview: true, subscriptionDescribe: true, subscriptionTransport: true, policy: true, pricing: true, publication: true, recovery: true },
      readiness: { canGoLive: true, checks: [{ id: "exchange", label: "Exchange", ready: true, blocking: true, detail: "" }], blockers: [] },
      assets: [{ context: { asset: "BTCUSDT", source: "binance-spot", settlement: "spot_1m_candle_close_ending_at_T" }, tickSize: "0.01" }],
      reconciliation: { status: "complete", explicitResumeRequired: false },
      paused: false,
      settings: { ...makeSettings, mode: "approveQuotes" },
      inbox: [item()],
    });
    window.__standInInbox = {
      reprice: (reservationUsd) => {
        inbox.revision += 1;
        inbox.review = reviewOf(2, reservationUsd);
        window.dispatchEvent(new CustomEvent("veltrano:event", { detail: { event: "make-snapshot", payload: inboxSnapshot() } }));
      },
    };
    handlers.make_action = ({ request }) => {
      const input = request.input;
      if (request.accountId !== "acct-smoke") return { err: { code: "accountChanged", message: "account changed" } };
      if (input.action !== "snapshot" && input.expectedRevision !== inbox.revision) {
        return { err: { code: "staleRevision", message: "stale revision" } };
      }
      if (input.action === "reviewQuote") {
        if (input.rfqId !== "rfq-smoke-1" || input.draftRevision !== 2) return { err: { code: "notFound", message: "no such draft" } };
        inbox.revision += 1;
        inbox.review = reviewOf(2, inbox.review.risk.reservationUsd);
      } else if (input.action === "approveQuote") {
        if (inbox.quote || input.reviewToken !== inbox.review.token) return { err: { code: "invalidInput", message: "not the held review" } };
        inbox.revision += 1;
        inbox.quote = { quoteId: "q-smoke-1", version: 1, status: "live", premiumUsd: "60.000000", validUntil: started + 600_000, bands };
      } else if (input.action !== "snapshot") return { err: { code: "unavailable", message: `${input.action} is not in the stand-in` } };
      return { ok: inboxSnapshot() };
    };
  }

  // Sheet withdrawals (with `terminal: true, withdrawals: true`): BTC and ETH allowed, and
  // "sheet_withdrawal_action" as the native side answers it: refused under a stale withdrawal
  // revision, else recorded at once, the exchange confirming each removal 600 ms later.
  if (options.terminal && options.withdrawals) {
    const sheets = { revision: 0, byYou: [], states: {} };
    const terminalBase = snapshot;
    snapshot = () => {
      const next = terminalBase();
      if (state.signedIn) next.market.sheetWithdrawals = structuredClone(sheets.states);
      return next;
    };
    const confirmLater = (assets) =>
      setTimeout(() => {
        for (const asset of assets) if (sheets.states[asset]) sheets.states[asset] = { state: "confirmed" };
        push(snapshot());
      }, 600);
    const agentWithLimits = handlers.get_agent;
    handlers.get_agent = () => {
      const reply = agentWithLimits();
      Object.assign(reply.ok.workflow, {
        needsInitialLimits: false,
        limits: { allowedAssetMode: "selected", allowedAssets: ["BTCUSDT", "ETHUSDT"], maxSizes: { BTCUSDT: 5, ETHUSDT: 5 } },
        withdrawnByYou: [...sheets.byYou],
        withdrawalRevision: sheets.revision,
      });
      return reply;
    };
    handlers.sheet_withdrawal_action = ({ accountId, revision, action }) => {
      if (accountId !== "acct-smoke") return { err: "The signed-in account changed." };
      if (revision !== sheets.revision) return { err: "Withdrawal state changed; refresh and retry" };
      sheets.revision += 1;
      const assets = action.kind === "withdrawAll" ? ["BTCUSDT", "ETHUSDT"] : [action.asset];
      if (action.kind === "reenable") {
        sheets.byYou = sheets.byYou.filter((asset) => asset !== action.asset);
        delete sheets.states[action.asset];
      } else {
        for (const asset of assets) {
          if (!sheets.byYou.includes(asset)) sheets.byYou.push(asset);
          sheets.states[asset] = { state: "pending" };
        }
        confirmLater(assets);
      }
      return changing(() => {});
    };
  }

  // Held terminal data for the chart cases (with `terminal: true, terminalCases: true`): BTC's
  // price was observed once, two minutes before the page opened, so BTC has one flat candle and
  // its closes end before that candle; the price stays still until `setPrice(text)` moves it, or
  // `setPrice(null)` withdraws it. BTC's fills are only those `addFill(seconds)` adds, each a maker
  // fill the given seconds after the candle's start.
  if (options.terminal && options.terminalCases) {
    const observedAt = Date.now() - 120_000;
    const candleStart = Math.floor(observedAt / 60_000) * 60_000;
    const held = { price: "65000.50", fills: [] };
    window.__standInTerminal = {
      candleStart,
      setPrice: (price) => {
        held.price = price;
      },
      addFill: (seconds) => {
        const displayId = 60 + held.fills.length;
        const filledAtMs = candleStart + seconds * 1000;
        const strike = (65000 + 100 * held.fills.length).toFixed(2);
        held.fills.push({
          id: `f-${displayId}`,
          displayId,
          contractId: `c-${displayId}`,
          role: "maker",
          filledAtMs,
          quantity: 4,
          price: "0.42",
          feeUsd: "0.02",
          leg: { source: "binance-spot", asset: "BTCUSDT", comparison: "above", strike, expiryMs: filledAtMs + 300_000 },
        });
        return strike;
      },
    };
    const terminalView = handlers.maker_terminal_view;
    handlers.maker_terminal_view = () => {
      const reply = terminalView();
      const view = reply.ok;
      view.prices = view.prices.filter((price) => price.asset !== "BTCUSDT");
      if (held.price !== null) view.prices.unshift({ asset: "BTCUSDT", source: "binance-spot", observedAtMs: observedAt, price: held.price });
      view.fills = structuredClone(held.fills);
      view.positions = [];
      return reply;
    };
    handlers.get_recent_closes = () => ({
      ok: Array.from({ length: 30 }, (_, i) => ({ time: candleStart - (30 - i) * 60_000, close: (64900 + i * 5).toFixed(2) })),
    });
  }

  // The Take lane (with `take: true`): taking allowed, one open request with a live quote, the
  // exchange's bounds echoed for the draft sent, and an accept that fails once with its outcome
  // unknown; the "load" after it finds the accept pending.
  if (options.take) {
    const plain = snapshot;
    snapshot = () => {
      const next = plain();
      if (state.signedIn) next.market.custom = { capability: { available: true, take_allowed: true, make_allowed: false }, records: { fills: [], positions: [], settlements: [] }, requests: [] };
      return next;
    };
    const context = { asset: "BTCUSDT", source: "binance-spot", settlement: "spot_1m_candle_close_ending_at_T" };
    const opened = Date.now();
    const requestStructure = {
      version: "structure/v1",
      size: "1",
      expiry: Math.ceil((opened + 3_600_000) / 60_000) * 60_000,
      assets: [context],
      payoff: { sum: [{ kind: "digital", asset: "BTCUSDT", direction: "above", strike: "65000.00", payout_usd: "10" }] },
    };
    const take = { draft: null, pending: [], queued: [], token: null };
    const request = () => ({
      rfq_id: "rfq-1",
      client_rfq_id: "c-1",
      status: "open",
      side: "buy",
      created_at: opened - 10_000,
      window_ends_at: opened + 300_000,
      contract: { structure: requestStructure, computed: { bound_kind: "exact", max_payout_usd: "10", breakpoints: [] } },
      quotes: [
        {
          quote_id: "q-1",
          version: 1,
          status: "live",
          premium_usd: "4.2",
          valid_until: opened + 240_000,
          maker_label: "Maker A",
          losses: { buyer_max_loss_usd: "4.2", seller_max_loss_usd: "5.8" },
          bands: [{ asset: "BTCUSDT", ref_price: "65000.5", max_move_bps: 50 }],
        },
      ],
      reason: null,
    });
    const view = (extra = {}) => ({
      draft: take.draft,
      compiler: { ready: false, reason: null },
      request_ids: ["rfq-1"],
      requests: [request()],
      assets: [{ context, tick_size: "0.01" }],
      capability: { max_blocks: 16, max_quote_window_s: 600 },
      server_now: Date.now(),
      next_cursor: null,
      pending_accepts: take.pending,
      queued_accepts: take.queued,
      preview: null,
      described: null,
      describe_error: null,
      preview_error: null,
      confirmation: null,
      notice: null,
      ...extra,
    });
    handlers.take_action = ({ input }) => {
      switch (input.action) {
        case "load":
        case "refresh":
        case "request":
          return { ok: view() };
        case "save":
          take.draft = input.draft;
          return { ok: view() };
        case "preview":
          return { ok: view({ preview: { contract: { structure: input.draft.structure, computed: { bound_kind: "exact", max_payout_usd: "12.5", breakpoints: [] } } } }) };
        case "prepare_accept": {
          const current = request();
          take.token = "token-" + (take.token ? Number(take.token.slice(6)) + 1 : 1);
          return { ok: view({ confirmation: { token: take.token, request: current, quote: current.quotes[0], fee_usd: "0", collateral_usd: "4.2" } }) };
        }
        case "accept":
          // The exchange took it, but the reply never arrived.
          take.pending = ["rfq-1"];
          return { err: "Accept outcome unknown. Check the request before trying again." };
        default:
          return { err: `${input.action} is not in the stand-in` };
      }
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

  // Replies held on demand, to deliver them after later events: `__standInHold(cmd, action)`
  // holds the next reply of that command (and action, for "make_action" and "take_action");
  // `__standInRelease()` delivers every held reply. The command still runs when it is called.
  const holds = [];
  window.__standInHold = (cmd, action = null) => holds.push({ cmd, action, deliver: null });
  window.__standInRelease = () => {
    for (const hold of holds.splice(0)) hold.deliver?.();
  };
  const actionOf = (args) => args?.request?.input?.action ?? args?.input?.action ?? null;
  window.webkit = {
    messageHandlers: {
      veltrano: {
        postMessage: (message) => {
          calls.push(message);
          const handler = handlers[message.cmd];
          // As the shell does: the reply's JSON text.
          const reply = JSON.stringify(handler ? handler(message.args) : { err: `Command ${message.cmd} not found` });
          const hold = holds.find(
            (h) => !h.deliver && h.cmd === message.cmd && (h.action === null || h.action === actionOf(message.args)),
          );
          if (hold) return new Promise((resolve) => (hold.deliver = () => resolve(reply)));
          return new Promise((resolve) => setTimeout(() => resolve(reply), 5));
        },
      },
    },
  };
})();
