// The maker terminal model, rebuilt four times a second from the application snapshot, the terminal
// view, the server time, the selection, the observer and the workflow's risk settings: the quote
// cells, fills and open positions with their estimates, the curves the charts draw, the portfolio
// and the activity tape.
import { ExactDecimal } from "../format/decimal";
import {
  curveEstimate,
  curveVariance,
  gridStrike,
  HORIZON_SECONDS,
  HORIZONS,
  offerPrice,
  type Comparison,
  type DigitalEstimate,
  type Horizon,
} from "../model/fairValue";
import { connectionHealthy, type AppSnapshot, type WorkflowSnapshot } from "../model/snapshots";
import {
  confirmedWithdrawals,
  feedLive,
  fillOutcomes,
  marketFills,
  marketPositions,
  marketSheets,
  previewSheet,
  realizedVolOf,
  sheetVersions,
  tradableAssets,
  type AssetRiskLimits,
  type RiskCurveSettings,
  type SheetRow,
  type TerminalAsset,
} from "./inputs";
import type { Candle, ExposureSample, PnlSample, TerminalObserver } from "./observer";
import type { ClosePoint, PnlView, TerminalView } from "./views";

export const CLOCK_AGE_LIMIT_MS = 35_000;
export const RECENT_FILL_MS = 60_000;
export const CELL_INPUTS_REQUIRED = "Live price and sheet inputs required";
export const POSITION_INPUTS_REQUIRED = "Live RV, mark and reviewed risk settings are required";
export const PORTFOLIO_INCOMPLETE = "Position estimates are incomplete";
export const OPEN_PNL_REQUIRED = "Live marks and complete standard-digital positions are required";
export const RECONNECT_FOR_PNL = "Reconnect to update PnL history";
export const OBSERVED_ONLY = "Observed session ticks only; earlier candles are unavailable";
export const CLOSES_BEFORE_CANDLES = "Close-only line before observed session candles";
export const CLOSES_ONLY = "Close-only history; OHLC is unavailable";
export const CURVE_OFFSETS_BP = [-500, -300, -200, -100, -50, 0, 50, 100, 200, 300, 500] as const;

export interface Selection {
  asset: string | null;
  horizon: Horizon | null;
  strike: string | null;
}

export type TerminalState = "stopped" | "preview" | "live" | "unavailable" | "stale";

export interface Cell {
  asset: string;
  horizon: Horizon;
  referenceStrike: string | undefined;
  fairProbability: number | undefined;
  offer: number | undefined;
  /** Why there is no offer. */
  reason: string | undefined;
  vol: number | null;
  comparisonVol: number | null;
  size: number | null;
  edge: number | null;
  realizedVol: number | null;
  recentFills: ModelFill[];
}

export interface ModelFill {
  key: number;
  id: string;
  asset: string | undefined;
  source: string | undefined;
  role: "maker" | "requester" | "unknown";
  side: "short" | "long" | undefined;
  comparison: Comparison | undefined;
  strike: string | undefined;
  expiryMs: number | undefined;
  filledAtMs: number | undefined;
  horizon: Horizon | undefined;
  quantity: number;
  signedQuantity: number | undefined;
  price: string | undefined;
  fee: string | undefined;
  contract: string;
  fresh: boolean;
}

export type PositionBasis = "riskCurve" | "rv1h";

export interface OpenPosition {
  key: number;
  fill: ModelFill;
  riskHorizon: Horizon | undefined;
  contributing: Horizon[];
  basis: PositionBasis;
  estimate: DigitalEstimate | undefined;
  reason: string | undefined;
}

export type CurveKind = "live" | "previous" | "rv";

export interface CurvePoint {
  strike: string;
  offsetPercent: number;
  fairProbability: number | undefined;
  offer: number | undefined;
  reason: string | undefined;
}

export interface CurveSeries {
  horizon: Horizon;
  kind: CurveKind;
  label: string;
  points: CurvePoint[];
}

export interface HorizonSums {
  net: number;
  positive: number;
  negative: number;
}

