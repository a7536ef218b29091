// "Open trades": the user's record of what happened on both lanes.
import { memo, useState, type ReactNode } from "react";
import { formatConditionText, shortName, type TickTable } from "../format/assets";
import { NOT_AVAILABLE, formatOnTick, formatUsdText } from "../format/money";
import type { AppSnapshot } from "../model/snapshots";
import type { TimeZoneSetting } from "../settings/storage";
import {
  BLOCK_FIELDS,
  contractAssets,
  customWorstCaseLoss,
  formatRecordTime,
  isoTime,
  microsToDecimal,
  newestFirst,
  readCustomRecords,
  ruleLabel,
  sourceLabel,
  splitCustomPositions,
  splitStandardPositions,
  standardWorstCaseLoss,
  type CustomContract,
  type CustomFill,
  type CustomRecords,
  type ExpiryView,
  type SheetHistoryEntry,
  type StandardFill,
  type StandardPosition,
} from "./activityModel";

const MINUS = "−";
const FILLS_SHOWN = 200;

export interface OpenTradesProps {
  snapshot: AppSnapshot;
  /** The maker terminal view, for the terms of settling positions (only while this page shows). */
  expiryView: ExpiryView | undefined;
  /** The page's server time, when known. */
  serverTimeMs: number | undefined;
  timeZone: TimeZoneSetting;
}

function list<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

