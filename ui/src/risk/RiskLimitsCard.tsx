// The "Risk and limits" card beside the sheets screen: the sheet lane's status and the limits of
// the four sources, with one meter per limit that has usage to show.
import { memo, useEffect, useRef, useState } from "react";
import { shortName } from "../format/assets";
import { resetTime, rowAmount, sizeCapText, windowName } from "./riskFormat";
import type { ExchangePart, LimitRow, RiskModel, SizeCap } from "./riskModel";

/** Below this width of the sheets layout the card folds to a summary. */
export const COMPACT_LAYOUT_WIDTH = 1_216;
/** Before the layout is measured, the window width that makes the card compact. */
export const COMPACT_WINDOW_WIDTH = 1_520;

export type RiskSettingsSection = "Markets" | "Maker risk";

const LANES: Record<string, string> = { lane_a: "Sheets", lane_b: "Custom" };
const SIDES: Record<string, string> = { above: "Up", below: "Down", maker_buy: "Buy", maker_sell: "Sell" };

function scopePrefix(row: LimitRow): string[] {
  const parts: string[] = [];
  if (row.asset) parts.push(shortName(row.asset));
  const scope = row.scope;
  if (scope?.lane) parts.push(LANES[scope.lane] ?? scope.lane);
  if (scope?.entryHorizon !== null && scope?.entryHorizon !== undefined) {
    parts.push(scope.entryHorizon === "custom_gt_1d" ? ">1d" : windowName(scope.entryHorizon));
  }
  if (scope?.side) parts.push(SIDES[scope.side] ?? scope.side);
  return parts;
}

/** The meter's title: the scope, then the label. */
export function meterTitle(row: LimitRow): string {
  const label = row.unit === "trades" && row.windowS !== undefined && !row.scope ? `Trades · ${windowName(row.windowS)}` : row.label;
  return [...scopePrefix(row), label].join(" · ");
}

/** The meter's detail line. */
export function meterDetail(row: LimitRow): string {
  const parts: string[] = [];
  if (row.remaining !== undefined) parts.push(`${rowAmount(row, row.remaining, false)} remaining`);
  if (row.resetsAtMs !== undefined) parts.push(`Resets ${resetTime(row.resetsAtMs)} (local time)`);
  if (row.state === "stale") parts.push("Last reported usage");
  else if (row.state === "off") parts.push("App monitor off");
  else if (row.state === "unknown") parts.push("Waiting for current usage");
  return parts.join(" · ");
}

export function SheetsLimitMeter({ row, detail = true }: { row: LimitRow; detail?: boolean }) {
  const title = meterTitle(row);
  const used = rowAmount(row, row.used, true);
  const limit = row.limit === undefined ? "Not set" : rowAmount(row, row.limit, false);
  const percent = row.fraction === undefined ? undefined : Math.round(row.fraction * 1000) / 10;
  const detailText = detail ? meterDetail(row) : "";
  return (
    <div className="sheets-limit" data-reached={row.reached ? "true" : "false"} data-state={row.state}>
      <div className="sheets-limit-heading">
        <span>{title}</span>
        <span>
          {used} / {limit}
        </span>
        {row.reached ? <span className="sheets-limit-reached">Reached</span> : null}
      </div>
      {row.state === "current" && percent !== undefined ? (
        <div
          className="sheets-limit-bar"
          role="meter"
          aria-label={title}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={percent}
          aria-valuetext={`${percent}% · ${used} of ${limit}`}
        >
          <span style={{ width: `${percent}%` }} />
        </div>
      ) : null}
      {detailText ? <p className="sheets-limit-detail">{detailText}</p> : null}
    </div>
  );
}

