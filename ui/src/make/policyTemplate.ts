// The pricing-policy documents the page builds or reads: the flat-volatility templates of the
// guided setup with their input checks, the example document, byte counts and the comparison of a
// staged draft with what was sent.
import { ExactDecimal } from "../format/decimal";
import { BLOCK_KINDS, type MakeAsset, type MakeSnapshot, type SubscriptionView } from "./types";

/** Policy and envelope JSON limit, in UTF-8 bytes. */
export const POLICY_MAX_BYTES = 32_768;
export const DESCRIPTION_MAX_CHARS = 1000;
export const TEMPLATE_INPUT_MAX_CHARS = 128;

const ENCODER = new TextEncoder();

/** The text's length in UTF-8 bytes (what the native side limits), not in characters. */
export function utf8Bytes(text: string): number {
  return ENCODER.encode(text).length;
}

export const EXAMPLE_POLICY = {
  version: "policy/v1",
  model: "lognormal-marginals/v1",
  assets: [
    {
      context: { asset: "BTCUSDT", source: "binance-usdm-perp", settlement: "usdm_perp_1m_candle_close_ending_at_T" },
      vol: [
        { horizonMs: 900_000, sigma: "0.4" },
        { horizonMs: 2_592_000_000, sigma: "0.4" },
      ],
    },
  ],
  correlations: [],
  rules: BLOCK_KINDS.filter((kind) => kind !== "condition").map((blockKind) => ({ blockKind, netEdge: "0.01" })),
  coverage: { minHorizonMs: 900_000, maxHorizonMs: 2_592_000_000, maxSize: "2", maxPayoutUsd: "10000.000000" },
  priceMaxAgeMs: 2000,
  modelMaxAgeMs: 3_600_000,
  quoteValidityMs: 15_000,
  maxMoveBps: "50",
};

export const EXAMPLE_POLICY_JSON = JSON.stringify(EXAMPLE_POLICY, null, 2);

// ---- Template form ---------------------------------------------------------------------------

export type PolicyTemplate = "digital" | "spread";

export interface SimplePolicyForm {
  template: PolicyTemplate | string;
  /** The chosen context asset, or "" before one is chosen. */
  asset: string;
  volatility: string;
  edge: string;
  minMinutes: string;
  maxMinutes: string;
  maxSize: string;
  maxPayout: string;
  priceAgeMs: string;
  modelAgeSeconds: string;
  validitySeconds: string;
  moveBps: string;
}

const MIN_HORIZON_MS = 900_000;
const MAX_HORIZON_MS = 2_592_000_000;

const TEMPLATE_KINDS: Readonly<Record<PolicyTemplate, readonly string[]>> = {
  digital: ["digital"],
  spread: ["call_spread", "put_spread"],
};

function isTemplate(value: string): value is PolicyTemplate {
  return value === "digital" || value === "spread";
}

/** Reviewed, enabled and not archived: the subscriptions whose payouts the defaults look at. */
function enabledReviewed(subscriptions: readonly SubscriptionView[]): SubscriptionView[] {
  return subscriptions.filter((entry) => !entry.archived && entry.desiredEnabled && entry.reviewed);
}

/**
 * The subscriptions that can carry a template for `asset`: not archived, desired enabled, confirmed
 * by the exchange, reviewed, with no draft pending, and reviewed for that asset.
 */
export function coveringSubscriptions(subscriptions: readonly SubscriptionView[], asset: string): SubscriptionView[] {
  return subscriptions.filter(
    (entry) =>
      !entry.archived &&
      entry.desiredEnabled &&
      entry.remoteState === "confirmed" &&
      entry.reviewed !== null &&
      entry.draft === null &&
      entry.reviewed.filters.assets.includes(asset),
  );
}

/** The snapshot assets a template may price: those whose context asset the saved limits allow. */
export function allowedPricingAssets(snapshot: MakeSnapshot): MakeAsset[] {
  const allowed = snapshot.settings.limits.allowedAssets;
  return snapshot.assets.filter((entry) => allowed.includes(entry.context.asset));
}