function text(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

/** A sheet-lane amount as delivered, with "−" for a minus; "Not available" when not a number. */
function plainAmount(value: unknown): string {
  const raw = typeof value === "number" ? String(value) : typeof value === "string" ? value.trim() : "";
  const numeric = raw.replaceAll(",", "").replaceAll(MINUS, "-");
  if (raw === "" || !Number.isFinite(Number(numeric))) return NOT_AVAILABLE;
  return raw.replaceAll("-", MINUS);
}

function microsUsd(value: unknown): string {
  const decimal = microsToDecimal(value);
  return decimal === undefined ? NOT_AVAILABLE : formatUsdText(decimal);
}

function RecordTime({ ms, zone }: { ms: unknown; zone: TimeZoneSetting }) {
  return <time title={isoTime(ms)}>{formatRecordTime(ms, zone)}</time>;
}

export const OpenTrades = memo(function OpenTrades({ snapshot, expiryView, serverTimeMs, timeZone }: OpenTradesProps) {
  const [panel, setPanel] = useState<"fills" | "history">("fills");
  const market = snapshot.market;
  const signedIn = snapshot.signedIn;
  const sheetHistoryNotice = signedIn ? text(market.sheetHistoryNotice) : undefined;
  const historyNotice = text(market.historyNotice);
  return (
    <section className="view-page open-trades" aria-label="Open trades">
      <h1>Open trades</h1>
      <section aria-label="Market activity" className="market-activity">
        {/* Both notices stand above the two panels, so each is shown once whichever panel is open. */}
        {sheetHistoryNotice ? <p className="notice">{sheetHistoryNotice}</p> : null}
        {historyNotice ? <p className="notice">{historyNotice}</p> : null}
        <div role="group" className="toggle-group">
          <button type="button" aria-pressed={panel === "fills"} onClick={() => setPanel("fills")}>
            Fills
          </button>
          <button type="button" aria-pressed={panel === "history"} onClick={() => setPanel("history")}>
            Sheet history
          </button>
        </div>
        {panel === "fills" ? (
          <MyFills snapshot={snapshot} expiryView={expiryView} serverTimeMs={serverTimeMs} timeZone={timeZone} />
        ) : (
          <SheetHistory snapshot={snapshot} timeZone={timeZone} />
        )}
      </section>
    </section>
  );
});

/** A titled table of records: its caption names it, its headers head the rows given. */
function RecordTable({ label, headers, children }: { label: string; headers: readonly string[]; children: ReactNode }) {
  return (
    <table aria-label={label}>
      <caption>{label}</caption>
      <thead>
        <tr>
          {headers.map((header) => (
            <th key={header}>{header}</th>
          ))}
        </tr>
      </thead>
      <tbody>{children}</tbody>
    </table>
  );
}

function ticksOf(snapshot: AppSnapshot): TickTable {
  return snapshot.market.priceTicks ?? {};
}

function SheetHistory({ snapshot, timeZone }: { snapshot: AppSnapshot; timeZone: TimeZoneSetting }) {
  const market = snapshot.market;
  const confirmed = market.confirmedSheetHistory;
  const entries = list<SheetHistoryEntry>(Array.isArray(confirmed) ? confirmed : market.history);
  const ticks = ticksOf(snapshot);
  return (
    <section aria-label="Sheet history" className="sheet-history">
      <h2>Sheet history</h2>
      <p className="hint">Agent notes</p>
      {entries.length === 0 ? (
        <div className="empty">
          <strong>Awaiting first submission</strong>
          <p>No sheet submissions yet.</p>
        </div>
      ) : (
        <ol className="history-list">
          {entries.map((entry) => {
            const time = entry.sentAt ?? entry.createdAt;
            return (
              <li key={`${entry.version}-${time ?? ""}`}>
                <span className="version">v{entry.version}</span> <RecordTime ms={time} zone={timeZone} />
                {entry.keyName ? <span className="key-name"> {entry.keyName}</span> : null}
                <p>{formatConditionText(String(entry.changed ?? ""), ticks)}</p>
                <p className="reason">“{String(entry.reason ?? "").replaceAll("-", MINUS)}”</p>
              </li>
            );
          })}
        </ol>
      )}
    </section>
  );
}

function outcomeCell(outcome: string | undefined): { label: string; tone?: "up" | "down" } {
  switch (outcome) {
    case "win":
      return { label: "Won", tone: "up" };
    case "loss":
      return { label: "Lost", tone: "down" };
    case "no_result":
      return { label: "No result" };
    default:
      return { label: "Awaiting result" };
  }
}

function MyFills({ snapshot, expiryView, serverTimeMs, timeZone }: OpenTradesProps) {
  const market = snapshot.market;
  const signedIn = snapshot.signedIn;
  const ticks = ticksOf(snapshot);
  const fills = signedIn ? list<StandardFill>(market.fills).slice(0, FILLS_SHOWN) : [];
  const outcomes = (signedIn && typeof market.fillOutcomes === "object" && market.fillOutcomes !== null
    ? market.fillOutcomes
    : {}) as Record<string, string>;
  const positions = signedIn ? list<StandardPosition>(market.positions) : [];
  const split = splitStandardPositions(positions, expiryView, serverTimeMs, outcomes);
  const custom = signedIn ? readCustomRecords(market.custom?.records) : readCustomRecords(undefined);
  const reconciliationPending = signedIn && market.custom?.reconciliationPending === true;
  const hasCustom =
    Object.keys(custom.fills).length + Object.keys(custom.positions).length + Object.keys(custom.settlements).length >
    0;
  const nothing = fills.length === 0 && positions.length === 0 && !hasCustom;
  return (
    <section aria-label="My fills" className="my-fills">
      <h2>My fills</h2>
      <p className="hint">Last 200 · newest first</p>
      {nothing ? (
        <p className="empty">{signedIn ? "Listening for fills…" : "Sign in to see your fills."}</p>
      ) : (
        <>
          <table>
            <thead>
              <tr>
                <th>Contract</th>
                <th>Size</th>
                <th>Price</th>
                <th>Fee</th>
                <th>Outcome</th>
              </tr>
            </thead>
            <tbody>
              {fills.length === 0 ? (
                <tr>
                  <td colSpan={5}>No fills yet</td>
                </tr>
              ) : (
                fills.map((fill) => {
                  const contract = formatConditionText(String(fill.contract ?? ""), ticks);
                  const tone = contract.includes("≥") ? "up" : contract.includes("≤") ? "down" : undefined;
                  const outcome = outcomeCell(outcomes[String(fill.id)]);
                  return (
                    <tr key={fill.id} className={tone}>
                      <td>{contract}</td>
                      <td>{plainAmount(fill.size)}</td>
                      <td>{plainAmount(fill.price)}</td>
                      <td>{plainAmount(fill.fee)}</td>
                      <td className={outcome.tone}>{outcome.label}</td>
                    </tr>
                  );
                })
              )}
            </tbody>
          </table>
          {split.open.length > 0 ? (
            <RecordTable label="Open positions" headers={["Contract", "Size", "Locked"]}>
              {split.open.map((position) => (
                <tr key={position.fill.id}>
                  <td>{formatConditionText(String(position.fill.contract ?? ""), ticks)}</td>
                  <td>{plainAmount(position.fill.size)}</td>
                  <td>{formatUsdText(position.locked)}</td>
                </tr>
              ))}
            </RecordTable>
          ) : null}
          {split.settling.length > 0 ? (
            <RecordTable label="Settling" headers={["Contract", "Side", "Size", "Expired", "Worst-case loss"]}>
              {split.settling.map((entry) => (
                <tr key={entry.position.fill.id}>
                  <td>
                    {shortName(entry.asset)} {entry.comparison === "above" ? "≥" : "≤"}{" "}
                    {formatOnTick(entry.strike, ticks[entry.asset])}
                  </td>
                  <td>{entry.position.fill.role === "maker" ? "Short" : "Long"}</td>
                  <td>{plainAmount(entry.position.fill.size)}</td>
                  <td>
                    <RecordTime ms={entry.expiryMs} zone={timeZone} />
                  </td>
                  <td>{formatUsdText(standardWorstCaseLoss(entry.position.fill))}</td>
                </tr>
              ))}
            </RecordTable>
          ) : null}
          <CustomRecordsPanel
            records={custom}
            reconciliationPending={reconciliationPending}
            serverTimeMs={serverTimeMs}
            ticks={ticks}
            timeZone={timeZone}
          />
        </>
      )}
      <p className="legend">
        ≥ At or above <span aria-hidden="true">/</span> ≤ At or below <span aria-hidden="true">·</span> Prices and
        fees in USD
      </p>
    </section>
  );
}

function sideLabel(side: string): string {
  return side === "buy" ? "Buy" : "Sell";
}

function CustomRecordsPanel({
  records,
  reconciliationPending,
  serverTimeMs,
  ticks,
  timeZone,
}: {
  records: CustomRecords;
  reconciliationPending: boolean;
  serverTimeMs: number | undefined;
  ticks: TickTable;
  timeZone: TimeZoneSetting;
}) {
  const fills = newestFirst(Object.values(records.fills), (fill) => fill.filled_at, (fill) => fill.fill_id);
  const split = splitCustomPositions(records, serverTimeMs);
  const settlements = newestFirst(
    Object.values(records.settlements),
    (settlement) => settlement.settled_at,
    (settlement) => settlement.fill_id,
  );
  const fillOutcome = (fill: CustomFill) => {
    const settlement = records.settlements[fill.fill_id];
    if (!settlement) return "Awaiting settlement";
    return settlement.outcome === "settled" ? "Settled" : "No result";
  };
  return (
    <>
      {reconciliationPending ? (
        <p className="notice">Checking custom fills and positions. Saved trades remain visible.</p>
      ) : null}
      {fills.length > 0 ? (
        <RecordTable label="Custom fills" headers={["Structure", "Side", "Premium", "Fee", "Outcome"]}>
          {fills.map((fill) => (
            <tr key={fill.fill_id}>
              <td>
                <CustomTerms contract={fill.contract} ticks={ticks} timeZone={timeZone} />
                <span className="hint">
                  <RecordTime ms={fill.filled_at} zone={timeZone} /> · {fill.role}
                </span>
              </td>
              <td>{sideLabel(fill.side)}</td>
              <td>{formatUsdText(fill.premium_usd)}</td>
              <td>{microsUsd(fill.fee)}</td>
              <td>{fillOutcome(fill)}</td>
            </tr>
          ))}
        </RecordTable>
      ) : null}
      {split.open.length > 0 ? (
        <RecordTable label="Custom open positions · at cost" headers={["Structure", "Side", "Locked"]}>
          {split.open.map((position) => (
            <tr key={position.fill.fill_id}>
              <td>
                <CustomTerms contract={position.fill.contract} ticks={ticks} timeZone={timeZone} />
              </td>
              <td>{sideLabel(position.fill.side)}</td>
              <td>{formatUsdText(position.locked_usd)}</td>
            </tr>
          ))}
        </RecordTable>
      ) : null}
      {split.settling.length > 0 ? (
        <RecordTable label="Settling custom contracts" headers={["Structure", "Side", "Size", "Expired", "Worst-case loss"]}>
          {split.settling.map((position) => (
            <tr key={position.fill.fill_id}>
              <td>
                <CustomTerms contract={position.fill.contract} ticks={ticks} timeZone={timeZone} />
              </td>
              <td>{sideLabel(position.fill.side)}</td>
              <td>{position.fill.contract.structure.size}</td>
              <td>
                <RecordTime ms={position.fill.contract.structure.expiry} zone={timeZone} />
              </td>
              <td>{formatUsdText(customWorstCaseLoss(position.fill))}</td>
            </tr>
          ))}
        </RecordTable>
      ) : null}
      {settlements.length > 0 ? (
        <RecordTable label="Custom settlements" headers={["Structure", "Settled", "Payout", "Fee refund"]}>
          {settlements.map((settlement) => (
            <tr key={settlement.fill_id}>
              <td>
                <CustomTerms contract={settlement.contract} ticks={ticks} timeZone={timeZone} />
                <details>
                  <summary>
                    {settlement.outcome === "settled" ? "Settled" : "No result"} · settlement evidence
                  </summary>
                  <ul className="settlement-evidence">
                    {(settlement.assets ?? []).map((entry) => (
                      <li key={`${entry.asset}-${entry.path}`}>
                        {shortName(entry.asset)} · {sourceLabel(entry.source)} · {ruleLabel(entry.settlement)} ·{" "}
                        {String(entry.path ?? "").replaceAll("_", " ")}
                        {entry.candle ? ` · close ${formatOnTick(entry.candle.close, ticks[entry.asset])}` : " · No candle"}
                      </li>
                    ))}
                  </ul>
                </details>
              </td>
              <td>
                <RecordTime ms={settlement.settled_at} zone={timeZone} />
              </td>
              <td>{microsUsd(settlement.payout)}</td>
              <td>{microsUsd(settlement.fee_refund)}</td>
            </tr>
          ))}
        </RecordTable>
      ) : null}
    </>
  );
}

/** The terms of a custom contract behind a disclosure. */
export function CustomTerms({
  contract,
  ticks,
  timeZone,
}: {
  contract: CustomContract;
  ticks: TickTable;
  timeZone: TimeZoneSetting;
}) {
  const blocks = contract.structure.payoff?.sum ?? [];
  return (
    <details className="custom-terms">
      <summary>
        {blocks.length} {blocks.length === 1 ? "block" : "blocks"} · {contractAssets(contract)} · expires{" "}
        <RecordTime ms={contract.structure.expiry} zone={timeZone} />
      </summary>
      <p>
        Size {contract.structure.size} · Maximum payout {formatUsdText(contract.computed.max_payout_usd)} (
        {contract.computed.bound_kind} bound)
      </p>
      <ul className="terms-assets">
        {contract.structure.assets.map((entry) => (
          <li key={entry.asset}>
            {shortName(entry.asset)} · {sourceLabel(entry.source)} · {ruleLabel(entry.settlement)}
          </li>
        ))}
      </ul>
      <ol className="terms-blocks">
        {blocks.map((block, index) => {
          const head = [
            block.kind.replaceAll("_", " "),
            block.asset ? shortName(block.asset) : undefined,
            block.direction,
            block.operator,
          ].filter((part): part is string => typeof part === "string" && part !== "");
          const tick = block.asset ? ticks[block.asset] : undefined;
          return (
            <li key={index}>
              <strong>{head.join(" · ")}</strong>
              <dl>
                {BLOCK_FIELDS.filter((field) => block[field.key] !== undefined && block[field.key] !== null).map(
                  (field) => {
                    const value = String(block[field.key]);
                    const shown = field.money ? formatUsdText(value) : field.plain ? value : formatOnTick(value, tick);
                    return (
                      <div key={field.key}>
                        <dt>{field.label}</dt>
                        <dd>{shown}</dd>
                      </div>
                    );
                  },
                )}
              </dl>
              {(block.ranges ?? []).length > 0 ? (
                <ul>
                  {block.ranges!.map((range, rangeIndex) => (
                    <li key={rangeIndex}>
                      {shortName(range.asset)}
                      {range.lower !== undefined ? ` ≥ ${formatOnTick(range.lower, ticks[range.asset])}` : ""}
                      {range.upper !== undefined ? ` ≤ ${formatOnTick(range.upper, ticks[range.asset])}` : ""}
                    </li>
                  ))}
                </ul>
              ) : null}
            </li>
          );
        })}
      </ol>
    </details>
  );
}
