import { describe, expect, it } from "vitest";
import type { MakerLossView } from "../model/limits";
import { ACCOUNT, LOSS_NOT_OFFERED, liveInputs } from "../test/riskFixtures";
import { buildRiskModel, type RiskInputs, type StatusState } from "./riskModel";

type Change = (inputs: RiskInputs) => void;

const market = (inputs: RiskInputs) => inputs.snapshot!.market;
const monitor = (inputs: RiskInputs) => market(inputs).makerRisk!;
const lossView = (inputs: RiskInputs) => inputs.loss!.view!;
const exchangeUtilization = (inputs: RiskInputs) => inputs.exchangeRisk!.settings!.utilization!;

const stopped: Change = (inputs) => {
  inputs.snapshot!.stopped = true;
};
const btcPaused: Change = (inputs) => {
  monitor(inputs).assets!.BTCUSDT.paused = true;
  monitor(inputs).assets!.BTCUSDT.reason = "Delta limit exceeded";
};
const btcFeedPaused: Change = (inputs) => {
  market(inputs).feedStatus!.find((entry) => entry.symbol === "BTCUSDT")!.status = "paused";
};
const totalLossReached: Change = (inputs) => {
  monitor(inputs).totalActivity!.dailyLoss = { usedUsd: "100", limitUsd: "100", remainingUsd: "0" };
};
const exchangeFillsReached: Change = (inputs) => {
  exchangeUtilization(inputs).account = { limit: 100, filled_quantity: 100, remaining_quantity: 0 };
};
const noSheets: Change = (inputs) => {
  market(inputs).sheets = [];
};

const all =
  (...changes: Change[]): Change =>
  (inputs) => {
    for (const change of changes) change(inputs);
  };