/** The form's starting values, for `asset` when one is chosen. */
export function templateDefaults(snapshot: MakeSnapshot, asset = "", template: string = "digital"): SimplePolicyForm {
  const limits = snapshot.settings.limits;
  const covering = enabledReviewed(snapshot.subscriptions).filter(
    (entry) => !asset || entry.reviewed!.filters.assets.includes(asset),
  );
  const texts = covering.map((entry) => entry.reviewed!.filters.maxPayoutUsd);
  const payouts = texts.map((text) => ExactDecimal.tryParse(text));
  let payout = "";
  // The expiries start from the subscription whose payout is taken, within the saved limits.
  let minExpiryMs = limits.minExpiryMs;
  let maxExpiryMs = limits.maxExpiryMs;
  if (payouts.length && payouts.every((value) => value !== undefined)) {
    // The smallest reviewed ceiling, in its exact reviewed text.
    let smallest = 0;
    payouts.forEach((value, index) => {
      if (value!.cmp(payouts[smallest]!) < 0) smallest = index;
    });
    payout = texts[smallest];
    const filters = covering[smallest].reviewed!.filters;
    minExpiryMs = Math.max(minExpiryMs, filters.minExpiryMs);
    maxExpiryMs = Math.min(maxExpiryMs, filters.maxExpiryMs);
  }
  return {
    template,
    asset,
    volatility: "",
    edge: "",
    minMinutes: String(Math.ceil(Math.max(MIN_HORIZON_MS, minExpiryMs) / 60_000)),
    maxMinutes: String(Math.floor(Math.min(MAX_HORIZON_MS, maxExpiryMs) / 60_000)),
    maxSize: limits.maxSize,
    maxPayout: payout,
    priceAgeMs: "2000",
    modelAgeSeconds: "3600",
    validitySeconds: "30",
    moveBps: "",
  };
}

interface DecimalRule {
  name: string;
  positive: boolean;
  maximum?: string;
}

function checkDecimal(text: string, rule: DecimalRule): { value?: ExactDecimal; message?: string } {
  const value = text.length <= TEMPLATE_INPUT_MAX_CHARS ? ExactDecimal.tryParse(text) : undefined;
  const fits =
    value !== undefined &&
    (rule.positive ? value.cmp(ExactDecimal.zero) > 0 : true) &&
    (rule.maximum === undefined || value.cmp(ExactDecimal.parse(rule.maximum)) <= 0);
  if (fits) return { value };
  const bound = rule.maximum === undefined ? "" : ` no greater than ${rule.maximum}`;
  return { message: `${rule.name}: enter ${rule.positive ? "a positive" : "a nonnegative"} decimal${bound}.` };
}

function checkWhole(text: string, name: string, low: number, high: number): { value?: number; message?: string } {
  if (/^\d+$/.test(text) && text.length <= TEMPLATE_INPUT_MAX_CHARS) {
    const value = Number(text);
    if (Number.isSafeInteger(value) && value >= low && value <= high) return { value };
  }
  return { message: `${name}: enter a whole number from ${low} to ${high}.` };
}

function fractionDigits(text: string): number {
  const point = text.indexOf(".");
  return point < 0 ? 0 : text.length - point - 1;
}

export interface SimplePolicyResult {
  /** Every failed check, in the order they are made; empty when the document was built. */
  messages: string[];
  /** The policy JSON, two-space indented, when there is no message. */
  json?: string;
}

