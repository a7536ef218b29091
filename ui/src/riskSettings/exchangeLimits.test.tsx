import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ExchangeRiskBridge } from "../bridge/risk";
import type { ExchangeRiskView } from "../model/limits";
import { ExchangeRiskController } from "../risk/ExchangeRiskController";
import { testRoot } from "../test/dom";
import { ACCOUNT, TRADABLE, liveExchangeRisk, liveSnapshot } from "../test/riskFixtures";
import { ExchangeRiskSettings } from "./ExchangeRiskSettings";
import {
  BAD_NUMBERS,
  NEED_ASSET,
  emptyDraft,
  exchangeRiskNotice,
  policyFromDraft,
  saveMessage,
  withAsset,
  withBucketField,
  type ExchangeDraft,
} from "./exchangeLimits";

const btc = (change: (draft: ExchangeDraft) => ExchangeDraft = (d) => d) => change(withAsset(emptyDraft(), "BTCUSDT"));

describe("the exchange limits draft", () => {
  it.each([
    ["an empty Above size is 0 and an empty gross quota is null", btc((d) => withBucketField(d, "BTCUSDT", "60", "above", "")), { above: 0, below: 0, gross_fill_limit: null }],
    ["the largest side size passes", btc((d) => withBucketField(d, "BTCUSDT", "60", "below", "4294967295")), { above: 0, below: 4_294_967_295, gross_fill_limit: null }],
    ["a quota of 2^53 − 1 passes", btc((d) => withBucketField(d, "BTCUSDT", "60", "gross", "9007199254740991")), { above: 0, below: 0, gross_fill_limit: 9_007_199_254_740_991 }],
    ["a quota of zero stays zero", btc((d) => withBucketField(d, "BTCUSDT", "60", "gross", "0")), { above: 0, below: 0, gross_fill_limit: 0 }],
  ])("%s", (_, draft, first) => {
    const checked = policyFromDraft(draft);
    expect("policy" in checked && checked.policy?.assets.BTCUSDT["60"]).toEqual(first);
    expect("policy" in checked && Object.keys(checked.policy?.assets.BTCUSDT ?? {})).toHaveLength(6);
  });

  it.each([
    ["no asset", emptyDraft(), NEED_ASSET],
    ["a side past 4,294,967,295", btc((d) => withBucketField(d, "BTCUSDT", "300", "above", "4294967296")), BAD_NUMBERS],
    ["a fraction", btc((d) => withBucketField(d, "BTCUSDT", "300", "above", "1.5")), BAD_NUMBERS],
    ["a negative quota", btc((d) => withBucketField(d, "BTCUSDT", "300", "gross", "-1")), BAD_NUMBERS],
    ["a quota past 2^53 − 1", btc((d) => ({ ...d, accountQuota: "9007199254740992" })), BAD_NUMBERS],
    ["a missing horizon", btc((d) => ({ ...d, assets: { BTCUSDT: { "60": d.assets.BTCUSDT["60"] } } })), BAD_NUMBERS],
  ])("refuses %s", (_, draft, message) => {
    expect(policyFromDraft(draft)).toEqual({ error: message });
  });

  it("sends no policy when the user opts out", () => {
    expect(policyFromDraft(null)).toEqual({ policy: null });
  });

  it.each([
    ["saved", "Exchange settings saved. STOP is unchanged."],
    ["conflict", "Exchange settings changed. Review the latest version before saving again."],
    ["observedUnknown", "Write outcome unconfirmed. Current exchange values were read back; review again for any change."],
    ["unknown", "Write outcome unconfirmed. Refresh current exchange values before reviewing again."],
    ["refused", "Exchange did not confirm the change. Read the current values before reviewing again."],
  ])("a %s write reads its sentence", (lastWrite, text) => {
    expect(saveMessage(lastWrite)).toBe(text);
  });
});

function viewWith(change: (view: ExchangeRiskView) => void): ExchangeRiskView {
  const view = liveExchangeRisk();
  change(view);
  return view;
}