/** The most used current row of all sources, with where it comes from. */
export function mostUsedRow(model: RiskModel): { source: "App" | "Exchange"; row: LimitRow } | undefined {
  let best: { source: "App" | "Exchange"; row: LimitRow } | undefined;
  const consider = (source: "App" | "Exchange", rows: LimitRow[]) => {
    for (const row of rows) {
      if (row.state !== "current" || row.fraction === undefined) continue;
      if (!best || row.fraction > (best.row.fraction ?? 0)) best = { source, row };
    }
  };
  consider("App", model.monitor.rows);
  consider("Exchange", [...model.exchange.rows, ...model.exchange.activity.rows]);
  return best;
}

/** The exchange's two parts in one line. */
export function exchangeSummary(exchange: ExchangePart): string {
  const size = exchange.state === "comingSoon";
  const activity = exchange.activity.state === "comingSoon";
  if (size && activity) return "Exchange limits: not active yet";
  return [
    size ? "Size caps: not active yet" : exchange.label,
    activity ? "Loss and trade limits: not active yet" : exchange.activity.label,
  ].join(" · ");
}

/** One value when every horizon has the same sizes, else one entry per horizon. */
export function sizeCapLines(cap: SizeCap): string[] {
  const text = (above: number | null, below: number | null) =>
    above === below ? sizeCapText(above) : `Up ${sizeCapText(above)} · Down ${sizeCapText(below)}`;
  const [first] = cap.horizons;
  if (!first) return [];
  if (cap.horizons.every((each) => each.above === first.above && each.below === first.below)) {
    return [text(first.above, first.below)];
  }
  return cap.horizons.map((each) => `${windowName(each.horizonS)} ${text(each.above, each.below)}`);
}

