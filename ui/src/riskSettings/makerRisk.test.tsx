import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import type { AgentSnapshot, WorkflowSnapshot } from "../model/snapshots";
import { testRoot } from "../test/dom";
import { ACCOUNT, TRADABLE } from "../test/riskFixtures";
import { MakerRiskSettings, RECHECKED, RECOMMEND_FAILED, SAVED, SAVE_FAILED } from "./MakerRiskSettings";
import {
  ACTIVITY_ASSET,
  BAD_CONSTRAINTS,
  BAD_DAILY_LOSS,
  BAD_FILL_COUNTS,
  BAD_TOTAL,
  CONSTRAINTS_NEED_MONITORING,
  DAILY_LOSS_TOO_LARGE,
  NEED_TOTAL,
  UNAVAILABLE,
  activityUsd,
  checkPolicy,
  greekText,
  newAssetLimits,
  policySummary,
  withActivity,
  withConstraint,
  withoutAsset,
  type RiskPolicy,
} from "./makerRiskPolicy";

function btcPolicy(change: (policy: RiskPolicy) => void = () => {}): RiskPolicy {
  const policy: RiskPolicy = {
    schemaVersion: 3,
    enabled: true,
    totalVega01Usd: 200,
    assets: {
      BTCUSDT: {
        deltaUsd: 2_500,
        vega01Usd: 100,
        maxSizes: [5, 5, 4, 4, 3, 3],
        filledPerHour: [50, 50, 40, 40, 30, 30],
        floorVol: null,
      },
    },
  };
  change(policy);
  return policy;
}

const floors = (...curve: number[]) => btcPolicy((p) => (p.assets.BTCUSDT.floorVol = [...curve, 0.9, 0.9, 0.9, 0.9].slice(0, 6)));

