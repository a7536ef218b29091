// The quote grid: per tradable asset its size and edge, its withdrawal control, and per horizon a
// tile with the indicative offer the sheet implies, or one message across the row saying why the
// asset does not quote.
import { memo } from "react";
import { formatOnTick } from "../format/money";
import { HORIZONS } from "../model/fairValue";
import type { Cell, Selection, TerminalModel } from "../terminal/model";
import { SheetHelp } from "../terminal/SheetHelp";
import {
  BLOCKED_LABEL,
  offerCents,
  presentCell,
  rowMessage,
  volChange,
  volChangeSpoken,
  volChangeText,
  type AssetWithdrawal,
  type CellPresentation,
  type QuoteContext,
} from "./quoteGrid";
import { AssetWithdrawalControl, type WithdrawalAction } from "./Withdrawals";

export const QUOTE_GRID_HELP =
  "Indicative above-strike model samples, not resting orders. Size is the maximum contracts per quote. Edge is the markup added to fair probability. Both are shared across all six horizons for each asset. Select an asset row or a tile to inspect it.";
export const RECENT_FILL_HELP = "A validated fill arrived within the last minute; static highlight only";

export interface QuoteGridProps {
  model: TerminalModel;
  /** The screen's quote context per asset; it overrides what the model knows. */
  contexts: Readonly<Record<string, QuoteContext>>;
  withdrawals: Readonly<Record<string, AssetWithdrawal>>;
  /** Withdrawal controls are disabled (an action runs, or no account). */
  controlsDisabled: boolean;
  active: boolean;
  onSelect(selection: Partial<Selection>): void;
  onWithdrawal(action: WithdrawalAction): void;
  onAllow?(asset: string): void;
  onReviewRisk?(): void;
}

/** The model's view of an asset, overridden by the screen's context. */
export function cellContext(model: TerminalModel, asset: string, screen: QuoteContext | undefined): QuoteContext {
  const withdrawn = model.withdrawn.includes(asset);
  const base: QuoteContext = {
    blocked: false,
    withdrawn,
    stopped: model.state === "stopped",
    connected: model.state !== "stale",
    feedLive: true,
    riskPaused: false,
    riskReason: null,
  };
  if (!screen) return base;
  return { ...base, ...screen, blocked: screen.blocked, withdrawn: withdrawn || screen.withdrawn };
}

function tileLabel(short: string, cell: Cell, presentation: CellPresentation, marked: boolean): string {
  const what =
    presentation.kind === "quote" && cell.offer !== undefined
      ? `${offerCents(cell.offer)} cents estimated`
      : presentation.kind === "withdrawn"
        ? "withdrawn by you, not quoting"
        : presentation.label;
  return `${short} ${cell.horizon}, ${what}${marked ? ", recent fill" : ""}`;
}

function tileTooltip(cell: Cell, presentation: CellPresentation, tick: string | null): string {
  if (cell.referenceStrike !== undefined && cell.vol !== null) {
    return `Above ${formatOnTick(cell.referenceStrike, tick)}; vol ${cell.vol.toFixed(3)}`;
  }
  if (cell.referenceStrike !== undefined && presentation.kind === "quote") return `Above ${formatOnTick(cell.referenceStrike, tick)}`;
  return presentation.detail ?? presentation.label;
}

function VolChip({ cell }: { cell: Cell }) {
  if (cell.vol === null) return null;
  if (cell.comparisonVol === null) return <span className="vol-chip">Vol {cell.vol.toFixed(2)}</span>;
  const change = Math.round((cell.vol - cell.comparisonVol) * 100) / 100;
  const sign = change > 0 ? "+" : change < 0 ? "−" : "";
  return (
    <span className={change > 0 ? "vol-chip up" : change < 0 ? "vol-chip down" : "vol-chip"}>
      {sign}
      {Math.abs(change).toFixed(2)} vol
    </span>
  );
}

function SavedVolChanges({ cells }: { cells: readonly Cell[] }) {
  const changes = cells
    .map((cell) => ({ horizon: cell.horizon, change: volChange(cell.vol, cell.comparisonVol) }))
    .filter((entry): entry is { horizon: Cell["horizon"]; change: number } => entry.change !== null);
  if (changes.length === 0) return null;
  return (
    <p className="saved-vol-changes">
      <span>Saved vol changes</span>
      {changes.map(({ horizon, change }) => (
        <span key={horizon} className={change > 0 ? "up" : "down"}>
          {horizon} <span aria-label={volChangeSpoken(change)}>{volChangeText(change)}</span>
        </span>
      ))}
    </p>
  );
}