/** Checks the template inputs against the saved limits and reviewed subscriptions, then builds the policy. */
export function buildSimplePolicy(form: SimplePolicyForm, snapshot: MakeSnapshot): SimplePolicyResult {
  const messages: string[] = [];
  const limits = snapshot.settings.limits;
  if (!isTemplate(form.template)) messages.push("Choose a supported pricing template.");
  const contexts = form.asset ? allowedPricingAssets(snapshot).filter((entry) => entry.context.asset === form.asset) : [];
  if (contexts.length !== 1) messages.push("Choose one currently allowed asset with an unambiguous exchange context.");

  const covering = form.asset ? coveringSubscriptions(snapshot.subscriptions, form.asset) : [];
  const kinds = (isTemplate(form.template) ? TEMPLATE_KINDS[form.template] : []).filter((kind) =>
    covering.some((entry) => entry.reviewed!.filters.blockKinds.includes(kind)),
  );
  if (kinds.length === 0) messages.push("This template needs matching coverage in a reviewed, exchange-confirmed subscription.");

  const volatility = checkDecimal(form.volatility, { name: "Annual volatility", positive: true, maximum: "10" });
  const edge = checkDecimal(form.edge, { name: "Net edge", positive: false, maximum: "0.999" });
  const size = checkDecimal(form.maxSize, { name: "Maximum size", positive: true });
  const payout = checkDecimal(form.maxPayout, { name: "Maximum payout", positive: true });
  for (const check of [volatility, edge, size, payout]) if (check.message) messages.push(check.message);

  if (size.value) {
    const limit = ExactDecimal.tryParse(limits.maxSize);
    if (!limit) messages.push("Reviewed Make size limit unavailable.");
    else if (size.value.cmp(limit) > 0) messages.push("Maximum size exceeds your reviewed Make limit.");
  }
  if (payout.value && fractionDigits(form.maxPayout) > 6) {
    messages.push("Maximum payout supports at most six decimal places.");
  }
  const coveringPayouts = covering.map((entry) => ExactDecimal.tryParse(entry.reviewed!.filters.maxPayoutUsd));
  if (payout.value && covering.length) {
    if (coveringPayouts.some((value) => value === undefined)) messages.push("Reviewed subscription payout unavailable.");
    else {
      const largest = coveringPayouts.reduce((high, value) => (value!.cmp(high!) > 0 ? value : high));
      if (payout.value.cmp(largest!) > 0) messages.push("Maximum payout exceeds the reviewed subscription coverage.");
    }
  }

  const minMinutes = checkWhole(form.minMinutes, "Minimum minutes", 15, 43_200);
  const maxMinutes = checkWhole(form.maxMinutes, "Maximum minutes", 15, 43_200);
  for (const check of [minMinutes, maxMinutes]) if (check.message) messages.push(check.message);
  if (minMinutes.value !== undefined && maxMinutes.value !== undefined) {
    const minMs = minMinutes.value * 60_000;
    const maxMs = maxMinutes.value * 60_000;
    if (minMinutes.value > maxMinutes.value || minMs < limits.minExpiryMs || maxMs > limits.maxExpiryMs) {
      messages.push("Coverage must stay within the reviewed expiry limits, in increasing order.");
    }
    if (payout.value) {
      const fits = (kind: string) =>
        covering.some((entry) => {
          const filters = entry.reviewed!.filters;
          const ceiling = ExactDecimal.tryParse(filters.maxPayoutUsd);
          return (
            filters.blockKinds.includes(kind) &&
            filters.minExpiryMs <= minMs &&
            filters.maxExpiryMs >= maxMs &&
            ceiling !== undefined &&
            ceiling.cmp(payout.value!) >= 0
          );
        });
      if (kinds.some((kind) => !fits(kind))) {
        messages.push("Each template block must fit one reviewed subscription’s expiry and payout coverage.");
      }
    }
  }

  const priceAge = checkWhole(form.priceAgeMs, "Maximum price age (ms)", 1, 2000);
  const modelAge = checkWhole(form.modelAgeSeconds, "Maximum model age (seconds)", 1, 86_400);
  const validity = checkWhole(form.validitySeconds, "Quote validity (seconds)", 1, 30);
  for (const check of [priceAge, modelAge, validity]) if (check.message) messages.push(check.message);
  if (form.moveBps !== "") {
    const band = checkDecimal(form.moveBps, { name: "Price move band", positive: false, maximum: "10000" });
    if (band.message) messages.push(band.message);
  }
  if (messages.length) return { messages };

  const minMs = minMinutes.value! * 60_000;
  const maxMs = maxMinutes.value! * 60_000;
  const vol = [{ horizonMs: minMs, sigma: form.volatility }];
  if (minMs !== maxMs) vol.push({ horizonMs: maxMs, sigma: form.volatility });
  const policy = {
    version: "policy/v1",
    model: "lognormal-marginals/v1",
    assets: [{ context: contexts[0].context, vol }],
    correlations: [],
    rules: kinds.map((blockKind) => ({ blockKind, netEdge: form.edge })),
    coverage: { minHorizonMs: minMs, maxHorizonMs: maxMs, maxSize: form.maxSize, maxPayoutUsd: form.maxPayout },
    priceMaxAgeMs: priceAge.value!,
    modelMaxAgeMs: modelAge.value! * 1000,
    quoteValidityMs: validity.value! * 1000,
    maxMoveBps: form.moveBps === "" ? null : form.moveBps,
  };
  return { messages: [], json: JSON.stringify(policy, null, 2) };
}

