import { describe, expect, it } from "vitest";
import { riskCurveSettings } from "./inputs";
import {
  buildTerminalModel,
  CELL_INPUTS_REQUIRED,
  contributingHorizons,
  horizonFor,
  POSITION_INPUTS_REQUIRED,
  withOpenPnl,
  type ModelInputs,
} from "./model";
import { TerminalObserver } from "./observer";
import { CURVE_REQUIRED } from "../model/fairValue";
import { liveSnapshot, NOW, pnlView, SIZES, terminalFill, terminalView, VOLS, workflow } from "./terminalFixtures";

function inputs(overrides: Partial<ModelInputs> = {}): ModelInputs {
  const flow = overrides.workflow ?? workflow();
  return {
    snapshot: liveSnapshot(),
    workflow: flow,
    view: terminalView(),
    pnl: pnlView(),
    closes: undefined,
    serverTimeMs: NOW,
    selection: { asset: "BTCUSDT", horizon: "5m", strike: null },
    observer: new TerminalObserver(),
    settings: riskCurveSettings(flow),
    ...overrides,
  };
}

describe("the quote cells", () => {
  it("quote every horizon of a live asset above the reference strike, one tick over an on-tick spot", () => {
    const model = buildTerminalModel(inputs());
    const cells = model.cells.BTCUSDT;
    expect(cells.map((cell) => cell.horizon)).toEqual(["1m", "5m", "15m", "1h", "4h", "1d"]);
    expect(cells.every((cell) => cell.referenceStrike === "65000.01")).toBe(true);
    for (const cell of cells) {
      expect(cell.offer).toBeGreaterThan(0);
      expect(cell.offer).toBeLessThan(1);
      expect(cell.reason).toBeUndefined();
    }
  });

  it("gives an asset whose total variance falls between horizons no quotes at all", () => {
    const falling = [0.5, 0.5, 0.5, 0.5, 0.2, 0.5];
    const snapshot = liveSnapshot({}, { sheets: [{ symbol: "BTCUSDT", vol: falling, edge: 0.02, size: 5 }, { symbol: "ETHUSDT", vol: VOLS, edge: 0.02, size: 5 }] });
    const model = buildTerminalModel(inputs({ snapshot }));
    expect(model.cells.BTCUSDT.every((cell) => cell.offer === undefined && cell.reason === CURVE_REQUIRED)).toBe(true);
    expect(model.cells.ETHUSDT.every((cell) => cell.offer !== undefined)).toBe(true);
  });

  it.each([
    ["a paused feed", liveSnapshot({}, { feedStatus: [{ symbol: "BTCUSDT", status: "paused" }] })],
    ["an unhealthy connection", liveSnapshot({}, { connectionHealthy: false })],
    ["a confirmed withdrawal", liveSnapshot({}, { sheetWithdrawals: { BTCUSDT: { state: "confirmed" } } })],
  ])("give no offer with %s", (_case, snapshot) => {
    const cells = buildTerminalModel(inputs({ snapshot })).cells.BTCUSDT;
    expect(cells.every((cell) => cell.offer === undefined && cell.reason === CELL_INPUTS_REQUIRED)).toBe(true);
  });

  it("ignore a terminal view whose server clock is older than 35 s", () => {
    const model = buildTerminalModel(inputs({ view: terminalView({ serverClockAgeMs: 35_001 }) }));
    expect(model.cells.BTCUSDT[0].referenceStrike).toBeUndefined();
    expect(model.spot).toBeUndefined();
  });

  it("mark the fill of an open position on its asset and fill horizon for a minute", () => {
    const recent = buildTerminalModel(inputs()).cells.BTCUSDT;
    expect(recent.find((cell) => cell.horizon === "5m")?.recentFills.map((fill) => fill.key)).toEqual([7]);
    expect(recent.find((cell) => cell.horizon === "1m")?.recentFills).toEqual([]);
    const later = buildTerminalModel(inputs({ serverTimeMs: NOW - 10_000 + 60_000 })).cells.BTCUSDT;
    expect(later.find((cell) => cell.horizon === "5m")?.recentFills).toEqual([]);
  });
});

describe("the terminal state", () => {
  const preview = { id: 9, kind: "preview", user: "", plan: "", state: "ready", previewStale: false, preview: { assets: [{ symbol: "BTCUSDT", vol: VOLS, edge: 0.05, size: 2 }], reason: "r" } };
  it.each([
    ["stopped", liveSnapshot({ stopped: true }), workflow(), "stopped"],
    ["a ready preview", liveSnapshot(), workflow({ turns: [preview] }), "preview"],
    ["a stale preview is ignored", liveSnapshot(), workflow({ turns: [{ ...preview, previewStale: true }] }), "live"],
    ["healthy with a version and sheets", liveSnapshot(), workflow(), "live"],
    ["healthy without a version", liveSnapshot({}, { liveSheet: null }), workflow(), "unavailable"],
    ["not healthy", liveSnapshot({}, { connectionHealthy: false }), workflow(), "stale"],
  ])("%s", (_case, snapshot, flow, state) => {
    const model = buildTerminalModel(inputs({ snapshot, workflow: flow, settings: riskCurveSettings(flow) }));
    expect(model.state).toBe(state);
  });

  it("a preview replaces the sheet and compares against the live one, with no version", () => {
    const flow = workflow({ turns: [preview] });
    const model = buildTerminalModel(inputs({ workflow: flow }));
    expect(model.sheetsShown.BTCUSDT.edge).toBe(0.05);
    expect(model.comparison.sheets.BTCUSDT.edge).toBe(0.02);
    expect(model.version).toBeUndefined();
    expect(model.curves.find((curve) => curve.kind === "previous")?.label).toBe("Accepted");
  });

  it("only withdrawals remain when every listed asset was withdrawn", () => {
    const snapshot = liveSnapshot({}, { sheetWithdrawals: { BTCUSDT: { state: "confirmed" }, ETHUSDT: { state: "confirmed" } } });
    const model = buildTerminalModel(inputs({ snapshot }));
    expect(model.withdrawn).toEqual(["BTCUSDT", "ETHUSDT"]);
    expect(model.onlyWithdrawalsRemain).toBe(true);
  });

  it("takes the first tradable asset, without a strike, for a selection that is not tradable", () => {
    const model = buildTerminalModel(inputs({ selection: { asset: "DOGEUSDT", horizon: "1h", strike: "1" } }));
    expect(model.selection).toEqual({ asset: "BTCUSDT", horizon: "1h", strike: null });
  });
});