describe("the exchange limits notice", () => {
  it.each([
    ["nothing read yet", undefined, null],
    ["a failed first read", viewWith((v) => ((v.settings = null), (v.readState = "readFailed"))), "Could not load exchange limits; retrying."],
    ["a live view", liveExchangeRisk(), null],
    [
      "blocked by the exchange's own outage",
      viewWith((v) => Object.assign(v.settings!.utilization!, { enforcement: "blocked", reason: { rule: "maker_risk_unavailable" } })),
      "Exchange enforcement unavailable. New maker fills blocked.",
    ],
    [
      "blocked without fill history",
      viewWith((v) => Object.assign(v.settings!.utilization!, { enforcement: "blocked", coverage: { status: "unknown" } })),
      "Exchange fill history unavailable. New maker fills blocked.",
    ],
    ["a zero bucket quota", viewWith((v) => (v.settings!.utilization!.buckets![0].quota!.limit = 0)), "Maker fills disabled by a zero exchange quota."],
    [
      "a spent account quota, stale",
      viewWith((v) => ((v.settings!.utilization!.account!.remaining_quantity = 0), (v.stale = true))),
      "Last reported: Fill limit reached. Capacity returns as the 1h window rolls.",
    ],
    [
      "a spent quota over an unnamed window",
      viewWith((v) => ((v.settings!.utilization!.account!.remaining_quantity = 0), (v.settings!.utilization!.rolling_window_s = 120))),
      "Fill limit reached. Capacity returns as the 120 s window rolls.",
    ],
    ["a failed refresh over good values", viewWith((v) => (v.readState = "readFailed")), "Could not refresh exchange limits; retrying."],
  ])("%s", (_, view, text) => {
    expect(exchangeRiskNotice(view)).toBe(text);
  });
});

const dom = testRoot();
const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const button = (name: string) =>
  [...dom.host.querySelectorAll<HTMLButtonElement>("button")].find((candidate) => candidate.textContent === name);