export interface PortfolioAsset {
  asset: string;
  complete: boolean;
  reason: string | undefined;
  deltaUnits: number | undefined;
  dollarDelta: number | undefined;
  vega01: number | undefined;
  deltaByHorizon: Record<Horizon, HorizonSums> | undefined;
  vegaByHorizon: Record<Horizon, HorizonSums> | undefined;
  positions: number;
  withoutEstimate: number;
  basis: PositionBasis;
  /** Each contributing horizon with whether its floor or RV 1h decided it. */
  basisByHorizon: { horizon: Horizon; source: "Human floor" | "RV 1h" }[];
  monitorAvailable: boolean;
  limits: AssetRiskLimits | undefined;
}

export interface Portfolio {
  assets: Record<string, PortfolioAsset>;
  grossDollarDelta: number | undefined;
  netDollarDelta: number | undefined;
  netVega01: number | undefined;
  totalVega01Limit: number | null | undefined;
  withoutEstimate: number;
}

export type TapeEntry =
  | { kind: "fill"; key: string; time: number | undefined; fill: ModelFill }
  | { kind: "sheet"; key: string; time: number | undefined; version: number; reason: string };

export interface CandleInput {
  asset: string;
  tick: string | null;
  candles: readonly Candle[];
  closes: ClosePoint[];
  availability: string | undefined;
}

export interface PnlInput {
  view: PnlView | undefined;
  reason: string | undefined;
  openValue: number | undefined;
  openReason: string | undefined;
}

export interface TerminalModel {
  selection: Selection;
  assets: TerminalAsset[];
  spot: string | undefined;
  version: number | undefined;
  sentAt: number | undefined;
  state: TerminalState;
  withdrawn: string[];
  onlyWithdrawalsRemain: boolean;
  /** Per tradable asset, one cell per horizon. */
  cells: Record<string, Cell[]>;
  sheetsShown: Record<string, SheetRow>;
  comparison: { sheets: Record<string, SheetRow>; version: number | undefined };
  realizedVol: number | null;
  fills: ModelFill[];
  openPositions: OpenPosition[];
  /** The selected asset's curves, per horizon and kind. */
  curves: CurveSeries[];
  /** The selected asset's sheet volatilities, floor and RV 1h for the term structure. */
  termStructure: { sheet: (number | null)[] | undefined; floor: (number | null)[] | undefined; rv: number | null; sheetLabel: string };
  candles: CandleInput;
  exposure: readonly ExposureSample[];
  /** The session's estimated-open P&L samples. */
  openSamples: readonly PnlSample[];
  portfolio: Portfolio;
  pnl: PnlInput;
  tape: TapeEntry[];
  serverTimeMs: number | undefined;
}

export interface ModelInputs {
  snapshot: AppSnapshot;
  workflow: WorkflowSnapshot | null | undefined;
  view: TerminalView | undefined;
  pnl: PnlView | undefined;
  closes: ClosePoint[] | undefined;
  serverTimeMs: number | undefined;
  selection: Selection;
  observer: TerminalObserver;
  settings: RiskCurveSettings;
}

/** The first horizon at least as long as the time given, or undefined beyond a day. */
export function horizonFor(ms: number): Horizon | undefined {
  const index = HORIZON_SECONDS.findIndex((seconds) => seconds * 1000 >= ms);
  return index < 0 ? undefined : HORIZONS[index];
}

/** The curve nodes a remaining time reads: one at or before the first, two between, "1d" beyond. */
export function contributingHorizons(seconds: number): Horizon[] {
  if (seconds <= HORIZON_SECONDS[0]) return [HORIZONS[0]];
  if (seconds >= HORIZON_SECONDS[5]) return [HORIZONS[5]];
  const upper = HORIZON_SECONDS.findIndex((node) => node >= seconds);
  return [HORIZONS[upper - 1], HORIZONS[upper]];
}

function validCurve(vols: readonly (number | null)[] | undefined): vols is number[] {
  return !!vols && vols.length === HORIZONS.length && curveVariance(vols as number[], 60) !== undefined;
}

const numberOf = (text: string | undefined) => (text === undefined ? Number.NaN : Number(text));

function unsignedDecimal(text: string | undefined): ExactDecimal | undefined {
  return text === undefined ? undefined : ExactDecimal.tryParse(text);
}

