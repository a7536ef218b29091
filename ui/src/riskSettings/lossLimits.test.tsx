import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import type { LossCapability, MakerLossAction, MakerLossView } from "../model/limits";
import { LossLimitsController } from "../risk/LossLimitsController";
import { testRoot } from "../test/dom";
import { ACCOUNT, TRADABLE, liveLossView } from "../test/riskFixtures";
import { LossSettings } from "./LossSettings";
import {
  BAD_DECIMALS,
  DUPLICATE_CONTROL,
  NEED_ASSET,
  OUT_OF_RANGE,
  addControl,
  amountText,
  entryHorizons,
  metricOf,
  offeredMetrics,
  parseLimit,
  scopeLabel,
  type ControlChoice,
} from "./lossLimits";

const CAPABILITY: LossCapability = {
  available: true,
  read_allowed: true,
  write_allowed: true,
  supported_controls: ["L1", "L3", "T1", "T3", "B1x"],
  supported_scope_shapes: ["account", "asset", "lane_a_bucket_side"],
  breaker_model_versions: ["rv1h-rms-v1"],
  rolling_window_choices_s: [3_600, 86_400],
  spot_window_choices_s: [],
  horizon_ceiling_s: [60, 300, 900, 3_600, 14_400, 86_400],
  custom_long_horizon: "custom_gt_1d",
};

describe("loss limit fields", () => {
  it.each([
    ["12.5", true, { limit: 12_500_000 }],
    ["0.000001", true, { limit: 1 }],
    ["12.", true, { limit: 12_000_000 }],
    ["", true, { limit: null }],
    ["0", false, { limit: 0 }],
    ["1.1234567", true, { error: BAD_DECIMALS }],
    ["-1", true, { error: BAD_DECIMALS }],
    ["1e3", false, { error: BAD_DECIMALS }],
    ["9007199254.740991", true, { limit: 9_007_199_254_740_991 }],
    ["9007199254.740992", true, { error: OUT_OF_RANGE }],
    ["3.5", false, { error: OUT_OF_RANGE }],
    ["3.0", false, { limit: 3 }],
  ])("%s (USD %s) → %j", (text, usd, expected) => {
    expect(parseLimit(text, usd)).toEqual(expected);
  });

  it("offers only what the exchange supports, with its models and windows", () => {
    expect(offeredMetrics(CAPABILITY).map((metric) => metric.metric)).toEqual([
      "daily_loss",
      "open_exposure",
      "fill_count",
      "cooldown",
      "rv1h",
    ]);
  });

  it.each([
    [12_500_000, "daily_loss", null, "$12.50"],
    [9_007_199_254_740_991, "daily_loss", "micro_usd", "$9,007,199,254.740991"],
    [null, "daily_loss", null, "Unavailable"],
    [1_234, "fill_count", "fills", "1,234 fills"],
  ])("amount %s of %s reads %s", (value, metric, unit, text) => {
    expect(amountText(value, metric, unit)).toBe(text);
  });

  it("offers the custom long bucket only on lane B", () => {
    expect(entryHorizons("lane_a_bucket_side", CAPABILITY)).toEqual([60, 300, 900, 3_600, 14_400, 86_400]);
    expect(entryHorizons("lane_b_bucket", CAPABILITY).at(-1)).toBe("custom_gt_1d");
  });

  it.each([
    [{ kind: "account" }, "Whole account"],
    [{ kind: "asset", asset: "BTCUSDT" }, "BTCUSDT"],
    [{ kind: "bucket", asset: "ETHUSDT", lane: "lane_b", entry_horizon: "custom_gt_1d", side: "maker_buy" }, "ETHUSDT · lane b · >1d · maker_buy"],
    [{ kind: "bucket", asset: "ETHUSDT", lane: "lane_a", entry_horizon: 300, side: null }, "ETHUSDT · lane a · 300s"],
  ] as const)("scope %j reads %s", (scope, label) => {
    expect(scopeLabel(scope)).toBe(label);
  });
});

describe("adding a loss control", () => {
  const choice = (metric: string, shape: ControlChoice["shape"], asset = ""): ControlChoice => ({
    metric: metricOf(metric)!,
    shape,
    asset,
    entryHorizon: 300,
    side: "below",
    window: undefined,
  });

  it("refuses \"Daily loss\" twice for the account, and allows it once per asset", () => {
    const first = addControl(null, choice("daily_loss", "account"), CAPABILITY);
    if (!("policy" in first)) throw new Error(first.error);
    expect(first.policy.controls).toEqual([
      { control: "L1", metric: "daily_loss", scope: { kind: "account" }, limit: null, breach_action: "latch" },
    ]);
    expect(addControl(first.policy, choice("daily_loss", "account"), CAPABILITY)).toEqual({ error: DUPLICATE_CONTROL });
    const btc = addControl(first.policy, choice("daily_loss", "asset", "BTCUSDT"), CAPABILITY);
    if (!("policy" in btc)) throw new Error(btc.error);
    const eth = addControl(btc.policy, choice("daily_loss", "asset", "ETHUSDT"), CAPABILITY);
    expect("policy" in eth && eth.policy.controls.map((c) => c.scope)).toEqual([
      { kind: "account" },
      { kind: "asset", asset: "BTCUSDT" },
      { kind: "asset", asset: "ETHUSDT" },
    ]);
    expect(addControl(btc.policy, choice("daily_loss", "asset"), CAPABILITY)).toEqual({ error: NEED_ASSET });
  });

  it("fills in the window, model, side and breach action each metric needs", () => {
    const windowed = addControl(null, choice("fill_count", "account"), CAPABILITY);
    const cooldown = addControl(null, choice("cooldown", "lane_a_bucket_side", "BTCUSDT"), CAPABILITY);
    const breaker = addControl(null, choice("rv1h", "asset", "BTCUSDT"), CAPABILITY);
    expect("policy" in windowed && windowed.policy.controls[0]).toMatchObject({ window_s: 3_600, breach_action: "refuse" });
    expect("policy" in cooldown && cooldown.policy.controls[0].scope).toEqual({
      kind: "bucket",
      asset: "BTCUSDT",
      lane: "lane_a",
      entry_horizon: 300,
      side: "below",
    });
    expect("policy" in breaker && breaker.policy.controls[0]).toMatchObject({
      window_s: 3_600,
      model_version: "rv1h-rms-v1",
      resume_mode: "device",
      breach_action: "latch",
    });
  });
});