function type(label: string, value: string) {
  const input = dom.host.querySelector<HTMLInputElement | HTMLSelectElement>(`[aria-label='${label}']`)!;
  const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), "value")!.set!;
  act(() => {
    setter.call(input, value);
    input.dispatchEvent(new Event(input instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  });
}

function choose(labelText: string, value: string) {
  const label = [...dom.host.querySelectorAll("label")].find((l) => l.textContent?.startsWith(labelText))!;
  const select = label.querySelector("select")!;
  act(() => {
    select.value = value;
    select.dispatchEvent(new Event("change", { bubbles: true }));
  });
}

describe("ExchangeRiskSettings", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function mount(bridge: ExchangeRiskBridge) {
    const controller = new ExchangeRiskController(bridge);
    const render = () =>
      dom.render(<ExchangeRiskSettings controller={controller} state={controller.getState()} listed={TRADABLE} />);
    controller.subscribe(render);
    return { controller, render };
  }

  it("reviews exactly what is sent, against the version it was read at, and keeps a conflicting draft", async () => {
    const notOptedIn = viewWith((v) => (v.settings!.policy = null));
    const save = vi.fn(async () => viewWith((v) => (v.lastWrite = "conflict")));
    const { controller, render } = mount({ read: vi.fn(async () => notOptedIn), save });
    controller.setSnapshot(liveSnapshot());
    await settle();
    render();
    expect(dom.host.textContent).toContain("Not opted in · v3");
    expect(button("Review exchange limits")?.disabled).toBe(true);

    act(() => dom.host.querySelector<HTMLInputElement>("input[type=checkbox]")!.click());
    choose("Add exchange asset", "BTCUSDT");
    type("BTCUSDT 1m above", "");
    type("BTCUSDT 1m below", "7");
    type("BTCUSDT 5m gross quota", "40");
    act(() => button("Review exchange limits")!.click());
    const review = dom.host.querySelector("[aria-label='Review exchange limits']")!;
    expect(review.textContent).toContain("Review exchange limits · v3");
    expect(review.textContent).toContain("Enable exchange limits · 1h window · account quota unset");

    act(() => button("Save reviewed exchange limits")!.click());
    await settle();
    const [account, version, policy] = save.mock.calls[0] as unknown as [string, number, { assets: Record<string, Record<string, unknown>> }];
    expect([account, version]).toEqual([ACCOUNT, 3]);
    expect(policy.assets.BTCUSDT["60"]).toEqual({ above: 0, below: 7, gross_fill_limit: null });
    expect(policy.assets.BTCUSDT["300"]).toEqual({ above: 0, below: 0, gross_fill_limit: 40 });
    expect(dom.host.textContent).toContain("Exchange settings changed. Review the latest version before saving again.");
    expect(dom.host.textContent).toContain("Unsaved draft · review before saving");
  });

  it("will not save a review once the exchange's version moved on", async () => {
    const views = [liveExchangeRisk(), viewWith((v) => (v.settings!.policy_version = 4))];
    const save = vi.fn(async () => liveExchangeRisk());
    const { controller, render } = mount({ read: vi.fn(async () => views.shift() ?? liveExchangeRisk()), save });
    controller.setSnapshot(liveSnapshot());
    await settle();
    render();
    type("BTCUSDT 1h above", "12");
    act(() => button("Review exchange limits")!.click());
    await act(() => controller.read());
    render();
    expect(dom.host.textContent).toContain("Exchange settings changed. Review again.");
    expect(button("Save reviewed exchange limits")?.disabled).toBe(true);
    expect(save).not.toHaveBeenCalled();
  });

  it("drops a save asked for while a read is in flight, keeping the review", async () => {
    let answer: (view: ExchangeRiskView) => void = () => {};
    const reads = [
      () => Promise.resolve(liveExchangeRisk()),
      () => new Promise<ExchangeRiskView>((resolve) => (answer = resolve)),
    ];
    const save = vi.fn(async () => liveExchangeRisk());
    const { controller, render } = mount({ read: vi.fn(() => reads.shift()!()), save });
    controller.setSnapshot(liveSnapshot());
    await settle();
    render();
    type("BTCUSDT 1h above", "12");
    act(() => button("Review exchange limits")!.click());
    void controller.read();
    await settle();
    // The editor is locked while the holder reads; a save forced through is dropped by the holder.
    expect(button("Save reviewed exchange limits")?.disabled).toBe(true);
    expect((await controller.save(ACCOUNT, 3, null)).kind).toBe("dropped");
    answer(liveExchangeRisk());
    await settle();
    expect(save).not.toHaveBeenCalled();
    expect(button("Save reviewed exchange limits")?.disabled).toBe(false);
  });

  it("shows a count without a quota as missing, never as nothing left", async () => {
    const view = viewWith((v) => {
      const utilization = v.settings!.utilization!;
      utilization.account = { limit: null, filled_quantity: 5, remaining_quantity: null };
      utilization.buckets = [
        { asset: "BTCUSDT", horizon_s: 60, quota: { limit: 50, filled_quantity: 5, remaining_quantity: 45 } },
        { asset: "BTCUSDT", horizon_s: 900, quota: { limit: null, filled_quantity: 2, remaining_quantity: null } },
        { asset: "BTCUSDT", horizon_s: 3600, quota: { limit: 3, filled_quantity: 3, remaining_quantity: 0 } },
      ];
    });
    const { controller, render } = mount({ read: vi.fn(async () => view), save: vi.fn() });
    controller.setSnapshot(liveSnapshot());
    await settle();
    render();
    const filledLeft = (horizon: string) =>
      Array.from(dom.host.querySelectorAll("tr"))
        .find((row) => row.querySelector("th")?.textContent === horizon)
        ?.querySelector("td:last-child")?.textContent;
    expect([["1m", filledLeft("1m")], ["15m", filledLeft("15m")], ["1h", filledLeft("1h")]]).toEqual([
      ["1m", "5 / 45"],
      ["15m", "2 / —"],
      ["1h", "3 / 0"],
    ]);
    expect(dom.host.textContent).toContain("Filled 5 · remaining —");
  });

  it("shows the last values as stale and unsaveable once the capability is withdrawn", async () => {
    const answers = [
      liveExchangeRisk(),
      viewWith((v) => Object.assign(v, { readState: "notAvailableYet", writeAllowed: false, stale: true })),
    ];
    const { controller, render } = mount({ read: vi.fn(async () => answers.shift()!), save: vi.fn() });
    controller.setSnapshot(liveSnapshot());
    await settle();
    const withdrawn = liveSnapshot();
    withdrawn.market.exchangeMakerRiskCapability = { available: false, read_allowed: false, write_allowed: false };
    controller.setSnapshot(withdrawn);
    await settle();
    render();
    expect(dom.host.textContent).toContain("Not available yet.");
    expect(controller.getState().view?.stale).toBe(true);
    expect(dom.host.textContent).toContain("Showing last read values.");
    expect(dom.host.querySelector<HTMLInputElement>("[aria-label='BTCUSDT 1m above']")?.value).toBe("10");
    expect(dom.host.querySelector<HTMLInputElement>("[aria-label='BTCUSDT 1m above']")?.disabled).toBe(true);
    expect(button("Review exchange limits")?.disabled).toBe(true);
  });
});