// ---- Comparing documents -----------------------------------------------------------------------

function sortedKeys(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(sortedKeys);
  if (typeof value === "object" && value !== null) {
    const record = value as Record<string, unknown>;
    return Object.fromEntries(
      Object.keys(record)
        .sort()
        .map((key) => [key, sortedKeys(record[key])]),
    );
  }
  return value;
}

function parseObject(text: string): Record<string, unknown> | undefined {
  try {
    const value = JSON.parse(text) as unknown;
    return typeof value === "object" && value !== null && !Array.isArray(value)
      ? (value as Record<string, unknown>)
      : undefined;
  } catch {
    return undefined;
  }
}

/**
 * Whether the staged draft is the document that was sent: equal after sorting keys at every level,
 * except that the coverage payouts need only be equal as exact decimals (the native side writes
 * payouts with six decimals).
 */
export function sameStagedPolicy(sent: string, staged: string): boolean {
  const left = parseObject(sent);
  const right = parseObject(staged);
  if (!left || !right) return false;
  const payout = (policy: Record<string, unknown>) => {
    const coverage = policy.coverage;
    if (typeof coverage !== "object" || coverage === null || Array.isArray(coverage)) return undefined;
    const { maxPayoutUsd, ...rest } = coverage as Record<string, unknown>;
    return { payout: typeof maxPayoutUsd === "string" ? ExactDecimal.tryParse(maxPayoutUsd) : undefined, rest };
  };
  const leftCoverage = payout(left);
  const rightCoverage = payout(right);
  if (leftCoverage && rightCoverage) {
    if (!leftCoverage.payout || !rightCoverage.payout || leftCoverage.payout.cmp(rightCoverage.payout) !== 0) {
      return false;
    }
    return (
      JSON.stringify(sortedKeys({ ...left, coverage: leftCoverage.rest })) ===
      JSON.stringify(sortedKeys({ ...right, coverage: rightCoverage.rest }))
    );
  }
  return JSON.stringify(sortedKeys(left)) === JSON.stringify(sortedKeys(right));
}

/** The parameter paths a recalibration envelope may name for this policy. */
export function policyParameterPaths(json: string): string[] {
  const policy = parseObject(json);
  if (!policy) return [];
  const paths: string[] = [];
  const list = (value: unknown) => (Array.isArray(value) ? (value as unknown[]) : []);
  const record = (value: unknown) =>
    typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  for (const asset of list(policy.assets)) {
    const name = record(record(asset).context).asset;
    for (const point of list(record(asset).vol)) paths.push(`vol/${String(name)}/${String(record(point).horizonMs)}`);
  }
  for (const pair of list(policy.correlations)) {
    paths.push(`rho/${String(record(pair).left)}/${String(record(pair).right)}`);
  }
  for (const rule of list(policy.rules)) paths.push(`edge/${String(record(rule).blockKind)}`);
  return paths;
}
