// The maker terminal's data, charts and panels together: the readers and the model, the chart
// card with the surface, curves and candles, the exposure history, and the portfolio, P&L and
// activity tape. The sheets screen places it and fills its slots (header, notice, withdraw-all bar,
// quote grid); it holds the selection shared by every chart and the grid.
import { memo, useCallback, useState, type KeyboardEvent, type ReactNode } from "react";
import { formatOnTick } from "../format/money";
import { useSettings } from "../settings/SettingsProvider";
import { ActivityTape } from "./ActivityTape";
import { CandlesChart } from "./charts/CandlesChart";
import { CurvesPanel } from "./charts/CurveCharts";
import { ExposureChart } from "./charts/ExposureChart";
import { SurfaceChart, type SurfaceLoader } from "./charts/SurfaceChart";
import { CELL_INPUTS_REQUIRED, type Selection, type TerminalModel } from "./model";
import { PnlPanel } from "./PnlPanel";
import { PortfolioPanel } from "./PortfolioPanel";
import { nativeTerminalBridge, useTerminal, type TerminalBridge, type TerminalSource } from "./useTerminal";

export const LOADING = "Loading sheet view…";
export const CHART_DATA_UNAVAILABLE = "Chart data unavailable";
export const NO_LISTED_ASSETS = "No listed assets. Existing trades remain in Open trades.";
const TABS = ["Surface", "Curves", "Candles"] as const;
type Tab = (typeof TABS)[number];

function ChartsCard({
  model,
  onSelect,
  loader,
}: {
  model: TerminalModel;
  onSelect(selection: Partial<Selection>): void;
  loader?: SurfaceLoader;
}) {
  const [tab, setTab] = useState<Tab>("Surface");
  const asset = model.assets.find((entry) => entry.symbol === model.selection.asset);
  const short = asset?.shortName ?? "";
  const live = model.curves.filter((curve) => curve.kind === "live");
  const hasTerm = model.termStructure.sheet !== undefined || model.termStructure.rv !== null;
  const hasCandles = model.candles.candles.length > 0 || model.candles.closes.length > 0;
  const move = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
    const step = event.key === "ArrowRight" ? 1 : TABS.length - 1;
    const next = TABS[(TABS.indexOf(tab) + step) % TABS.length];
    setTab(next);
    const buttons = event.currentTarget.parentElement?.querySelectorAll<HTMLButtonElement>("[role=tab]");
    buttons?.[TABS.indexOf(next)]?.focus();
  };
  return (
    <section className="terminal-panel" aria-label="Sheet visualizations">
      <div role="tablist" aria-label="Sheet visualizations" className="curves-switch">
        {TABS.map((name) => (
          <button key={name} type="button" role="tab" aria-selected={tab === name} tabIndex={tab === name ? 0 : -1} onClick={() => setTab(name)} onKeyDown={move}>
            {name}
          </button>
        ))}
      </div>
      <p className="hint">
        {short} · {model.selection.horizon ?? "All horizons"} · est.
      </p>
      {!asset ? (
        <p className="chart-empty">
          {short} across six horizons · {CHART_DATA_UNAVAILABLE}
        </p>
      ) : tab === "Surface" ? (
        <SurfaceChart
          title={`${short} probability surface`}
          curves={live}
          selection={model.selection}
          spot={model.spot}
          quoteCurrency={asset.quoteCurrency}
          tick={asset.tick}
          size={model.sheetsShown[asset.symbol]?.size ?? null}
          reason={live.length === 0 ? CELL_INPUTS_REQUIRED : undefined}
          active
          loader={loader}
          onSelect={onSelect}
        />
      ) : tab === "Curves" ? (
        <CurvesPanel
          term={
            hasTerm
              ? {
                  title: `${short} vol term structure`,
                  sheet: model.termStructure.sheet,
                  floor: model.termStructure.floor,
                  rv: model.termStructure.rv,
                  sheetLabel: model.termStructure.sheetLabel,
                  floorKnown: model.termStructure.floor !== undefined,
                  active: true,
                  onHorizon: (horizon) => onSelect({ horizon }),
                }
              : undefined
          }
          offers={{
            title: `${short} offer curves`,
            curves: model.curves,
            selection: model.selection,
            reason: model.curves.length === 0 ? CELL_INPUTS_REQUIRED : undefined,
            tick: asset.tick,
            active: true,
            onSelect,
          }}
        />
      ) : (
        <CandlesChart
          title={`${short} ${model.candles.candles.length > 0 || !hasCandles ? "candles & fills" : "close history & fills"}`}
          input={{ candles: model.candles, fills: model.fills, positions: model.openPositions, selection: model.selection }}
          active
          onSelect={onSelect}
        />
      )}
      <Inspector model={model} />
    </section>
  );
}

