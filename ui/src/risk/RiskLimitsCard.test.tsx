import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { testRoot } from "../test/dom";
import { ACCOUNT, LOSS_NOT_OFFERED, liveInputs } from "../test/riskFixtures";
import { RiskLimitsCard, SheetsLimitMeter, exchangeSummary, meterDetail, meterTitle, sizeCapLines } from "./RiskLimitsCard";
import { cardCount, cardUsd, sizeCapText, windowName } from "./riskFormat";
import { buildRiskModel, type LimitRow } from "./riskModel";

const dom = testRoot();

function usdRow(fields: Partial<LimitRow>): LimitRow {
  return { id: "r", asset: null, label: "Daily loss", unit: "USD", state: "current", ...fields };
}

describe("the card's number forms", () => {
  it.each([
    ["0.000001", true, "$0.01"],
    ["1.009999", false, "$1.00"],
    ["1.009999", true, "$1.01"],
    ["1234.5", false, "$1,234.50"],
    ["12", true, "$12.00"],
    ["0", true, "$0.00"],
    ["1.0000001", true, "Unavailable"],
    ["12.5e3", false, "Unavailable"],
  ])("%s (up %s) reads %s", (text, up, shown) => {
    expect(cardUsd(text, up)).toBe(shown);
  });

  it.each([
    [() => cardCount("1234567"), "1,234,567"],
    [() => sizeCapText(undefined), "Waiting for limits"],
    [() => sizeCapText(9_007_199_254_740_991), "No extra cap"],
    [() => sizeCapText(1000), "1,000 contracts"],
    [() => windowName(900), "15m"],
    [() => windowName(120), "120s"],
  ])("%#: %s", (shown, text) => {
    expect(shown()).toBe(text);
  });
});

describe("SheetsLimitMeter", () => {
  it("a used amount of $0.000001 reads $0.01 and a limit of 1.009999 reads $1.00", () => {
    dom.render(<SheetsLimitMeter row={usdRow({ used: "0.000001", limit: "1.009999", fraction: 0.000001 })} />);
    expect(dom.host.querySelector(".sheets-limit-heading")!.textContent).toBe("Daily loss$0.01 / $1.00");
  });

  it("10 used against a limit of 0 is marked reached with a full bar", () => {
    const inputs = structuredClone(liveInputs());
    inputs.snapshot!.market.makerRisk!.totalActivity!.dailyLoss = { usedUsd: "10", limitUsd: "0", remainingUsd: "0" };
    const row = buildRiskModel(inputs).monitor.rows[0];
    dom.render(<SheetsLimitMeter row={row} />);
    const meter = dom.host.querySelector(".sheets-limit")!;
    expect(meter.getAttribute("data-reached")).toBe("true");
    expect(meter.querySelector(".sheets-limit-reached")).not.toBeNull();
    expect(meter.querySelector<HTMLElement>("[role=meter] > span")!.style.width).toBe("100%");
    expect(meter.querySelector("[role=meter]")!.getAttribute("aria-valuetext")).toBe("100% · $10.00 of $0.00");
  });

  it("a meter without usage has no bar and says why", () => {
    dom.render(<SheetsLimitMeter row={usdRow({ limit: "5", state: "unknown" })} />);
    expect(dom.host.querySelector("[role=meter]")).toBeNull();
    expect(dom.host.querySelector(".sheets-limit-heading")!.textContent).toBe("Daily lossWaiting for data / $5.00");
    expect(dom.host.querySelector(".sheets-limit-detail")!.textContent).toBe("Waiting for current usage");
  });

  it.each([
    [usdRow({ asset: "BTCUSDT" }), "BTC · Daily loss"],
    [usdRow({ unit: "trades", label: "Trades / 5 min", windowS: 300, asset: "ETHUSDT" }), "ETH · Trades · 5m"],
    [
      usdRow({ asset: "BTCUSDT", scope: { asset: "BTCUSDT", lane: "lane_b", entryHorizon: "custom_gt_1d", side: "maker_buy" } }),
      "BTC · Custom · >1d · Buy · Daily loss",
    ],
    [
      usdRow({ asset: "BTCUSDT", scope: { asset: "BTCUSDT", lane: "lane_a", entryHorizon: 3_600, side: "below" } }),
      "BTC · Sheets · 1h · Down · Daily loss",
    ],
  ])("%# is titled %s", (row, title) => {
    expect(meterTitle(row)).toBe(title);
  });

  it.each([
    [usdRow({ remaining: "4.999", state: "stale" }), "$4.99 remaining · Last reported usage"],
    [usdRow({ state: "off" }), "App monitor off"],
    [usdRow({ unit: "contracts", remaining: "1500" }), "1,500 remaining"],
  ])("%# details %s", (row, detail) => {
    expect(meterDetail(row)).toBe(detail);
  });
});