describe("the app monitor policy check", () => {
  it.each([
    ["a valid policy", btcPolicy(), null],
    ["no policy", null, UNAVAILABLE],
    ["a zero total", btcPolicy((p) => (p.totalVega01Usd = 0)), BAD_TOTAL],
    ["a total past 2^53 − 1", btcPolicy((p) => (p.totalVega01Usd = 2 ** 53)), BAD_TOTAL],
    ["monitoring without a total limit", btcPolicy((p) => (p.totalVega01Usd = null)), NEED_TOTAL],
    ["monitoring without assets", btcPolicy((p) => (p.assets = {})), NEED_TOTAL],
    ["no total while monitoring is off", btcPolicy((p) => ((p.enabled = false), (p.totalVega01Usd = null))), null],
    ["activity for an unconfigured asset", withActivity(btcPolicy(), "ETHUSDT", {}), ACTIVITY_ASSET],
    ["a daily loss of 9007199254.740991", withActivity(btcPolicy(), null, { dailyLossLimitUsd: "9007199254.740991" }), null],
    ["a daily loss of 9007199254.740992", withActivity(btcPolicy(), null, { dailyLossLimitUsd: "9007199254.740992" }), DAILY_LOSS_TOO_LARGE],
    ["a daily loss with seven decimals", withActivity(btcPolicy(), "BTCUSDT", { dailyLossLimitUsd: "1.0000001" }), BAD_DAILY_LOSS],
    ["a daily loss longer than 24 characters", withActivity(btcPolicy(), null, { dailyLossLimitUsd: "0".repeat(25) }), BAD_DAILY_LOSS],
    ["a fractional fill count", withActivity(btcPolicy(), null, { fillCountLimits: [1.5, null, null, null] }), BAD_FILL_COUNTS],
    ["three fill counts", withActivity(btcPolicy(), null, { fillCountLimits: [1, 2, 3] }), BAD_FILL_COUNTS],
    [
      "quote constraints without monitoring",
      btcPolicy((p) => ((p.enabled = false), (p.quoteProfile = { enabled: true, assets: {} }))),
      CONSTRAINTS_NEED_MONITORING,
    ],
    ["an edge of 1", withConstraint(btcPolicy(), "BTCUSDT", { minEdge: 1 }), BAD_CONSTRAINTS],
    ["a taper start of 51", withConstraint(btcPolicy(), "BTCUSDT", { sizeTaperStartPct: 51 }), BAD_CONSTRAINTS],
    ["a zero delta cap", btcPolicy((p) => (p.assets.BTCUSDT.deltaUsd = 0)), "BTCUSDT: delta and volatility sensitivity limits must be positive."],
    ["an empty size", btcPolicy((p) => (p.assets.BTCUSDT.maxSizes[2] = null)), "BTCUSDT: quantities must be nonnegative whole contracts."],
    ["floors 0.5 then 0.2", floors(0.5, 0.2), "BTCUSDT: use six positive floor volatilities up to 10 with nondecreasing total variance."],
    ["floors 0.5 then 0.3", floors(0.5, 0.3), null],
    ["a floor above 10", floors(11), "BTCUSDT: use six positive floor volatilities up to 10 with nondecreasing total variance."],
  ])("%s", (_, policy, message) => {
    expect(checkPolicy(policy)).toBe(message);
  });

  it("removing an asset drops its quote constraint and activity limits, so the review shows none", () => {
    let policy = btcPolicy((p) => (p.assets.ETHUSDT = { ...newAssetLimits(), deltaUsd: 1, vega01Usd: 1, maxSizes: [2, 2, 2, 2, 2, 1] }));
    policy = withConstraint(withActivity(policy, "BTCUSDT", { dailyLossLimitUsd: "25" }), "BTCUSDT", { minEdge: 0.01 });
    policy = withActivity(policy, "ETHUSDT", { fillCountLimits: [3, null, null, 9] });
    const removed = withoutAsset(policy, "BTCUSDT");
    expect(removed.quoteProfile?.assets).toEqual({});
    expect(Object.keys(removed.activityLimits?.assets ?? {})).toEqual(["ETHUSDT"]);
    expect(policySummary(removed, TRADABLE)).toEqual([
      "Total: daily maker loss Off; max fills 1 min: Off / 5 min: Off / 1 hour: Off / 1 day: Off",
      "ETHUSDT: daily maker loss Off; max fills 1 min: 3 / 5 min: Off / 1 hour: Off / 1 day: 9",
      "ETHUSDT: per-request horizon sizes 2 / 2 / 2 / 2 / 2 / 1; shared size cap 1.",
    ]);
  });

  it.each([
    ["0.000001", true, "$0.01"],
    ["0.000001", false, "$0.00"],
    ["1234.999999", false, "$1234.99"],
    ["1234.990001", true, "$1235.00"],
    ["-1", true, "Unavailable"],
    [null, false, "Unavailable"],
  ])("activity money %s (up %s) reads %s", (text, up, shown) => {
    expect(activityUsd(text, up)).toBe(shown);
  });

  it.each([
    [null, "Unavailable"],
    [0, "0"],
    [0.0000004, "4.00e-7"],
    [-0.0000004, "-4.00e-7"],
    [12345.1234567, "12,345.123457"],
  ])("greek %s reads %s", (value, shown) => {
    expect(greekText(value)).toBe(shown);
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

describe("MakerRiskSettings", () => {
  function workflow(revision: number, policy: RiskPolicy = btcPolicy()): WorkflowSnapshot {
    return { revision, error: null, makerRisk: policy as never, riskMonitorAvailable: true };
  }

  function mount(bridge: Parameters<typeof MakerRiskSettings>[0]["bridge"], flow: WorkflowSnapshot = workflow(7)) {
    const onAgentSnapshot = vi.fn();
    const render = (next: WorkflowSnapshot) =>
      dom.render(
        <MakerRiskSettings
          workflow={next}
          monitor={null}
          accountId={ACCOUNT}
          signedIn
          busy={false}
          listed={TRADABLE}
          bridge={bridge}
          onAgentSnapshot={onAgentSnapshot}
        />,
      );
    render(flow);
    return { onAgentSnapshot, render };
  }

  it("saves the reviewed policy with the revision it was reviewed at and hands the answer to the shell", async () => {
    const answer: AgentSnapshot = { workflow: workflow(8) };
    const saveMakerRisk = vi.fn(async () => answer);
    const { onAgentSnapshot, render } = mount({ saveMakerRisk });
    expect(button("Review maker risk limits")?.disabled).toBe(true);
    type("Total daily maker loss limit USD", "12.5");
    type("BTCUSDT maker fills per 1 hour", "40");
    act(() => button("Review maker risk limits")!.click());
    const review = dom.host.querySelector("[aria-label='Review maker risk limits']")!;
    expect(review.textContent).toContain("Monitoring after save: On. Total net volatility sensitivity (absolute): 200 USD per vol point.");
    expect(review.textContent).toContain("Total: daily maker loss $12.5; max fills");
    expect(review.textContent).toContain("BTCUSDT: per-request horizon sizes 5 / 5 / 4 / 4 / 3 / 3; shared size cap 3.");

    // A newer workflow arrives between review and save: the save still carries the reviewed revision.
    render(workflow(9));
    act(() => button("Save reviewed maker risk limits")!.click());
    await settle();
    const [policy, revision, account] = saveMakerRisk.mock.calls[0] as unknown as [RiskPolicy, number, string];
    expect([revision, account]).toEqual([7, ACCOUNT]);
    expect(policy.schemaVersion).toBe(3);
    expect(policy.activityLimits).toEqual({
      total: { dailyLossLimitUsd: "12.5", fillCountLimits: [null, null, null, null] },
      assets: { BTCUSDT: { dailyLossLimitUsd: null, fillCountLimits: [null, null, 40, null] } },
    });
    expect(onAgentSnapshot).toHaveBeenCalledWith(answer);
    expect(dom.host.querySelector("[role=status]")?.textContent).toBe(SAVED);
  });

  it("a refused save drops the review and keeps the saved settings", async () => {
    const saveMakerRisk = vi.fn(async () => Promise.reject("Settings changed. Review again."));
    const { onAgentSnapshot } = mount({ saveMakerRisk });
    type("BTCUSDT 1m max size", "6");
    act(() => button("Review maker risk limits")!.click());
    act(() => button("Save reviewed maker risk limits")!.click());
    await settle();
    expect(onAgentSnapshot).not.toHaveBeenCalled();
    expect(dom.host.querySelector("[aria-label='Review maker risk limits']")).toBeNull();
    expect(dom.host.querySelector("[role=status]")?.textContent).toBe(SAVE_FAILED);
  });

  it("refuses to review monitoring without a total limit", () => {
    mount({}, workflow(7, btcPolicy((p) => ((p.enabled = false), (p.totalVega01Usd = null)))));
    act(() => dom.host.querySelector<HTMLInputElement>("input[type=checkbox]")!.click());
    act(() => button("Review maker risk limits")!.click());
    expect(dom.host.querySelector("[role=status]")?.textContent).toBe(NEED_TOTAL);
  });

  it("recommended limits replace the draft; a failed read says the saved limits are unchanged", async () => {
    const recommended = btcPolicy((p) => ((p.enabled = false), (p.presetBasis = { equityUsd: "10000", asOfMs: Date.UTC(2026, 0, 2, 3, 4) })));
    const recommendMakerRisk = vi.fn(async () => recommended);
    mount({ recommendMakerRisk });
    act(() => button("Recommended limits")!.click());
    await settle();
    expect(dom.host.textContent).toContain("Based on equity $10,000.00 at 2026-01-02 03:04 UTC.");
    expect(button("Review maker risk limits")?.disabled).toBe(false);
    recommendMakerRisk.mockRejectedValueOnce("no equity");
    act(() => button("Recommended limits")!.click());
    await settle();
    expect(dom.host.querySelector("[role=status]")?.textContent).toBe(RECOMMEND_FAILED);
  });

  it("rechecks pauses with the account and the workflow revision", async () => {
    const resumeMakerRisk = vi.fn(async () => null);
    mount({ resumeMakerRisk });
    act(() => button("Recheck data")!.click());
    await settle();
    expect(resumeMakerRisk).toHaveBeenCalledWith(ACCOUNT, 7);
    expect(dom.host.querySelector("[role=status]")?.textContent).toBe(RECHECKED);
  });

  it("a workflow error blocks editing entirely", () => {
    mount({}, { ...workflow(7), error: "Saved workflow is unreadable." });
    expect(dom.host.textContent).toContain("Saved settings could not be read. Monitoring cannot be enabled.");
    expect(dom.host.querySelector("input")).toBeNull();
  });
});
