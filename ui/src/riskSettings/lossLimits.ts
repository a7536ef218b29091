// The editor of the exchange's loss, exposure and trade budgets, without the screen: the metric
// table, which metrics and scope shapes the exchange offers, adding a control, reading a limit
// field, and the labels and amounts the screen shows.
import type { LossCapability, LossPolicy, LossPolicyControl, LossScope } from "../model/limits";

export type MetricGroup = "Loss" | "Exposure" | "Trades" | "Breakers";
export const METRIC_GROUPS: readonly MetricGroup[] = ["Loss", "Exposure", "Trades", "Breakers"];

export interface LossMetric {
  control: string;
  metric: string;
  label: string;
  group: MetricGroup;
  unit: string;
  windowed: boolean;
  model?: string;
  feedModel?: string;
}

const m = (
  control: string,
  metric: string,
  label: string,
  group: MetricGroup,
  unit: string,
  windowed = false,
  extra: Partial<LossMetric> = {},
): LossMetric => ({ control, metric, label, group, unit, windowed, ...extra });

export const LOSS_METRICS: readonly LossMetric[] = [
  m("L1", "daily_loss", "Daily loss", "Loss", "USD"),
  m("L2", "drawdown", "Total drawdown", "Loss", "USD"),
  m("L3", "open_exposure", "Open worst-case exposure", "Exposure", "USD"),
  m("E1", "risk_intake", "Risk intake", "Exposure", "USD", true),
  m("T1", "fill_count", "Maker fill count", "Trades", "fills", true),
  m("T2", "per_fill_contracts", "Contracts per fill", "Trades", "contracts"),
  m("T2", "per_rfq_contracts", "Contracts per RFQ", "Trades", "contracts"),
  m("T2", "batch_fills", "Maker fills per batch", "Trades", "fills"),
  m("T2", "custom_payout", "Custom payout per quote", "Trades", "USD"),
  m("T2", "custom_obligations", "Open custom obligations", "Trades", "obligations"),
  m("T3", "cooldown", "Fill cooldown", "Trades", "seconds"),
  m("C1x", "concentration_fills", "Per-taker fills", "Trades", "fills", true),
  m("C1x", "concentration_contracts", "Per-taker contracts", "Trades", "contracts", true),
  m("B1x", "spot_move", "Source price move", "Breakers", "ppm", true, { model: "settlement-source-range-v1" }),
  m("B1x", "rv1h", "Realized volatility (1h)", "Breakers", "ppm", true, { model: "rv1h-rms-v1" }),
  m("B1x", "feed_unhealthy", "Unhealthy source feed", "Breakers", "0 = pause", false, { feedModel: "d86-v1" }),
];

export function metricOf(metric: string): LossMetric | undefined {
  return LOSS_METRICS.find((entry) => entry.metric === metric);
}

export const ALL_SHAPES = [
  "account",
  "asset",
  "lane_a_bucket",
  "lane_a_bucket_side",
  "lane_b_bucket",
  "lane_b_bucket_side",
] as const;
export type ScopeShape = (typeof ALL_SHAPES)[number];

function shapesFor(metric: LossMetric): readonly ScopeShape[] {
  if (metric.control === "B1x") return ["asset"];
  if (metric.control === "T3") return ["lane_a_bucket_side", "lane_b_bucket_side"];
  if (["L1", "L2", "C1x"].includes(metric.control) || metric.metric === "batch_fills") return ["account", "asset"];
  if (metric.metric === "per_fill_contracts" || metric.metric === "per_rfq_contracts") {
    return ["account", "lane_a_bucket", "lane_a_bucket_side"];
  }
  if (metric.metric === "custom_payout" || metric.metric === "custom_obligations") {
    return ALL_SHAPES.filter((shape) => !shape.startsWith("lane_a"));
  }
  return ALL_SHAPES;
}

/** The scope shapes offered for a metric: its own, kept only where the exchange supports them. */
export function allowedShapes(metric: LossMetric, capability: LossCapability | null | undefined): ScopeShape[] {
  const supported = capability?.supported_scope_shapes ?? [];
  return shapesFor(metric).filter((shape) => supported.includes(shape));
}