function sumsByHorizon(): Record<Horizon, HorizonSums> {
  return Object.fromEntries(HORIZONS.map((h) => [h, { net: 0, positive: 0, negative: 0 }])) as Record<Horizon, HorizonSums>;
}

function addTo(sums: HorizonSums, value: number) {
  sums.net += value;
  if (value >= 0) sums.positive += value;
  else sums.negative += value;
}

// Cells and curves price "above" digitals at fixed horizons: between price ticks the same inputs
// recur on every rebuild, so their estimates are kept (a bounded map, emptied when full).
const ABOVE_CACHE_LIMIT = 2_048;
const aboveCache = new Map<string, ReturnType<typeof curveEstimate>>();

function aboveEstimate(inputs: Parameters<typeof curveEstimate>[0]): ReturnType<typeof curveEstimate> {
  const key = `${inputs.vols.join(",")}|${inputs.spot}|${inputs.strike}|${inputs.tau}`;
  let result = aboveCache.get(key);
  if (!result) {
    if (aboveCache.size >= ABOVE_CACHE_LIMIT) aboveCache.clear();
    result = curveEstimate(inputs);
    aboveCache.set(key, result);
  }
  return result;
}

export function buildTerminalModel(inputs: ModelInputs): TerminalModel {
  const { snapshot, workflow, observer, settings } = inputs;
  const market = snapshot.market;
  const healthy = connectionHealthy(market);
  const serverTime = inputs.serverTimeMs;
  const clockUsable =
    inputs.view && inputs.view.serverTimeMs !== null && inputs.view.serverClockAgeMs !== null && inputs.view.serverClockAgeMs <= CLOCK_AGE_LIMIT_MS;
  const view = clockUsable ? inputs.view : undefined;
  const assets = tradableAssets(market);
  const tradable = new Set(assets.map((asset) => asset.symbol));

  // 1. Preview and comparison.
  const preview = previewSheet(workflow);
  const liveRows = marketSheets(market);
  const observed = observer.previous();
  const comparisonRows = preview ? liveRows : observed.sheets;
  const comparisonVersion = preview ? (market.liveSheet?.version ?? undefined) : observed.version;

  // 2. Selection.
  let selection = inputs.selection;
  if (!selection.asset || !tradable.has(selection.asset)) {
    selection = { ...selection, asset: assets[0]?.symbol ?? null, strike: null };
  }

  // 3. Liveness, prices and realised volatility.
  const prices = new Map((view?.prices ?? []).map((price) => [price.asset, price]));
  const priceOf = (symbol: string) => prices.get(symbol);
  const liveness = new Map<string, boolean>();
  const isLive = (symbol: string) => {
    let live = liveness.get(symbol);
    if (live === undefined) {
      live = tradable.has(symbol) && healthy && feedLive(market, symbol);
      liveness.set(symbol, live);
    }
    return live;
  };
  const volatility = new Map<string, number | null>();
  const rvOf = (symbol: string): number | null => {
    if (volatility.has(symbol)) return volatility.get(symbol) as number | null;
    const value = realizedVolOf(market, symbol) ?? liveRows.find((row) => row.symbol === symbol)?.realizedVol ?? null;
    volatility.set(symbol, value);
    return value;
  };

  // 4. Sheets shown.
  const withdrawals = confirmedWithdrawals(market);
  const lastAccepted = observer.lastAccepted();
  const baseRows = preview ?? (snapshot.stopped && lastAccepted.length > 0 ? lastAccepted : liveRows);
  const shown: Record<string, SheetRow> = {};
  for (const row of baseRows) {
    if (tradable.has(row.symbol) && (preview || !withdrawals.has(row.symbol))) shown[row.symbol] = row;
  }
  const version = preview ? undefined : (market.liveSheet?.version ?? undefined);
  const sentAt = preview ? undefined : (market.liveSheet?.sentAt ?? undefined);
  const withdrawn = preview ? [] : assets.filter((asset) => withdrawals.has(asset.symbol)).map((asset) => asset.symbol);
  const anyShown = Object.keys(shown).length > 0;
  const onlyWithdrawalsRemain = !snapshot.stopped && !preview && healthy && !anyShown && withdrawn.length > 0;

  // 5. State.
  const state: TerminalState = snapshot.stopped
    ? "stopped"
    : preview
      ? "preview"
      : healthy
        ? version === undefined || !anyShown
          ? "unavailable"
          : "live"
        : "stale";

  // 6. Risk curves.
  const riskCurves = new Map<string, number[]>();
  const riskCurveOf = (symbol: string): number[] | undefined => {
    if (riskCurves.has(symbol)) return riskCurves.get(symbol);
    let curve: number[] | undefined;
    const rv = rvOf(symbol);
    const price = priceOf(symbol);
    if (
      settings.ready &&
      isLive(symbol) &&
      rv !== null &&
      rv > 0 &&
      rv <= 10 &&
      price &&
      serverTime !== undefined &&
      serverTime >= price.observedAtMs
    ) {
      const floor = settings.floors[symbol];
      const candidate = HORIZONS.map((_, i) => Math.max(rv, floor?.[i] ?? 0));
      if (validCurve(candidate)) curve = candidate;
    }
    if (curve) riskCurves.set(symbol, curve);
    return curve;
  };

  // 7. Fills.
  const fills = new Map<number, ModelFill>();
  const viewFills = new Map((view?.fills ?? []).map((fill) => [fill.displayId, fill]));
  const cached = new Map<number, { contract: string | null; size: number | null; price: string | null; fee: string | null }>();
  for (const fill of marketFills(market)) cached.set(fill.id, fill);
  const positions = marketPositions(market);
  for (const position of positions) if (!cached.has(position.fill.id)) cached.set(position.fill.id, position.fill);
  for (const key of new Set([...viewFills.keys(), ...cached.keys()])) {
    const known = viewFills.get(key);
    const other = cached.get(key);
    const leg = known?.leg;
    const quantity = known?.quantity ?? other?.size ?? 0;
    const role = known?.role ?? "unknown";
    const filledAtMs = known?.filledAtMs;
    const contract =
      other?.contract ?? (leg ? [leg.asset, leg.comparison, leg.strike].join(" ") : "Contract metadata unavailable");
    fills.set(key, {
      key,
      id: known?.id ?? `cached-${key}`,
      asset: leg?.asset,
      source: leg?.source,
      role,
      side: known ? (role === "maker" ? "short" : "long") : undefined,
      comparison: leg?.comparison,
      strike: leg?.strike,
      expiryMs: leg?.expiryMs,
      filledAtMs,
      horizon: leg && filledAtMs !== undefined ? horizonFor(leg.expiryMs - filledAtMs) : undefined,
      quantity,
      signedQuantity: known ? (role === "maker" ? -quantity : quantity) : undefined,
      price: known?.price ?? other?.price ?? undefined,
      fee: known?.feeUsd ?? other?.fee ?? undefined,
      contract,
      fresh: observer.isFresh(key),
    });
  }

  // 8. Open positions.
  const outcomes = fillOutcomes(market);
  const listed = new Set((view?.positions ?? []).map((position) => position.displayId));
  const openPositions: OpenPosition[] = [];
  for (const position of positions) {
    const key = position.fill.id;
    if (outcomes.has(key)) continue;
    if (view?.positionsComplete && !listed.has(key) && viewFills.has(key)) continue;
    const fill = fills.get(key) as ModelFill;
    if (fill.expiryMs !== undefined && serverTime !== undefined && fill.expiryMs <= serverTime) continue;
    const remaining = fill.expiryMs !== undefined && serverTime !== undefined ? (fill.expiryMs - serverTime) / 1000 : undefined;
    const asset = fill.asset;
    const curve = asset ? riskCurveOf(asset) : undefined;
    const rv = asset ? rvOf(asset) : null;
    const contributing = remaining !== undefined ? contributingHorizons(remaining) : [];
    const floor = asset ? settings.floors[asset] : undefined;
    const basis: PositionBasis = contributing.some((h) => {
      const node = floor?.[HORIZONS.indexOf(h)];
      return typeof node === "number" && rv !== null && node > rv;
    })
      ? "riskCurve"
      : "rv1h";
    let estimate: DigitalEstimate | undefined;
    let reason: string | undefined = POSITION_INPUTS_REQUIRED;
    const price = asset ? priceOf(asset) : undefined;
    if (curve && price && remaining !== undefined && fill.strike && fill.comparison && fill.signedQuantity !== undefined) {
      const result = curveEstimate({
        vols: curve,
        spot: Number(price.price),
        strike: Number(fill.strike),
        tau: remaining,
        comparison: fill.comparison,
        quantity: fill.signedQuantity,
      });
      if (result.ok) {
        estimate = result.estimate;
        reason = undefined;
      } else {
        reason = result.reason;
      }
    }
    openPositions.push({ key, fill, riskHorizon: remaining !== undefined ? (horizonFor(remaining * 1000) ?? "1d") : undefined, contributing, basis, estimate, reason });
  }

  // 9. Cells.
  const comparisonBySymbol: Record<string, SheetRow> = {};
  for (const row of comparisonRows) comparisonBySymbol[row.symbol] = row;
  const cells: Record<string, Cell[]> = {};
  const recent = openPositions
    .map((position) => position.fill)
    .filter((fill) => fill.filledAtMs !== undefined && serverTime !== undefined && serverTime - fill.filledAtMs < RECENT_FILL_MS);
  for (const asset of assets) {
    const price = priceOf(asset.symbol);
    const referenceStrike = price && asset.tick ? gridStrike(price.price, asset.tick, 0) : undefined;
    const sheet = shown[asset.symbol];
    const live = isLive(asset.symbol);
    const comparison = comparisonBySymbol[asset.symbol];
    cells[asset.symbol] = HORIZONS.map((horizon, i) => {
      let fairProbability: number | undefined;
      let offer: number | undefined;
      let reason: string | undefined = CELL_INPUTS_REQUIRED;
      if (sheet && referenceStrike && price && live) {
        const result = aboveEstimate({
          vols: sheet.vol as number[],
          spot: Number(price.price),
          strike: Number(referenceStrike),
          tau: HORIZON_SECONDS[i],
          comparison: "above",
        });
        if (result.ok) {
          fairProbability = result.estimate.fairProbability;
          offer = offerPrice(fairProbability, sheet.edge);
          reason = offer === undefined ? CELL_INPUTS_REQUIRED : undefined;
        } else {
          reason = result.reason;
        }
      }
      const recentFills = recent.filter((fill) => fill.asset === asset.symbol && fill.horizon === horizon);
      return {
        asset: asset.symbol,
        horizon,
        referenceStrike,
        fairProbability,
        offer,
        reason,
        vol: sheet?.vol[i] ?? null,
        comparisonVol: comparison?.vol[i] ?? null,
        size: sheet?.size ?? null,
        edge: sheet?.edge ?? null,
        realizedVol: live ? rvOf(asset.symbol) : null,
        recentFills,
      };
    });
  }

  // 10. Curves of the selected asset.
  const selected = selection.asset ?? undefined;
  const selectedAsset = assets.find((asset) => asset.symbol === selected);
  const selectedPrice = selected ? priceOf(selected) : undefined;
  const curves: CurveSeries[] = [];
  const liveLabel = preview ? "Preview" : snapshot.stopped ? "Last accepted" : "Live";
  if (selected && selectedAsset?.tick && selectedPrice && isLive(selected)) {
    const spot = Number(selectedPrice.price);
    const rv = rvOf(selected);
    const liveRow = shown[selected];
    const previousRow = comparisonBySymbol[selected];
    const kinds: { kind: CurveKind; label: string; vols: (number | null)[] | undefined; edge: number | null | undefined }[] = [
      { kind: "live", label: liveLabel, vols: liveRow?.vol, edge: liveRow?.edge },
      {
        kind: "previous",
        label: preview ? "Accepted" : `Previous${comparisonVersion !== undefined ? ` · v${comparisonVersion}` : " observed"}`,
        vols: previousRow?.vol,
        edge: previousRow?.edge,
      },
      { kind: "rv", label: "RV 1h", vols: rv !== null ? HORIZONS.map(() => rv) : undefined, edge: liveRow?.edge },
    ];
    // The strikes depend on the offset only: computed once, exactly.
    const strikes = CURVE_OFFSETS_BP.map((offset) => gridStrike(selectedPrice.price, selectedAsset.tick as string, offset));
    for (const [i, horizon] of HORIZONS.entries()) {
      for (const { kind, label, vols, edge } of kinds) {
        if (!vols || vols.length !== HORIZONS.length) continue;
        const points: CurvePoint[] = [];
        for (const strike of strikes) {
          if (!strike) continue;
          const result = aboveEstimate({ vols: vols as number[], spot, strike: Number(strike), tau: HORIZON_SECONDS[i], comparison: "above" });
          const fair = result.ok ? result.estimate.fairProbability : undefined;
          points.push({
            strike,
            offsetPercent: (Number(strike) / spot - 1) * 100,
            fairProbability: fair,
            offer: fair === undefined ? undefined : offerPrice(fair, edge),
            reason: result.ok ? undefined : result.reason,
          });
        }
        curves.push({ horizon, kind, label, points });
      }
    }
  }

  // 11. Portfolio.
  const portfolioAssets: Record<string, PortfolioAsset> = {};
  const portfolioSymbols = new Set([...assets.map((asset) => asset.symbol)]);
  for (const position of openPositions) if (position.fill.asset) portfolioSymbols.add(position.fill.asset);
  let gross = 0;
  let netDelta = 0;
  let netVega = 0;
  let allComplete = true;
  let withoutEstimateTotal = 0;
  for (const symbol of portfolioSymbols) {
    const mine = openPositions.filter((position) => position.fill.asset === symbol);
    const withoutEstimate = mine.filter((position) => !position.estimate).length;
    withoutEstimateTotal += withoutEstimate;
    const complete = !!view?.positionsComplete && healthy && withoutEstimate === 0;
    let deltaUnits = 0;
    let dollarDelta = 0;
    let vega01 = 0;
    const deltaByHorizon = sumsByHorizon();
    const vegaByHorizon = sumsByHorizon();
    for (const position of mine) {
      const estimate = position.estimate;
      if (!estimate) continue;
      deltaUnits += estimate.deltaUnits;
      dollarDelta += estimate.dollarDelta;
      vega01 += estimate.vega01;
      const horizon = position.riskHorizon ?? "1d";
      addTo(deltaByHorizon[horizon], estimate.dollarDelta);
      addTo(vegaByHorizon[horizon], estimate.vega01);
    }
    if (complete) {
      gross += Math.abs(dollarDelta);
      netDelta += dollarDelta;
      netVega += vega01;
    } else {
      allComplete = false;
    }
    const floor = settings.floors[symbol];
    const rv = rvOf(symbol);
    const horizons = [...new Set(mine.flatMap((position) => position.contributing))];
    portfolioAssets[symbol] = {
      asset: symbol,
      complete,
      reason: complete ? undefined : PORTFOLIO_INCOMPLETE,
      deltaUnits: complete ? deltaUnits : undefined,
      dollarDelta: complete ? dollarDelta : undefined,
      vega01: complete ? vega01 : undefined,
      deltaByHorizon: complete ? deltaByHorizon : undefined,
      vegaByHorizon: complete ? vegaByHorizon : undefined,
      positions: mine.length,
      withoutEstimate,
      basis: mine.some((position) => position.basis === "riskCurve") ? "riskCurve" : "rv1h",
      basisByHorizon: HORIZONS.filter((h) => horizons.includes(h)).map((horizon) => {
        const node = floor?.[HORIZONS.indexOf(horizon)];
        return { horizon, source: typeof node === "number" && rv !== null && node > rv ? "Human floor" : "RV 1h" };
      }),
      monitorAvailable: settings.monitorAvailable,
      limits: settings.limits?.[symbol],
    };
  }
  const portfolio: Portfolio = {
    assets: portfolioAssets,
    grossDollarDelta: allComplete ? gross : undefined,
    netDollarDelta: allComplete ? netDelta : undefined,
    netVega01: allComplete ? netVega : undefined,
    totalVega01Limit: settings.totalVega01Usd,
    withoutEstimate: withoutEstimateTotal,
  };

  // 12. Tape.
  const tape: TapeEntry[] = [
    ...[...fills.values()].map((fill): TapeEntry => ({ kind: "fill", key: `fill-${fill.key}`, time: fill.filledAtMs, fill })),
    ...sheetVersions(market).map((row): TapeEntry => ({
      kind: "sheet",
      key: `sheet-${row.version}`,
      time: row.sentAt ?? undefined,
      version: row.version,
      reason: row.reason,
    })),
  ].sort((a, b) => (a.time === undefined ? (b.time === undefined ? 0 : 1) : b.time === undefined ? -1 : b.time - a.time));

  // Candles and closes of the selected asset.
  const candles = selected ? observer.candles(selected) : [];
  const firstCandle = candles[0]?.time;
  const closes = (inputs.closes ?? []).filter((point) => firstCandle === undefined || point.time < firstCandle);
  const candleAvailability =
    candles.length > 0 ? (closes.length > 0 ? CLOSES_BEFORE_CANDLES : OBSERVED_ONLY) : closes.length > 0 ? CLOSES_ONLY : undefined;

  // The P&L history only for a healthy connection of the terminal view's generation.
  const pnlUsable = healthy && !!inputs.pnl && !!view && inputs.pnl.connectionGeneration === view.connectionGeneration;

  const selectedRow = selected ? shown[selected] : undefined;
  return {
    selection,
    assets,
    spot: selectedPrice?.price,
    version,
    sentAt,
    state,
    withdrawn,
    onlyWithdrawalsRemain,
    cells,
    sheetsShown: shown,
    comparison: { sheets: comparisonBySymbol, version: comparisonVersion },
    realizedVol: selected ? rvOf(selected) : null,
    fills: [...fills.values()],
    openPositions,
    curves,
    termStructure: {
      sheet: selectedRow?.vol,
      floor: selected ? settings.floors[selected] : undefined,
      rv: selected ? rvOf(selected) : null,
      sheetLabel: preview ? "Preview" : snapshot.stopped ? "Last accepted" : "Sheet",
    },
    candles: { asset: selected ?? "", tick: selectedAsset?.tick ?? null, candles, closes, availability: candleAvailability },
    exposure: selected ? observer.exposure(selected) : [],
    openSamples: observer.openPnl(),
    portfolio,
    pnl: {
      view: pnlUsable ? inputs.pnl : undefined,
      reason: pnlUsable ? undefined : healthy ? undefined : RECONNECT_FOR_PNL,
      openValue: undefined,
      openReason: OPEN_PNL_REQUIRED,
    },
    tape,
    serverTimeMs: serverTime,
  };
}