describe("size caps", () => {
  const horizons = (sizes: [number, number][]) => ({
    asset: "BTCUSDT",
    horizons: sizes.map(([above, below], i) => ({ horizonS: [60, 300, 900, 3_600, 14_400, 86_400][i], above, below })),
  });

  it.each([
    [horizons(Array(6).fill([10, 10])), ["10 contracts"]],
    [horizons(Array(6).fill([10, 0])), ["Up 10 contracts · Down 0 contracts"]],
    [horizons([[1, 1], [2, 2], [3, 3], [4, 4], [5, 5], [6, 6]]), ["1m 1 contracts", "5m 2 contracts", "15m 3 contracts", "1h 4 contracts", "4h 5 contracts", "1d 6 contracts"]],
  ])("%# reads %s", (cap, lines) => {
    expect(sizeCapLines(cap)).toEqual(lines);
  });
});

describe("the Risk and limits card", () => {
  function notOffered() {
    const inputs = structuredClone(liveInputs());
    inputs.snapshot!.market.exchangeMakerRiskCapability = null;
    inputs.exchangeRisk = undefined;
    inputs.loss = { accountId: ACCOUNT, view: { ...LOSS_NOT_OFFERED }, error: null };
    return buildRiskModel(inputs);
  }

  const occurrences = (text: string) => dom.host.textContent!.split(text).length - 1;

  it("with neither exchange capability, says once that exchange limits are not active yet, and is Live", () => {
    const model = notOffered();
    expect(exchangeSummary(model.exchange)).toBe("Exchange limits: not active yet");
    dom.render(<RiskLimitsCard model={model} onOpenSettings={() => {}} />);
    expect(dom.host.querySelector(".risk-status strong")!.textContent).toBe("Live");
    expect(dom.host.querySelector(".risk-status span")!.textContent).toBe("Quoting within your limits");
    expect(occurrences("Exchange limits: not active yet")).toBe(1);

    act(() => dom.host.querySelector<HTMLButtonElement>(".risk-card-header button")!.click());
    expect(dom.host.querySelector(".risk-card-header button")!.textContent).toBe("Collapse limits");
    expect(occurrences("Exchange limits: not active yet")).toBe(1);
    expect(dom.host.textContent).toContain("Live usage appears here when the exchange advertises limits.");
  });

  it("collapsed, it sums up the assets, the exchange and the most used limit", () => {
    const inputs = structuredClone(liveInputs());
    inputs.snapshot!.market.makerRisk!.assets!.BTCUSDT.activity!.fillCounts = [{ windowS: 300, used: 15, limit: 20, remaining: 5 }];
    dom.render(<RiskLimitsCard model={buildRiskModel(inputs)} onOpenSettings={() => {}} />);
    const summary = dom.host.querySelector(".risk-summary")!;
    expect([...summary.children].map((child) => child.firstChild?.textContent)).toEqual([
      "2 of 3 assets allowed",
      "Exchange limits: on · Exchange activity limits: on",
      "Most-used limit · App",
    ]);
    // BTC's 5-minute trade count, 15 of 20, is used more than any other limit.
    expect(summary.querySelector(".sheets-limit-heading")!.textContent).toBe("BTC · Trades · 5m15 / 20");
  });

  it("one comingSoon part is named by what is not active yet", () => {
    const inputs = structuredClone(liveInputs());
    inputs.loss = { accountId: ACCOUNT, view: { ...LOSS_NOT_OFFERED }, error: null };
    expect(exchangeSummary(buildRiskModel(inputs).exchange)).toBe("Exchange limits: on · Loss and trade limits: not active yet");
  });

  it("its links open the settings of the limit they name", () => {
    const open = vi.fn();
    dom.render(<RiskLimitsCard model={buildRiskModel(liveInputs())} onOpenSettings={open} />);
    const footer = [...dom.host.querySelectorAll<HTMLButtonElement>(".risk-card-footer button")];
    act(() => footer.forEach((button) => button.click()));
    expect(open.mock.calls).toEqual([["Markets"], ["Maker risk"]]);
  });
});