export function windowChoices(metric: LossMetric, capability: LossCapability | null | undefined): number[] {
  if (!metric.windowed) return [];
  if (metric.metric === "spot_move") return capability?.spot_window_choices_s ?? [];
  if (metric.metric === "rv1h") return [3_600];
  return capability?.rolling_window_choices_s ?? [];
}

/** The metrics the exchange offers: control supported, a scope shape, its models, its windows. */
export function offeredMetrics(capability: LossCapability | null | undefined): LossMetric[] {
  const controls = capability?.supported_controls ?? [];
  const models = capability?.breaker_model_versions ?? [];
  return LOSS_METRICS.filter(
    (metric) =>
      controls.includes(metric.control) &&
      allowedShapes(metric, capability).length > 0 &&
      (!metric.model || models.includes(metric.model)) &&
      (!metric.feedModel || models.includes(metric.feedModel)) &&
      (!metric.windowed || windowChoices(metric, capability).length > 0),
  );
}

/** Entry horizons for bucket shapes: the exchange's horizons, and its custom long bucket on lane B. */
export function entryHorizons(shape: ScopeShape, capability: LossCapability | null | undefined): (number | string)[] {
  const horizons: (number | string)[] = [...(capability?.horizon_ceiling_s ?? [])];
  if (shape.startsWith("lane_b") && capability?.custom_long_horizon) horizons.push(capability.custom_long_horizon);
  return horizons;
}

export function sidesFor(shape: ScopeShape): string[] {
  if (shape === "lane_a_bucket_side") return ["above", "below"];
  if (shape === "lane_b_bucket_side") return ["maker_buy", "maker_sell"];
  return [];
}

export const NEED_ASSET = "Choose a listed asset.";
export const DUPLICATE_CONTROL = "That control, scope and window already exist.";
export const BAD_DECIMALS = "Use a nonnegative amount with up to six decimal places.";
export const OUT_OF_RANGE = "Use a nonnegative whole number within the supported range.";

export interface ControlChoice {
  metric: LossMetric;
  shape: ScopeShape;
  asset: string;
  entryHorizon: number | string;
  side: string;
  window: number | undefined;
}

export function emptyLossPolicy(): LossPolicy {
  return { schema_version: "maker-loss-v1", scope: "maker_activity_both_lanes", controls: [] };
}

function sameScope(a: LossScope, b: LossScope): boolean {
  return (
    a.kind === b.kind &&
    (a.asset ?? null) === (b.asset ?? null) &&
    (a.lane ?? null) === (b.lane ?? null) &&
    (a.entry_horizon ?? null) === (b.entry_horizon ?? null) &&
    (a.side ?? null) === (b.side ?? null)
  );
}

/** The policy with one more control (off until its limit is set), or the sentence refusing it. */
export function addControl(
  policy: LossPolicy | null,
  choice: ControlChoice,
  capability: LossCapability | null | undefined,
): { policy: LossPolicy } | { error: string } {
  const { metric, shape } = choice;
  let scope: LossScope;
  if (shape === "account") {
    scope = { kind: "account" };
  } else {
    if (!choice.asset) return { error: NEED_ASSET };
    if (shape === "asset") {
      scope = { kind: "asset", asset: choice.asset };
    } else {
      const lane = shape.startsWith("lane_a") ? "lane_a" : "lane_b";
      const side = sidesFor(shape).length ? (choice.side as LossScope["side"]) : null;
      scope = {
        kind: "bucket",
        asset: choice.asset,
        lane,
        entry_horizon: choice.entryHorizon as LossScope["entry_horizon"],
        side,
      };
    }
  }
  const choices = windowChoices(metric, capability);
  const window = metric.windowed ? (choice.window !== undefined && choices.includes(choice.window) ? choice.window : choices[0]) : undefined;
  const base = policy ?? emptyLossPolicy();
  const exists = base.controls.some(
    (control) =>
      control.metric === metric.metric && sameScope(control.scope, scope) && (control.window_s ?? undefined) === window,
  );
  if (exists) return { error: DUPLICATE_CONTROL };
  const control: LossPolicyControl = {
    control: metric.control,
    metric: metric.metric,
    scope,
    limit: null,
    breach_action: ["L1", "L2", "L3", "B1x"].includes(metric.control) ? "latch" : "refuse",
  };
  if (window !== undefined) control.window_s = window;
  if (metric.model) control.model_version = metric.model;
  else if (metric.feedModel) control.model_version = metric.feedModel;
  if (metric.control === "B1x") control.resume_mode = "device";
  return { policy: { ...base, controls: [...base.controls, control] } };
}