/** The estimated open P&L of the model's positions, or undefined when any input is missing. */
export function estimatedOpenPnl(model: TerminalModel, selectedComplete = true): number | undefined {
  if (!selectedComplete) return undefined;
  const complete = Object.values(model.portfolio.assets).every((entry) => entry.complete);
  if (!complete) return undefined;
  let sum = 0;
  for (const position of model.openPositions) {
    const { fill, estimate } = position;
    const price = unsignedDecimal(fill.price);
    const fee = unsignedDecimal(fill.fee);
    if (fill.role === "unknown" || !fill.comparison || !price || !fee || !estimate || fill.signedQuantity === undefined) return undefined;
    if (price.cmp(ExactDecimal.one) > 0) return undefined;
    const fair = estimate.fairProbability;
    if (!(fair >= 0 && fair <= 1)) return undefined;
    sum += fill.signedQuantity * (fair - numberOf(fill.price)) - numberOf(fill.fee);
  }
  return sum;
}

/** The model with the open P&L and the observer's figures of this tick filled in. */
export function withOpenPnl(model: TerminalModel): TerminalModel {
  const openValue = estimatedOpenPnl(model);
  return { ...model, pnl: { ...model.pnl, openValue, openReason: openValue === undefined ? OPEN_PNL_REQUIRED : undefined } };
}