// The status rules in their order: each case breaks one thing, and the cases that break several
// show which rule wins.
const STATUS_CASES: [string, Change, StatusState, string | null][] = [
  ["1. a workflow error", (i) => void (i.workflow!.error = "Saved asset settings could not be read."), "blocked", "Review your asset limits"],
  ["1. a workflow error outranks STOP", all(stopped, (i) => void (i.workflow!.error = "x")), "blocked", "Review your asset limits"],
  ["2. no saved limits", (i) => void (i.workflow!.limits = null), "unconfigured", "Save your limits in Settings, Markets to start"],
  ["2. limits still initial", (i) => void (i.workflow!.needsInitialLimits = true), "unconfigured", "Save your limits in Settings, Markets to start"],
  ["2. no workflow outranks STOP", all(stopped, (i) => void (i.workflow = undefined)), "unconfigured", "Save your limits in Settings, Markets to start"],
  ["3. STOP", stopped, "paused", "STOP is active"],
  [
    "3. STOP outranks every later rule",
    all(stopped, (i) => void (i.snapshot!.market.connectionHealthy = false), totalLossReached, btcPaused, exchangeFillsReached, btcFeedPaused, noSheets),
    "paused",
    "STOP is active",
  ],
  ["4. an unhealthy connection", (i) => void (market(i).connectionHealthy = false), "paused", "Connection is reconnecting"],
  ["5. no allowed asset", (i) => void (i.workflow!.limits!.allowedAssets = []), "blocked", "No assets allowed by your limits"],
  ["6. the app's daily loss reached", totalLossReached, "blocked", "Daily loss limit reached"],
  [
    "6. an asset's trade count reached",
    (i) => void (monitor(i).assets!.BTCUSDT.activity!.fillCounts = [{ windowS: 300, used: 20, limit: 20, remaining: 0 }]),
    "blocked",
    "BTC trade limit reached",
  ],
  ["6. a limit reached while an asset is paused", all(totalLossReached, btcPaused), "paused", "Daily loss limit reached"],
  ["6. a reached limit of a monitor that is off", all(totalLossReached, (i) => void (i.workflow!.makerRisk!.enabled = false)), "ready", null],
  ["7. a paused monitor asset", btcPaused, "paused", "BTC delta limit exceeded"],
  [
    "7. a paused monitor asset without a reason",
    (i) => void (monitor(i).assets!.BTCUSDT.paused = true),
    "paused",
    "BTC risk limit pause needs review",
  ],
  ["7. a paused monitor asset outranks a missing feed", all(btcPaused, btcFeedPaused), "paused", "BTC delta limit exceeded"],
  ["8. the monitor unavailable", (i) => void (monitor(i).available = false), "paused", "Waiting for risk data"],
  [
    "8. the monitor unavailable, with its reason",
    (i) => void Object.assign(monitor(i), { available: false, reason: "Fill history is loading" }),
    "paused",
    "Fill history is loading",
  ],
  [
    "9. loss enforcement unavailable while sheets exist",
    (i) => void (lossView(i).settings!.utilization!.enforcement = "unavailable"),
    "paused",
    "Exchange limits are unavailable; new fills are blocked",
  ],
  [
    "9. an exchange policy without a capability, no sheets",
    all(noSheets, (i) => void (market(i).exchangeMakerRiskCapability = { available: false, read_allowed: false, write_allowed: false })),
    "blocked",
    "Exchange limits are unavailable; new fills are blocked",
  ],
  ["10. exchange size limits blocking fills", (i) => void (exchangeUtilization(i).enforcement = "blocked"), "paused", "Exchange risk limits block new fills"],
  ["11. an exchange fill quota reached", exchangeFillsReached, "blocked", "Exchange fill limit reached"],
  [
    "12. an exchange activity latch",
    (i) => void (lossView(i).settings!.utilization!.latches = [{ scope: { kind: "account" }, reason: "Daily loss", can_resume: true, incident_id: "inc-1" }]),
    "paused",
    "Exchange activity limits block new fills",
  ],
  [
    "13. an exchange activity limit reached",
    (i) => void Object.assign(lossView(i).settings!.utilization!.controls![0], { used: 50_000_000, remaining: 0 }),
    "blocked",
    "Exchange activity limit reached",
  ],
  ["14. stale exchange size limits", (i) => void (i.exchangeRisk!.stale = true), "blocked", "Waiting for current exchange limits"],
  ["14. exchange size limits not read yet", (i) => void (i.exchangeRisk = undefined), "blocked", "Waiting for current exchange limits"],
  ["14. loss limits not read yet", (i) => void (i.loss = undefined), "blocked", "Waiting for current exchange limits"],
  ["15. an allowed asset's feed paused", btcFeedPaused, "paused", "BTC feed is paused"],
  [
    "15. an allowed asset without a feed status",
    (i) => void (market(i).feedStatus = market(i).feedStatus!.filter((entry) => entry.symbol !== "ETHUSDT")),
    "paused",
    "ETH feed is paused",
  ],
  ["16. no sheet yet", noSheets, "paused", "No sheet yet"],
  [
    "16. the only sheet's withdrawal confirmed",
    (i) => void (market(i).sheetWithdrawals = { BTCUSDT: { state: "confirmed" } }),
    "paused",
    "No sheet yet",
  ],
  ["17. within every limit", () => {}, "ready", null],
  [
    "17. a withdrawal still pending keeps the sheet",
    (i) => void (market(i).sheetWithdrawals = { BTCUSDT: { state: "pending" } }),
    "ready",
    null,
  ],
  ["signed out", (i) => void (i.snapshot!.signedIn = false), "blocked", "Connect to see your limits"],
];

describe("the sheet lane's status", () => {
  it.each(STATUS_CASES)("%s", (_, change, state, reason) => {
    const inputs = structuredClone(liveInputs());
    change(inputs);
    const { status } = buildRiskModel(inputs);
    expect({ state: status.state, reason: status.reason }).toEqual({ state, reason });
    expect(status.label).toBe(state === "ready" ? "Live" : "Paused");
    expect(status.canGoLive).toBe(state === "ready" || reason === "No sheet yet");
  });
});

