// The sheets terminal's header: the asset picker, the live mark, RV 1h, whether the sheet quotes
// and why not, the sheet version and its age, the review button and the allowed-assets summary.
import { memo, type ReactNode } from "react";
import { pairLabel } from "../format/assets";
import { formatPrice } from "../format/money";
import type { Selection, TerminalModel } from "../terminal/model";
import { SheetHelp } from "../terminal/SheetHelp";

export const RV_HELP =
  "Annualized price variability measured from the exchange’s last hour of market data. It is a reference, not your sheet’s volatility setting.";

/**
 * The header's state word. A preview and a sheet of withdrawals only are named first: what the
 * terminal shows then is not what the risk status describes.
 */
export function headerState(model: Pick<TerminalModel, "state" | "onlyWithdrawalsRemain">, riskLabel: string | null | undefined): string {
  if (model.state === "preview") return "Preview · not live";
  if (model.onlyWithdrawalsRemain) return "Not quoting";
  if (riskLabel) return riskLabel;
  return model.state.charAt(0).toUpperCase() + model.state.slice(1);
}

/** "Updated 12s ago", "Updated 3m ago", or "Age unavailable". */
export function ageText(serverTimeMs: number | undefined, sentAt: number | undefined): string {
  if (serverTimeMs === undefined || sentAt === undefined || serverTimeMs < sentAt) return "Age unavailable";
  const seconds = Math.floor((serverTimeMs - sentAt) / 1000);
  return seconds < 60 ? `Updated ${seconds}s ago` : `Updated ${Math.floor(seconds / 60)}m ago`;
}

export interface TerminalHeaderProps {
  model: TerminalModel;
  riskLabel: string | null;
  riskReason: string | null;
  active: boolean;
  summary?: ReactNode;
  onSelect(selection: Partial<Selection>): void;
  onOpenReview?(): void;
}

export const TerminalHeader = memo(function TerminalHeader({
  model,
  riskLabel,
  riskReason,
  active,
  summary,
  onSelect,
  onOpenReview,
}: TerminalHeaderProps) {
  const asset = model.assets.find((entry) => entry.symbol === model.selection.asset);
  const preview = model.state === "preview";
  const state = headerState(model, riskLabel);
  return (
    <header className="terminal-header">
      <h1>Sheets</h1>
      <label className="terminal-asset">
        Asset{" "}
        <select value={model.selection.asset ?? ""} onChange={(event) => onSelect({ asset: event.target.value, strike: null })}>
          {model.assets.map((entry) => (
            <option key={entry.symbol} value={entry.symbol}>
              {entry.shortName} · {entry.fullName}
            </option>
          ))}
        </select>
      </label>
      <span className="terminal-spot" title={asset ? `${pairLabel(asset.symbol, asset.quoteCurrency)} · exchange live mark` : undefined}>
        {model.spot !== undefined ? `$${formatPrice(model.spot, asset?.tick)}` : "No price yet"}
      </span>
      <span className="terminal-rv">
        <SheetHelp label="RV 1h" active={active}>
          {RV_HELP}
        </SheetHelp>{" "}
        <span title="Exchange realized volatility over one hour">
          {model.realizedVol !== null ? model.realizedVol.toFixed(2) : "unavailable"}
        </span>
      </span>
      {/* Paragraphs, not spans: the web view's accessibility tree drops the text of a plain span
          laid out as an item of this flex row. */}
      <p className={state === "Live" ? "terminal-state up" : "terminal-state"}>{state}</p>
      {riskReason ? <p className="terminal-reason">{riskReason}</p> : null}
      <p className="terminal-version">{model.version !== undefined ? `v${model.version}` : "Version unavailable"}</p>
      <span className="terminal-age" title={model.sentAt !== undefined ? `Updated ${new Date(model.sentAt).toLocaleString()}` : undefined}>
        {ageText(model.serverTimeMs, model.sentAt)}
      </span>
      <button type="button" className="review-button" onClick={() => onOpenReview?.()} disabled={!onOpenReview}>
        {preview ? "Review plan" : "Review strategy"}
      </button>
      {summary}
    </header>
  );
});