/**
 * A limit field: empty is off (null); otherwise a nonnegative decimal of up to six places, USD
 * in micro-USD, other units as the number itself, which must be a safe integer.
 */
export function parseLimit(text: string, usd: boolean): { limit: number | null } | { error: string } {
  const trimmed = text.trim();
  if (trimmed === "") return { limit: null };
  const match = /^(\d+)(\.\d{0,6})?$/.exec(trimmed);
  if (!match) return { error: BAD_DECIMALS };
  const fraction = (match[2] ?? ".").slice(1);
  let value: bigint;
  if (usd) {
    value = BigInt(match[1]) * 1_000_000n + BigInt(fraction.padEnd(6, "0"));
  } else {
    if (/[1-9]/.test(fraction)) return { error: OUT_OF_RANGE };
    value = BigInt(match[1]);
  }
  if (value > BigInt(Number.MAX_SAFE_INTEGER)) return { error: OUT_OF_RANGE };
  return { limit: Number(value) };
}

/** A micro-USD limit as the field shows it (dollars); other units as the number. */
export function limitText(limit: number | null | undefined, usd: boolean): string {
  if (limit === null || limit === undefined) return "";
  if (!usd) return String(limit);
  const micros = BigInt(limit);
  const whole = micros / 1_000_000n;
  const fraction = (micros % 1_000_000n).toString().padStart(6, "0").replace(/0+$/, "");
  return fraction ? `${whole}.${fraction}` : String(whole);
}

export function scopeLabel(scope: LossScope | null | undefined): string {
  if (!scope || scope.kind === "account") return "Whole account";
  const horizon =
    scope.entry_horizon === undefined || scope.entry_horizon === null
      ? null
      : scope.entry_horizon === "custom_gt_1d"
        ? ">1d"
        : `${scope.entry_horizon}s`;
  return [scope.asset, scope.lane?.replaceAll("_", " "), horizon, scope.side].filter(Boolean).join(" · ");
}

export function isUsdMetric(metric: string, unit?: string | null): boolean {
  if (unit) return unit === "micro_usd";
  return metricOf(metric)?.unit === "USD";
}

const usdFormat = new Intl.NumberFormat(undefined, { style: "currency", currency: "USD", maximumFractionDigits: 6 });
const numberFormat = new Intl.NumberFormat();

/** An amount: "Unavailable" for null, micro-USD as dollars, others with their unit. */
export function amountText(value: number | null | undefined, metric: string, unit?: string | null): string {
  if (value === null || value === undefined) return "Unavailable";
  if (isUsdMetric(metric, unit)) {
    // Exact: the micro-dollars as decimal text, which the formatter reads without rounding.
    const micros = BigInt(Math.trunc(value));
    const sign = micros < 0n ? "-" : "";
    const size = micros < 0n ? -micros : micros;
    const exact = `${sign}${size / 1_000_000n}.${(size % 1_000_000n).toString().padStart(6, "0")}`;
    return usdFormat.format(exact as unknown as number);
  }
  return `${numberFormat.format(value)} ${unit ?? metricOf(metric)?.unit ?? ""}`.trim();
}

const timeFormat = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", timeZoneName: "short" });
export function localTime(ms: number | null | undefined): string | null {
  if (typeof ms !== "number" || !Number.isFinite(ms)) return null;
  return timeFormat.format(new Date(ms));
}