const QuoteRow = memo(function QuoteRow({
  model,
  asset,
  context,
  withdrawal,
  controlsDisabled,
  onSelect,
  onWithdrawal,
  onAllow,
  onReviewRisk,
}: {
  model: TerminalModel;
  asset: TerminalModel["assets"][number];
  context: QuoteContext;
  withdrawal: AssetWithdrawal | undefined;
  controlsDisabled: boolean;
  onSelect(selection: Partial<Selection>): void;
  onWithdrawal(action: WithdrawalAction): void;
  onAllow?(asset: string): void;
  onReviewRisk?(): void;
}) {
  const cells = model.cells[asset.symbol] ?? [];
  const short = asset.shortName;
  const selectedAsset = model.selection.asset === asset.symbol;
  const message = rowMessage(cells, context);
  const size = cells[0]?.size ?? null;
  const edge = cells[0]?.edge ?? null;
  const allowButton = onAllow ? (
    <button type="button" className="quiet" onClick={() => onAllow(asset.symbol)}>
      Allow {short} in Markets
    </button>
  ) : null;
  return (
    <tr aria-label={short} className={selectedAsset ? "quote-row selected" : "quote-row"}>
      <th scope="row" className="quote-asset">
        <button type="button" aria-pressed={selectedAsset} aria-label={`Select ${short} asset`} onClick={() => onSelect({ asset: asset.symbol, strike: null })}>
          <span className="quote-asset-name">{short}</span>
          {!context.withdrawn && size !== null ? (
            <span className="quote-asset-terms">
              Size {size} · Edge {edge !== null ? edge.toFixed(3) : "—"}
            </span>
          ) : null}
        </button>
        {context.blocked && message && message.presentation.kind !== "blocked" ? (
          <span className="quote-blocked">
            {BLOCKED_LABEL} {allowButton}
          </span>
        ) : null}
        <AssetWithdrawalControl asset={asset.symbol} withdrawal={withdrawal} disabled={controlsDisabled} onAction={onWithdrawal} />
      </th>
      {message ? (
        <td colSpan={HORIZONS.length} className={`quote-message ${message.presentation.kind}`}>
          <strong>{message.presentation.label}</strong>
          {message.presentation.detail ? <span className="hint"> {message.presentation.detail}</span> : null}
          <SavedVolChanges cells={cells} />
          {message.presentation.action === "allow" ? allowButton : null}
          {message.presentation.action === "review-risk" && onReviewRisk ? (
            <button type="button" className="quiet" onClick={onReviewRisk}>
              Review risk
            </button>
          ) : null}
        </td>
      ) : (
        cells.map((cell) => {
          const presentation = presentCell(cell, context);
          const quoting = presentation.kind === "quote";
          const marked = quoting && cell.recentFills.length > 0;
          const selected = selectedAsset && model.selection.horizon === cell.horizon;
          return (
            <td key={cell.horizon}>
              <button
                type="button"
                className={`quote-tile ${presentation.kind}${marked ? " recent" : ""}`}
                aria-pressed={selected}
                aria-label={tileLabel(short, cell, presentation, marked)}
                title={tileTooltip(cell, presentation, asset.tick)}
                onClick={() => onSelect({ asset: asset.symbol, horizon: cell.horizon, strike: cell.referenceStrike ?? null })}
              >
                {quoting ? (
                  <>
                    <span className="tile-price">{presentation.label}</span>
                    <VolChip cell={cell} />
                  </>
                ) : (
                  <span className="tile-label">{presentation.label}</span>
                )}
              </button>
            </td>
          );
        })
      )}
    </tr>
  );
});

export const QuoteGrid = memo(function QuoteGrid(props: QuoteGridProps) {
  const { model } = props;
  return (
    <section className="terminal-panel quote-grid" aria-label="Quote grid">
      <h3>
        <SheetHelp label="Quote grid" active={props.active}>
          {QUOTE_GRID_HELP}
        </SheetHelp>
      </h3>
      <p className="chart-legend">
        <span className="legend-recent" title={RECENT_FILL_HELP}>
          Recent fill
        </span>
        <span>Price · vol change</span>
      </p>
      <div className="quote-grid-scroll">
      <table>
        <thead>
          <tr>
            <th scope="col">Asset · size / edge</th>
            {HORIZONS.map((horizon) => (
              <th key={horizon} scope="col">
                {horizon}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {model.assets.map((asset) => (
            <QuoteRow
              key={asset.symbol}
              model={model}
              asset={asset}
              context={cellContext(model, asset.symbol, props.contexts[asset.symbol])}
              withdrawal={props.withdrawals[asset.symbol]}
              controlsDisabled={props.controlsDisabled}
              onSelect={props.onSelect}
              onWithdrawal={props.onWithdrawal}
              onAllow={props.onAllow}
              onReviewRisk={props.onReviewRisk}
            />
          ))}
        </tbody>
      </table>
      </div>
    </section>
  );
});