describe("the risk model", () => {
  it("lists each tradable asset with its limits", () => {
    const inputs = structuredClone(liveInputs());
    inputs.assetSettings = {
      accountId: ACCOUNT,
      preferences: {
        schemaVersion: 2,
        revision: 1,
        quoteSheetsMode: "selected",
        assets: { BTCUSDT: { quoteSheets: true, customQuotes: false, maxSize: "5" } },
        newAssetMaxSize: "10",
        newCustomAssetMaxSize: "10",
        needsCapReview: ["SOLUSDT"],
        observedAssets: [],
        delistedAssets: [],
        migrationAcknowledged: true,
      },
      make: null,
      agent: null,
      catalog: [],
      withdrawnByYou: [],
    };
    const model = buildRiskModel(inputs);
    expect(model.assets).toEqual([
      { asset: "BTCUSDT", listed: true, allowed: true, needsReview: false, sharedMaxSize: "5", sheetMaxSize: 5 },
      { asset: "ETHUSDT", listed: true, allowed: true, needsReview: false, sharedMaxSize: undefined, sheetMaxSize: 3 },
      { asset: "SOLUSDT", listed: true, allowed: false, needsReview: true, sharedMaxSize: undefined, sheetMaxSize: undefined },
    ]);
    expect([model.allowedCount, model.listedCount]).toEqual([2, 3]);
  });

  it("ignores the asset settings, size limits and loss limits of another account", () => {
    const inputs = structuredClone(liveInputs());
    inputs.exchangeRisk!.accountId = "acct-2";
    inputs.loss!.accountId = "acct-2";
    const model = buildRiskModel(inputs);
    expect([model.exchange.state, model.exchange.label]).toEqual(["loading", "Exchange limits: loading"]);
    expect(model.exchange.activity.state).toBe("stale");
  });

  it("a daily loss of 10 against a limit of 0 is reached with a full meter", () => {
    const inputs = structuredClone(liveInputs());
    monitor(inputs).totalActivity!.dailyLoss = { usedUsd: "10", limitUsd: "0", remainingUsd: "0" };
    const row = buildRiskModel(inputs).monitor.rows.find((each) => each.id === "total-daily-loss")!;
    expect(row).toMatchObject({ reached: true, fraction: 1, state: "current", unit: "USD" });
  });

  it("builds the monitor's rows from the saved limits while it has no activity", () => {
    const inputs = structuredClone(liveInputs());
    monitor(inputs).totalActivity = null;
    const rows = buildRiskModel(inputs).monitor.rows.filter((each) => each.asset === null);
    expect(rows.map((each) => [each.label, each.used, each.limit, each.state])).toEqual([
      ["Daily loss", undefined, "100", "unknown"],
      ["Trades / 1 min", undefined, "10", "unknown"],
    ]);
  });

  it.each([
    ["off", (i: RiskInputs) => void (i.workflow!.makerRisk!.enabled = false)],
    ["stale", (i: RiskInputs) => void (market(i).connectionHealthy = false)],
    ["unknown", (i: RiskInputs) => void (monitor(i).totalActivity!.available = false)],
  ])("the monitor's rows are %s", (state, change) => {
    const inputs = structuredClone(liveInputs());
    change(inputs);
    expect(buildRiskModel(inputs).monitor.rows[0].state).toBe(state);
  });

  it("the exchange's loss rows are exact dollars, for tradable assets and the account only", () => {
    const inputs = structuredClone(liveInputs());
    lossView(inputs).settings!.utilization!.controls!.push(
      { control: "L1", metric: "daily_loss", unit: "micro_usd", scope: { kind: "asset", asset: "DOGEUSDT" }, used: 1, limit: 2, status: "enforced" },
      { control: "T1", metric: "fill_count", unit: "fills", scope: { kind: "asset", asset: "ETHUSDT" }, used: 3, limit: 40, remaining: 37, status: "enforced", window_s: 3_600 },
      { control: "L2", metric: "drawdown", unit: "micro_usd", scope: { kind: "account" }, used: 1, limit: 2, status: "enforced" },
    );
    const rows = buildRiskModel(inputs).exchange.activity.rows;
    expect(rows.map((each) => [each.asset, each.label, each.unit, each.used, each.limit, each.remaining])).toEqual([
      [null, "Daily loss", "USD", "1", "50", "49"],
      ["ETHUSDT", "Trade count", "trades", "3", "40", "37"],
    ]);
  });

  it("the exchange's loss usage is unknown unless both the control and the account are enforced", () => {
    const inputs = structuredClone(liveInputs());
    lossView(inputs).settings!.utilization!.controls![0].status = "pending";
    const [row] = buildRiskModel(inputs).exchange.activity.rows;
    expect([row.state, row.used, row.limit]).toEqual(["unknown", undefined, "50"]);
  });

  it("names the loss metrics the exchange does not offer yet", () => {
    const inputs = structuredClone(liveInputs());
    lossView(inputs).capability!.supported_controls = ["L1"];
    expect(buildRiskModel(inputs).exchange.activity.pendingMetrics).toEqual(["Open exposure", "Trade count"]);
  });

  it.each([
    ["not offered", LOSS_NOT_OFFERED, null, "comingSoon", "Exchange limits: not active yet"],
    ["out of date", { ...LOSS_NOT_OFFERED, capability: { available: false } }, null, "stale", "Exchange activity limits: waiting for current data"],
    ["failed", LOSS_NOT_OFFERED, "Could not complete the request. Refresh current state and review again.", "stale", "Exchange activity limits: waiting for current data"],
    [
      "paused",
      { ...LOSS_NOT_OFFERED, current: true, settings: { policy: { schema_version: "maker-loss-v1", scope: "maker_activity_both_lanes", controls: [] } } },
      null,
      "unknown",
      "Exchange activity limits: fills paused",
    ],
    ["not readable", { ...LOSS_NOT_OFFERED, current: true, capability: { available: true, read_allowed: false } }, null, "unknown", "Exchange activity limits: read access required"],
    ["without utilization", { ...LOSS_NOT_OFFERED, current: true, capability: { available: true, read_allowed: true } }, null, "loading", "Exchange activity limits: waiting for exchange data"],
  ] as const)("exchange loss limits %s", (_, view, error, state, label) => {
    const inputs = structuredClone(liveInputs());
    inputs.loss = { accountId: ACCOUNT, view: structuredClone(view) as MakerLossView, error };
    const activity = buildRiskModel(inputs).exchange.activity;
    expect([activity.state, activity.label]).toEqual([state, label]);
  });

  it.each([
    ["on", () => {}, "current", "Exchange limits: on"],
    ["not set", (i: RiskInputs) => void (i.exchangeRisk!.settings!.policy = null), "current", "Exchange limits: not set"],
    ["blocking fills", (i: RiskInputs) => void (exchangeUtilization(i).enforcement = "blocked"), "current", "Exchange limits: fills paused"],
    ["read under an old scope", (i: RiskInputs) => void (i.exchangeRisk!.stale = true), "stale", "Exchange limits: last reported"],
    ["without settings", (i: RiskInputs) => void (i.exchangeRisk!.settings = null), "loading", "Exchange limits: waiting for exchange data"],
    [
      "without settings after a failed read",
      (i: RiskInputs) => void Object.assign(i.exchangeRisk!, { settings: null, readState: "readFailed" }),
      "unknown",
      "Exchange limits: waiting for exchange data",
    ],
    [
      "without read access",
      (i: RiskInputs) => void (market(i).exchangeMakerRiskCapability = { available: true, read_allowed: false }),
      "unknown",
      "Exchange limits: read access required",
    ],
  ])("exchange size limits %s", (_, change, state, label) => {
    const inputs = structuredClone(liveInputs());
    change(inputs);
    const exchange = buildRiskModel(inputs).exchange;
    expect([exchange.state, exchange.label]).toEqual([state, label]);
  });

  it("the exchange's fill rows and size caps keep tradable assets only", () => {
    const inputs = structuredClone(liveInputs());
    exchangeUtilization(inputs).buckets!.push({ asset: "DOGEUSDT", horizon_s: 60, quota: { limit: 1 } });
    inputs.exchangeRisk!.settings!.policy!.assets.DOGEUSDT = { "60": { above: 1, below: 1, gross_fill_limit: null } };
    const exchange = buildRiskModel(inputs).exchange;
    expect(exchange.rows.map((each) => [each.label, each.used, each.limit, each.fraction])).toEqual([
      ["Gross fills", "5", "100", 0.05],
      ["Gross fills · 1 min", "5", "50", 0.1],
    ]);
    expect(exchange.sizeCaps.map((cap) => cap.asset)).toEqual(["BTCUSDT"]);
    expect(exchange.sizeCaps[0].horizons.map((each) => each.horizonS)).toEqual([60, 300, 900, 3_600, 14_400, 86_400]);
  });

  it("without complete coverage the exchange's fill usage is unknown", () => {
    const inputs = structuredClone(liveInputs());
    exchangeUtilization(inputs).coverage = { status: "unknown" };
    expect(buildRiskModel(inputs).exchange.rows.map((each) => [each.state, each.used])).toEqual([
      ["unknown", undefined],
      ["unknown", undefined],
    ]);
  });
});