describe("fills and open positions", () => {
  it("unite the view's fills with the market's, marking the ones only cached", () => {
    const snapshot = liveSnapshot({}, { fills: [{ id: 7, contract: "BTC ≥ 65,010", size: 10, price: "0.300", fee: "0.05" }, { id: 8, contract: "ETH ≥ 3,000", size: 2, price: "0.500", fee: "0.01" }] });
    const fills = buildTerminalModel(inputs({ snapshot })).fills;
    const known = fills.find((fill) => fill.key === 7);
    const cached = fills.find((fill) => fill.key === 8);
    expect(known).toMatchObject({ id: "fill-a", role: "maker", side: "short", signedQuantity: -10, horizon: "5m", price: "0.3" });
    expect(cached).toMatchObject({ id: "cached-8", role: "unknown", side: undefined, signedQuantity: undefined, quantity: 2, contract: "ETH ≥ 3,000" });
  });

  it("estimate an open position on the risk curve; one with an outcome or past expiry is not open", () => {
    const open = buildTerminalModel(inputs()).openPositions;
    expect(open).toHaveLength(1);
    expect(open[0].estimate?.dollarDelta).toBeLessThan(0);
    expect(open[0]).toMatchObject({ riskHorizon: "5m", contributing: ["1m", "5m"], basis: "rv1h" });
    const settled = liveSnapshot({}, { fillOutcomes: { "7": "won" } });
    expect(buildTerminalModel(inputs({ snapshot: settled })).openPositions).toEqual([]);
    expect(buildTerminalModel(inputs({ serverTimeMs: NOW + 290_000 })).openPositions).toEqual([]);
  });

  it("a requester's position on a below contract has a negative delta for a positive quantity", () => {
    const fill = terminalFill({ role: "requester", leg: { ...terminalFill().leg, comparison: "below" } });
    const position = buildTerminalModel(inputs({ view: terminalView({ fills: [fill] }) })).openPositions[0];
    expect(position.fill.signedQuantity).toBe(10);
    expect(position.estimate?.dollarDelta).toBeLessThan(0);
  });

  it("a floor above RV in a contributing node decides the basis", () => {
    const flow = workflow({ makerRisk: { enabled: true, assets: { BTCUSDT: { deltaUsd: 1, vega01Usd: 1, maxSizes: SIZES, filledPerHour: SIZES, floorVol: [0.9, 0.3, 0.3, 0.3, 0.3, 0.3] } } } });
    const position = buildTerminalModel(inputs({ workflow: flow, settings: riskCurveSettings(flow) })).openPositions[0];
    expect(position.basis).toBe("riskCurve");
  });

  it("without reviewed risk settings the estimate is unavailable and the portfolio incomplete", () => {
    const flow = workflow({ makerRisk: null });
    const model = buildTerminalModel(inputs({ workflow: flow, settings: riskCurveSettings(flow) }));
    expect(model.openPositions[0].reason).toBe(POSITION_INPUTS_REQUIRED);
    expect(model.portfolio.assets.BTCUSDT.complete).toBe(false);
    expect(model.portfolio.withoutEstimate).toBe(1);
    expect(withOpenPnl(model).pnl.openValue).toBeUndefined();
  });
});

describe("the portfolio and the estimated open P&L", () => {
  it("sum the asset's estimates by risk horizon with their limits", () => {
    const model = withOpenPnl(buildTerminalModel(inputs()));
    const btc = model.portfolio.assets.BTCUSDT;
    const position = model.openPositions[0];
    expect(btc.complete).toBe(true);
    expect(btc.dollarDelta).toBeCloseTo(position.estimate!.dollarDelta, 12);
    expect(btc.deltaByHorizon!["5m"].negative).toBeCloseTo(position.estimate!.dollarDelta, 12);
    expect(btc.limits).toEqual({ deltaUsd: 1000, vega01Usd: 20 });
    expect(model.portfolio.grossDollarDelta).toBeCloseTo(Math.abs(position.estimate!.dollarDelta), 12);
    const expected = -10 * (position.estimate!.fairProbability - 0.3) - 0.05;
    expect(model.pnl.openValue).toBeCloseTo(expected, 12);
  });

  it("the tape lists fills and sheet versions newest first", () => {
    const tape = buildTerminalModel(inputs()).tape;
    expect(tape.map((entry) => entry.key)).toEqual(["fill-7", "sheet-3"]);
  });
});

describe("horizons of a time", () => {
  it.each([
    [60_000, "1m"],
    [60_001, "5m"],
    [86_400_000, "1d"],
    [86_400_001, undefined],
  ])("%d ms falls in %s", (ms, horizon) => {
    expect(horizonFor(ms)).toBe(horizon);
  });

  it.each([
    [30, ["1m"]],
    [300, ["1m", "5m"]],
    [1_000, ["15m", "1h"]],
    [100_000, ["1d"]],
  ])("%d s reads the nodes %j", (seconds, nodes) => {
    expect(contributingHorizons(seconds)).toEqual(nodes);
  });
});