const dom = testRoot();
const settle = () => act(async () => {});
const button = (start: string) =>
  [...dom.host.querySelectorAll<HTMLButtonElement>("button")].find((candidate) => candidate.textContent?.startsWith(start));

function type(label: string, value: string) {
  const input = dom.host.querySelector<HTMLInputElement>(`[aria-label='${label}']`)!;
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("LossSettings", () => {
  async function mount(answer: (action: MakerLossAction) => MakerLossView | Promise<MakerLossView>) {
    const action = vi.fn(async (sent: MakerLossAction) => ({ ...(await answer(sent)), capability: { ...CAPABILITY } }));
    const controller = new LossLimitsController(ACCOUNT, { action }, () => false);
    const render = () =>
      dom.render(<LossSettings controller={controller} state={controller.getState()} listed={TRADABLE} disabled={false} />);
    controller.subscribe(render);
    render();
    await act(() => controller.run({ type: "refresh" }));
    return { action, controller };
  }

  function reviewOf(sent: MakerLossAction): MakerLossView {
    const view = liveLossView();
    if (sent.type === "review_policy") {
      view.review = {
        token: "t0k3n",
        operation: "settings",
        request: { update_id: "u1", expected_policy_version: sent.expected_policy_version, policy: sent.policy as never },
      };
    }
    return view;
  }

  it("sends a USD limit of 12.5 as 12500000, confirms the review's token and drops the draft", async () => {
    const { action } = await mount(reviewOf);
    expect(dom.host.textContent).toContain("Used $1.00 / $50.00");
    type("Daily loss Whole account limit", "12.5");
    act(() => button("Review exchange budgets")!.click());
    await settle();
    expect(action.mock.calls.at(-1)![0]).toEqual({
      type: "review_policy",
      expected_policy_version: 2,
      policy: {
        schema_version: "maker-loss-v1",
        scope: "maker_activity_both_lanes",
        controls: [{ control: "L1", metric: "daily_loss", scope: { kind: "account" }, limit: 12_500_000, breach_action: "latch" }],
      },
    });
    const review = dom.host.querySelector("[aria-label='Review exchange operation']")!;
    expect(review.textContent).toContain("Policy version: 2");
    expect(review.textContent).toContain("After save: On");
    expect(review.textContent).toContain("Daily loss · Whole account · $12.50 · Latch maker activity");
    expect(review.querySelector("pre")?.textContent).toContain('"limit": 12500000');
    act(() => button("Confirm settings with device key")!.click());
    await settle();
    expect(action.mock.calls.at(-1)![0]).toEqual({ type: "confirm", token: "t0k3n" });
    expect(dom.host.querySelector<HTMLInputElement>("[aria-label='Daily loss Whole account limit']")!.value).toBe("50");
  });

  it("refuses seven decimals without sending, and an edit under an open review cancels it first", async () => {
    const { action } = await mount(reviewOf);
    type("Daily loss Whole account limit", "1.1234567");
    act(() => button("Review exchange budgets")!.click());
    await settle();
    expect(dom.host.querySelector("[role=status]")?.textContent).toBe(BAD_DECIMALS);
    expect(action).toHaveBeenCalledTimes(1);

    type("Daily loss Whole account limit", "2");
    act(() => button("Review exchange budgets")!.click());
    await settle();
    type("Daily loss Whole account limit", "3");
    await settle();
    expect(action.mock.calls.map(([sent]) => sent.type)).toEqual(["refresh", "review_policy", "cancel"]);
  });

  it("keeps the keys typed while the cancel of the open review that the first key sent is in flight", async () => {
    let cancelled: () => void = () => {};
    const { action } = await mount((sent) =>
      sent.type === "cancel" ? new Promise((resolve) => (cancelled = () => resolve(liveLossView()))) : reviewOf(sent),
    );
    type("Daily loss Whole account limit", "2");
    act(() => button("Review exchange budgets")!.click());
    await settle();
    type("Daily loss Whole account limit", "3");
    type("Daily loss Whole account limit", "35");
    await settle();
    expect(dom.host.querySelector<HTMLInputElement>("[aria-label='Daily loss Whole account limit']")!.value).toBe("35");
    cancelled();
    await settle();
    expect(dom.host.querySelector("[aria-label='Review exchange operation']")).toBeNull();
    expect(dom.host.querySelector<HTMLInputElement>("[aria-label='Daily loss Whole account limit']")!.value).toBe("35");
    expect(action.mock.calls.map(([sent]) => sent.type)).toEqual(["refresh", "review_policy", "cancel"]);
  });

  it("without a current view shows it as not available and locks editing", async () => {
    await mount(() => ({ ...liveLossView(), current: false }));
    expect(dom.host.textContent).toContain("Not available yet");
    expect(button("Review exchange budgets")?.disabled).toBe(true);
  });
});