function useCompact(host: React.RefObject<HTMLElement | null>): boolean {
  const [width, setWidth] = useState<number | undefined>(undefined);
  useEffect(() => {
    const layout = host.current?.parentElement;
    if (!layout || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver((entries) => {
      const measured = entries[entries.length - 1]?.contentRect.width;
      if (measured !== undefined) setWidth(measured);
    });
    observer.observe(layout);
    return () => observer.disconnect();
  }, [host]);
  if (width === undefined) return typeof window !== "undefined" && window.innerWidth < COMPACT_WINDOW_WIDTH;
  return width < COMPACT_LAYOUT_WIDTH;
}

export interface RiskLimitsCardProps {
  model: RiskModel;
  onOpenSettings(section: RiskSettingsSection): void;
}

function RiskLimitsCardView({ model, onOpenSettings }: RiskLimitsCardProps) {
  const host = useRef<HTMLElement>(null);
  const compact = useCompact(host);
  const [expanded, setExpanded] = useState(false);
  const open = compact ? expanded : true;
  const { status } = model;
  const mostUsed = mostUsedRow(model);
  const assetCount =
    model.allowedCount === null ? null : `${model.allowedCount} of ${model.listedCount}`;

  return (
    <aside ref={host} className="risk-card" aria-label="Risk and limits" data-compact={compact ? "true" : "false"}>
      <header className="risk-card-header">
        <h2>Risk and limits</h2>
        {compact ? (
          <button type="button" aria-expanded={expanded} onClick={() => setExpanded((value) => !value)}>
            {expanded ? "Collapse limits" : "Expand limits"}
          </button>
        ) : (
          <button type="button" onClick={() => onOpenSettings(model.destinations.risk)}>
            Edit
          </button>
        )}
      </header>
      <p className="risk-status" data-state={status.state}>
        <strong>{status.label}</strong> <span>{status.reason ?? "Quoting within your limits"}</span>
      </p>
      {!open ? (
        <div className="risk-summary">
          <p>{assetCount === null ? "Asset limits need review" : `${assetCount} assets allowed`}</p>
          <p>{exchangeSummary(model.exchange)}</p>
          {mostUsed ? (
            <div>
              <p>Most-used limit · {mostUsed.source}</p>
              <SheetsLimitMeter row={mostUsed.row} detail={false} />
            </div>
          ) : (
            <p>No current usage limits to show</p>
          )}
        </div>
      ) : (
        <RiskDetails model={model} onOpenSettings={onOpenSettings} assetCount={assetCount} />
      )}
      <footer className="risk-card-footer">
        <button type="button" className="link-button" onClick={() => onOpenSettings(model.destinations.markets)}>
          Settings → Markets
        </button>
        <button type="button" className="link-button" onClick={() => onOpenSettings(model.destinations.risk)}>
          Settings → Risk
        </button>
      </footer>
    </aside>
  );
}

function RiskDetails({ model, onOpenSettings, assetCount }: RiskLimitsCardProps & { assetCount: string | null }) {
  const shownAssets = model.assets.filter((asset) => asset.listed && (asset.allowed || asset.needsReview));
  const exchange = model.exchange;
  const bothComingSoon = exchange.state === "comingSoon" && exchange.activity.state === "comingSoon";
  return (
    <div className="risk-details">
      <section aria-label="Allowed assets">
        <h3>
          Allowed assets <span>{assetCount ?? "Review needed"}</span>
        </h3>
        <button type="button" onClick={() => onOpenSettings(model.destinations.markets)}>
          Edit
        </button>
        {shownAssets.length > 0 ? (
          <ul>
            {shownAssets.map((asset) => (
              <li key={asset.asset}>
                <span>{shortName(asset.asset)}</span> <span>{sizeCapText(asset.sheetMaxSize)}</span>
                {asset.needsReview ? <span> Needs review · shared cap {asset.sharedMaxSize ?? "Waiting for limits"}</span> : null}
              </li>
            ))}
          </ul>
        ) : (
          <p>{model.allowedCount === null ? "Review your limits in Markets." : "No assets allowed. Choose assets in Markets."}</p>
        )}
      </section>
      <section aria-label="App loss and trade limits">
        <h3>App loss and trade limits</h3>
        <button type="button" onClick={() => onOpenSettings(model.destinations.risk)}>
          Edit
        </button>
        <p>Monitored by this app · best effort</p>
        {model.monitor.rows.length > 0 ? (
          model.monitor.rows.map((row) => <SheetsLimitMeter key={row.id} row={row} />)
        ) : (
          <p>{model.monitor.enabled ? "No loss or trade limits saved." : "App monitor off. No active loss or trade limits."}</p>
        )}
        <p>Maker activity only · includes open risk</p>
      </section>
      <section aria-label="Exchange limits">
        <h3>Exchange limits</h3>
        {bothComingSoon ? (
          <>
            <p>Exchange limits: not active yet</p>
            <p>Live usage appears here when the exchange advertises limits.</p>
          </>
        ) : (
          <>
            <div>
              <h4>Size and fills</h4>
              <p>{exchange.label}</p>
              {exchange.sizeCaps.map((cap) => (
                <p key={cap.asset}>
                  Size caps · {shortName(cap.asset)} {sizeCapLines(cap).join(" · ")}
                </p>
              ))}
              {exchange.rows
                .filter((row) => row.limit !== undefined)
                .map((row) => (
                  <SheetsLimitMeter key={row.id} row={row} />
                ))}
            </div>
            <div>
              <h4>Loss, exposure and trades</h4>
              <p>{exchange.activity.label}</p>
              {exchange.activity.rows.map((row) => (
                <SheetsLimitMeter key={row.id} row={row} />
              ))}
              {exchange.activity.pendingMetrics.map((metric) => (
                <p key={metric}>{metric}: not active yet</p>
              ))}
            </div>
            <p>Enforced by the exchange · account-wide</p>
            <p>maker activity only; Take losses not included; carried positions count in full after the UTC rollover</p>
          </>
        )}
      </section>
    </div>
  );
}

function sameModel(a: RiskLimitsCardProps, b: RiskLimitsCardProps): boolean {
  return a.onOpenSettings === b.onOpenSettings && (a.model === b.model || JSON.stringify(a.model) === JSON.stringify(b.model));
}

/** Drawn again only when the model's content changes, not for every snapshot. */
export const RiskLimitsCard = memo(RiskLimitsCardView, sameModel);
