// Read-only views of a pricing policy and a recalibration envelope: overview, coverage table,
// summary and envelope summary. They show what the documents declare; only the native side
// validates them.
import { memo, useMemo, type ReactNode } from "react";
import { Chip } from "../components/Chip";
import { InfoPopover } from "../components/InfoPopover";
import { Money } from "../components/Money";
import { shortName } from "../format/assets";
import type { MakeAsset, MakeSnapshot, PolicyRevision } from "./types";

type Doc = Record<string, unknown>;

function record(value: unknown): Doc | undefined {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Doc) : undefined;
}

function list(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

export function parsePolicy(json: string | null | undefined): Doc | undefined {
  if (typeof json !== "string") return undefined;
  try {
    return record(JSON.parse(json));
  } catch {
    return undefined;
  }
}

const UNAVAILABLE = "Unavailable";

/** A text or finite number as written, else "Unavailable". */
function shown(value: unknown): string {
  if (typeof value === "string") return value;
  if (typeof value === "number" && Number.isFinite(value)) return String(value);
  return UNAVAILABLE;
}

/** A millisecond value divided for display, or "Unavailable". */
function scaled(value: unknown, divisor: number, suffix: string): string {
  return typeof value === "number" && Number.isFinite(value) ? `${value / divisor}${suffix}` : UNAVAILABLE;
}

interface Context {
  asset: string;
  source: string;
  settlement: string;
}

function contextOf(value: unknown): Context | undefined {
  const context = record(value);
  if (!context) return undefined;
  const { asset, source, settlement } = context;
  return typeof asset === "string" && typeof source === "string" && typeof settlement === "string"
    ? { asset, source, settlement }
    : undefined;
}

const sameContext = (left: Context, right: Context) =>
  left.asset === right.asset && left.source === right.source && left.settlement === right.settlement;

// ---- Coverage table ----------------------------------------------------------------------------

export const COVERAGE_HORIZONS: readonly (readonly [string, number])[] = [
  ["15m", 900_000],
  ["1h", 3_600_000],
  ["4h", 14_400_000],
  ["1d", 86_400_000],
  ["7d", 604_800_000],
  ["30d", 2_592_000_000],
];

/** Whether the policy declares the context at the horizon. */
export function declaredAt(policy: Doc, context: Context, horizonMs: number): boolean {
  const coverage = record(policy.coverage);
  if (!coverage) return false;
  const { minHorizonMs, maxHorizonMs } = coverage;
  if (typeof minHorizonMs !== "number" || typeof maxHorizonMs !== "number") return false;
  if (horizonMs < minHorizonMs || horizonMs > maxHorizonMs) return false;
  return list(policy.assets).some((entry) => {
    const asset = record(entry);
    const own = contextOf(asset?.context);
    if (!asset || !own || !sameContext(own, context)) return false;
    const horizons = list(asset.vol)
      .map((point) => record(point)?.horizonMs)
      .filter((value): value is number => typeof value === "number");
    return horizons.length > 0 && horizonMs >= Math.min(...horizons) && horizonMs <= Math.max(...horizons);
  });
}

export const PolicyCoverageTable = memo(function PolicyCoverageTable({
  json,
  assets,
}: {
  json: string | null | undefined;
  assets: readonly MakeAsset[];
}) {
  const policy = parsePolicy(json);
  if (!policy || !record(policy.coverage)) return <p>Coverage summary unavailable · inspect exact JSON.</p>;
  const listed = assets.map((entry) => entry.context.asset);
  const rows: Context[] = [];
  const add = (context: Context | undefined) => {
    if (context && !rows.some((row) => sameContext(row, context))) rows.push(context);
  };
  for (const entry of assets) add(entry.context);
  for (const entry of list(policy.assets)) {
    const context = contextOf(record(entry)?.context);
    if (context && listed.includes(context.asset)) add(context);
  }
  return (
    <div className="policy-coverage">
      <table>
        <caption>Declared policy coverage · app checks and freshness still required</caption>
        <thead>
          <tr>
            <th scope="col">Asset / horizon</th>
            {COVERAGE_HORIZONS.map(([label]) => (
              <th key={label} scope="col">
                {label}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((context) => (
            <tr key={`${context.asset} ${context.source} ${context.settlement}`}>
              <th scope="row" title={`${context.source} / ${context.settlement}`}>
                {shortName(context.asset)}
              </th>
              {COVERAGE_HORIZONS.map(([label, ms]) => {
                const declared = declaredAt(policy, context, ms);
                return (
                  <td key={label} aria-label={declared ? "declared range" : "not declared"}>
                    {declared ? "✓" : "○"}
                  </td>
                );
              })}
            </tr>
          ))}
        </tbody>
      </table>
      <p className="hint">✓ Declared range · ○ Not declared · coverage is not a freshness certificate</p>
    </div>
  );
});

// ---- Summary -----------------------------------------------------------------------------------

export const PolicySummary = memo(function PolicySummary({ json, compact = false }: { json: string | null | undefined; compact?: boolean }) {
  const policy = parsePolicy(json);
  if (!policy) return <p>Policy summary unavailable. Review the exact JSON below; app validation is required.</p>;
  const coverage = record(policy.coverage) ?? {};
  const minutes = (value: unknown) => scaled(value, 60_000, " minutes");
  const payout = coverage.maxPayoutUsd;
  const band = policy.maxMoveBps;
  const correlations = list(policy.correlations);
  const tables: ReactNode = (
    <>
      <table>
        <caption>Policy asset contexts and volatility grid</caption>
        <thead>
          <tr>
            <th scope="col">Asset</th>
            <th scope="col">Source / settlement</th>
            <th scope="col">Horizon</th>
            <th scope="col">Annualized sigma</th>
          </tr>
        </thead>
        <tbody>
          {list(policy.assets).flatMap((entry, assetIndex) => {
            const asset = record(entry);
            const context = record(asset?.context);
            return list(asset?.vol).map((point, index) => (
              <tr key={`${assetIndex}-${index}`}>
                <td>{shown(context?.asset)}</td>
                <td>
                  {shown(context?.source)} / {shown(context?.settlement)}
                </td>
                <td>{minutes(record(point)?.horizonMs)}</td>
                <td>{shown(record(point)?.sigma)}</td>
              </tr>
            ));
          })}
        </tbody>
      </table>
      <table>
        <caption>Policy block coverage and net edge fractions</caption>
        <thead>
          <tr>
            <th scope="col">Block</th>
            <th scope="col">Net edge fraction</th>
          </tr>
        </thead>
        <tbody>
          {list(policy.rules).map((rule, index) => (
            <tr key={index}>
              <td>{shown(record(rule)?.blockKind)}</td>
              <td>{shown(record(rule)?.netEdge)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {correlations.length ? (
        <table>
          <caption>Reviewed correlation parameters</caption>
          <thead>
            <tr>
              <th scope="col">Left asset</th>
              <th scope="col">Right asset</th>
              <th scope="col">Correlation</th>
            </tr>
          </thead>
          <tbody>
            {correlations.map((pair, index) => (
              <tr key={index}>
                <td>{shown(record(pair)?.left)}</td>
                <td>{shown(record(pair)?.right)}</td>
                <td>{shown(record(pair)?.rho)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      <p>
        Correlation entries: {correlations.length}. Additive marginal expectations do not assume independence; joint
        conditions are not priced by this policy.
      </p>
    </>
  );
  return (
    <div className="policy-summary">
      <dl className="settings-facts">
        <dt>Format / model</dt>
        <dd>
          {shown(policy.version)} / {shown(policy.model)}
        </dd>
        <dt>Covered horizon</dt>
        <dd>
          {minutes(coverage.minHorizonMs)} to {minutes(coverage.maxHorizonMs)}
        </dd>
        <dt>Maximum full size</dt>
        <dd>{shown(coverage.maxSize)}</dd>
        <dt>Maximum backend payout</dt>
        <dd>{typeof payout === "string" ? <Money value={payout} /> : UNAVAILABLE}</dd>
        <dt>Maximum price age</dt>
        <dd>{scaled(policy.priceMaxAgeMs, 1000, " s")}</dd>
        <dt>Maximum model age</dt>
        <dd>{scaled(policy.modelMaxAgeMs, 1000, " s")}</dd>
        <dt>Quote validity</dt>
        <dd>{scaled(policy.quoteValidityMs, 1000, " s")}</dd>
        <dt>Stale price band</dt>
        <dd>{band === null ? "No band declared" : shown(band) === UNAVAILABLE ? UNAVAILABLE : `${shown(band)} bps`}</dd>
      </dl>
      {compact ? (
        <details>
          <summary>Model parameters and asset contexts</summary>
          {tables}
        </details>
      ) : (
        tables
      )}
    </div>
  );
});

// ---- Overview ----------------------------------------------------------------------------------

export interface PolicyOverviewProps {
  snapshot: MakeSnapshot;
  onSetUp(): void;
}

export const PolicyOverview = memo(function PolicyOverview({ snapshot, onSetUp }: PolicyOverviewProps) {
  const active: PolicyRevision | null = snapshot.policy.active;
  const policy = useMemo(() => parsePolicy(active?.json), [active?.json]);
  const coverage = record(policy?.coverage);
  const contexts = list(policy?.assets)
    .map((entry) => contextOf(record(entry)?.context))
    .filter((context): context is Context => !!context);
  const names = contexts.map((context) => shortName(context.asset));
  const horizon =
    typeof coverage?.minHorizonMs === "number" && typeof coverage.maxHorizonMs === "number"
      ? `${Math.round(coverage.minHorizonMs / 60_000)} min – ${Math.round(coverage.maxHorizonMs / 60_000)} min`
      : "Not set";
  const usable = snapshot.features.policy && snapshot.policy.available;
  return (
    <section className="policy-overview" aria-label="Policy overview">
      <p className="eyebrow">Pricing method</p>
      <h3>Pricing policy</h3>
      {active ? (
        <Chip tone="live" icon="✓">
          Reviewed · v{active.version}
        </Chip>
      ) : (
        <Chip>Not configured</Chip>
      )}
      <dl className="policy-metrics">
        <dt>
          <span aria-hidden="true">◎</span> Assets
        </dt>
        <dd>{names.length ? names.join(" · ") : "Not set"}</dd>
        <dt>
          <span aria-hidden="true">◷</span> Horizon
        </dt>
        <dd>{horizon}</dd>
        <dt>
          <span aria-hidden="true">≋</span> Coverage
        </dt>
        <dd>{list(policy?.rules).length} block types</dd>
      </dl>
      <button type="button" className="make-setup-policy" disabled={!usable} onClick={onSetUp}>
        {active ? "Edit policy" : "Set up policy"}
      </button>
      {!usable ? <p className="hint">Policy validation and review unavailable</p> : null}
      <Chip tone="warning" icon="!">
        Model age unavailable
      </Chip>{" "}
      <InfoPopover label="About policy coverage and freshness">
        A reviewed version is not a freshness certificate. Model intervals are quantization intervals, not confidence
        intervals or bounds on floating-point or statistical model error.
      </InfoPopover>
      {active ? <PolicyCoverageTable json={active.json} assets={snapshot.assets} /> : null}
    </section>
  );
});

// ---- Envelope summary --------------------------------------------------------------------------

export const EnvelopeSummary = memo(function EnvelopeSummary({ json }: { json: string | null | undefined }) {
  const envelope = parsePolicy(json);
  if (!envelope) return <p>Envelope summary unavailable. Enter a JSON object for review.</p>;
  const enabled = envelope.enabled;
  return (
    <div className="envelope-summary">
      <dl className="settings-facts">
        <dt>Envelope / anchor</dt>
        <dd>
          {shown(envelope.version)} · policy version {shown(envelope.anchorPolicyVersion)}
        </dd>
        <dt>Envelope permission</dt>
        <dd>{enabled === true ? "Enabled for eligible proposals" : enabled === false ? "Disabled" : UNAVAILABLE}</dd>
        <dt>Minimum interval</dt>
        <dd>{scaled(envelope.minIntervalMs, 1000, " s")}</dd>
        <dt>Maximum updates per hour</dt>
        <dd>{shown(envelope.maxUpdatesPerHour)}</dd>
      </dl>
      <table>
        <caption>Reviewed recalibration parameter bounds</caption>
        <thead>
          <tr>
            <th scope="col">Parameter path</th>
            <th scope="col">Minimum</th>
            <th scope="col">Maximum</th>
            <th scope="col">Maximum step</th>
          </tr>
        </thead>
        <tbody>
          {list(envelope.parameters).map((entry, index) => {
            const parameter = record(entry);
            return (
              <tr key={index}>
                <td>{shown(parameter?.path)}</td>
                <td>{shown(parameter?.minimum)}</td>
                <td>{shown(parameter?.maximum)}</td>
                <td>{shown(parameter?.maxStep)}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
});