/** The selected cell: its asset and horizon, and the selected strike or the cell's reference strike. */
function Inspector({ model }: { model: TerminalModel }) {
  const { asset: symbol, horizon, strike } = model.selection;
  const asset = model.assets.find((entry) => entry.symbol === symbol);
  const cell = symbol && horizon ? model.cells[symbol]?.find((entry) => entry.horizon === horizon) : undefined;
  const shown = strike ?? cell?.referenceStrike;
  return (
    <p className="terminal-inspector">
      <span>
        {asset?.shortName ?? ""} · {horizon ?? "Select a horizon"}
      </span>{" "}
      <span>{shown ? `Strike ${formatOnTick(shown, asset?.tick)} · est.` : "Strike unavailable"}</span>
    </p>
  );
}

type Select = (selection: Partial<Selection>) => void;

export interface MakerTerminalProps {
  source: TerminalSource;
  shown: boolean;
  bridge?: TerminalBridge;
  loader?: SurfaceLoader;
  /** The sheet-update notice, shown while loading too. */
  notice?: ReactNode;
  /** The withdraw-all bar, under the notice. */
  bar?: ReactNode;
  /** The terminal's header over the model. */
  renderHeader?(model: TerminalModel, select: Select): ReactNode;
  /** The quote grid, under the chart card. */
  renderGrid?(model: TerminalModel, select: Select): ReactNode;
}

export const MakerTerminal = memo(function MakerTerminal({
  source,
  shown,
  bridge = nativeTerminalBridge,
  loader,
  notice,
  bar,
  renderHeader,
  renderGrid,
}: MakerTerminalProps) {
  const zone = useSettings().settings.timeZone;
  const [selection, setSelection] = useState<Selection>({ asset: null, horizon: "5m", strike: null });
  const { model, viewError, pnlError, retry } = useTerminal({ bridge, source, shown, selection });
  const select = useCallback(
    (next: Partial<Selection>) =>
      setSelection((held) => {
        const merged = { ...held, asset: held.asset ?? model?.selection.asset ?? null, ...next };
        return merged.asset === held.asset && merged.horizon === held.horizon && merged.strike === held.strike ? held : merged;
      }),
    [model?.selection.asset],
  );
  const failure = viewError ? (
    <p className="notice error" role="alert">
      {viewError}{" "}
      <button type="button" onClick={retry}>
        Retry maker data
      </button>
    </p>
  ) : null;
  if (!model) {
    return (
      <div className="maker-terminal">
        {notice}
        <p>{LOADING}</p>
        {failure}
      </div>
    );
  }
  const asset = model.selection.asset ?? "";
  if (model.assets.length === 0) {
    return (
      <section className="maker-terminal" aria-label="Maker Sheets terminal">
        {failure}
        {renderHeader ? <h1>Sheets</h1> : null}
        {notice}
        {bar}
        <p>{NO_LISTED_ASSETS}</p>
        <PortfolioPanel portfolio={model.portfolio} asset="" active={shown} />
        <ActivityTape tape={model.tape} zone={zone} active={shown} />
      </section>
    );
  }
  return (
    <section className="maker-terminal" aria-label="Maker Sheets terminal">
      {failure}
      {renderHeader?.(model, select)}
      {notice}
      {bar}
      <div className="terminal-grid">
        <div className="terminal-column">
          <ChartsCard model={model} onSelect={select} loader={loader} />
          {renderGrid?.(model, select)}
        </div>
        <div className="terminal-column">
          <PortfolioPanel portfolio={model.portfolio} asset={asset} active={shown} />
          <PnlPanel pnl={model.pnl} samples={model.openSamples} serverTimeMs={model.serverTimeMs} error={pnlError} active={shown} />
          {model.exposure.length > 0 ? (
            <ExposureChart samples={model.exposure} active={shown} />
          ) : (
            <section className="terminal-panel" aria-label="Exposure history">
              <h3>Exposure history</h3>
              <p className="hint">History begins with observed session samples.</p>
            </section>
          )}
          <ActivityTape tape={model.tape} zone={zone} active={shown} />
        </div>
      </div>
    </section>
  );
});
