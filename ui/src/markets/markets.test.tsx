import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { MakeBridge } from "../make/MakeBridge";
import type { MakeSnapshot } from "../make/types";
import type { AssetSettingsView, SavedAssetSettings } from "../model/limits";
import type { WorkflowSnapshot } from "../model/snapshots";
import * as storage from "../settings/storage";
import { assetAllowNoticeKey, type AssetPreferences } from "../settings/storage";
import { testRoot } from "../test/dom";
import { LISTED, assetReview, assetView, makeSnapshot, subscription } from "../test/marketsFixtures";
import { AssetAllowNotice } from "./AssetAllowNotice";
import {
  AssetSettings,
  NOT_LISTED_ANY_MORE,
  ROUTING_STAGED,
  SAVED_PLAIN,
  SUBSCRIPTION_CHANGED,
  allowStagedText,
} from "./AssetSettings";
import type { MarketsBridges } from "./bridge";
import { MarketsRequests } from "./requests";

// Both screens read page storage on every render: the spies count their renders.
vi.mock("../settings/storage", async (actual) => {
  const real = await actual<typeof import("../settings/storage")>();
  return {
    ...real,
    assetFlags: vi.fn(real.assetFlags),
    isAssetAllowNoticeDismissed: vi.fn(real.isAssetAllowNoticeDismissed),
  };
});

const PREFERENCES: AssetPreferences = { assets: { BTCUSDT: { quote: true, watch: true } }, mode: "selected" };

const ignore = () => undefined;
const flush = () => act(async () => {});

let reviews = 0;
function fakeBridges(view: () => AssetSettingsView, make: Partial<MakeBridge> = {}) {
  const assetSettings = {
    view: vi.fn(() => Promise.resolve(view())),
    review: vi.fn((_account: string, draft: SavedAssetSettings) =>
      Promise.resolve(assetReview(draft, { token: String(++reviews).repeat(64) })),
    ),
    apply: vi.fn(() => Promise.resolve(view())),
    acknowledge: vi.fn(() => Promise.resolve(view().preferences)),
  };
  const bridges: MarketsBridges = { assetSettings, make: () => make as MakeBridge };
  return { bridges, assetSettings };
}

function box(host: HTMLElement, name: string): HTMLInputElement {
  const found = host.querySelector<HTMLInputElement>(`input[aria-label="${name}"]`);
  if (!found) throw new Error(`no box ${name}`);
  return found;
}

function button(host: HTMLElement, text: string): HTMLButtonElement {
  const found = [...host.querySelectorAll("button")].find((each) => each.textContent === text);
  if (!found) throw new Error(`no button ${text}`);
  return found;
}

describe("the asset settings screen", () => {
  const root = testRoot();
  let requests: MarketsRequests;
  beforeEach(() => {
    requests = new MarketsRequests();
  });

  const screen = (bridges: MarketsBridges, extra: { busy?: boolean } = {}) => (
    <AssetSettings
      shown
      busy={extra.busy ?? false}
      listed={LISTED}
      bridges={bridges}
      requests={requests}
      preferences={PREFERENCES}
      onToggleWatch={ignore}
    />
  );

  it("stages an allow-asset request once, and a later reload without a newer request does not", async () => {
    const { bridges, assetSettings } = fakeBridges(() => assetView());
    requests.requestAllow("ETHUSDT");
    root.render(screen(bridges));
    await flush();
    const eth = box(root.host, "Quote sheets ETHUSDT");
    expect(eth.checked).toBe(true);
    expect(document.activeElement).toBe(eth);
    expect(eth.closest("tr")?.className).toBe("asset-allow-highlight");
    expect(root.host.textContent).toContain(allowStagedText("ETHUSDT"));
    expect(root.host.textContent).toContain("Allow staged · not saved");

    act(() => button(root.host, "Refresh assets").click());
    await flush();
    expect(assetSettings.view).toHaveBeenCalledTimes(2);
    expect(box(root.host, "Quote sheets ETHUSDT").checked).toBe(false);
    expect(root.host.textContent).not.toContain(allowStagedText("ETHUSDT"));

    // A new screen (the section opened again) stages nothing old either; a newer request is staged.
    root.render(<p />);
    root.render(screen(bridges));
    await flush();
    expect(box(root.host, "Quote sheets ETHUSDT").checked).toBe(false);
    act(() => requests.requestAllow("DOGEUSDT"));
    await flush();
    expect(root.host.textContent).toContain(NOT_LISTED_ANY_MORE);
  });

  it("saves only with the review's token, and never sends a spent token again", async () => {
    let view = assetView();
    const { bridges, assetSettings } = fakeBridges(() => view);
    root.render(screen(bridges));
    await flush();
    expect(button(root.host, "Review asset changes").disabled).toBe(true);
    act(() => box(root.host, "Quote sheets ETHUSDT").click());
    act(() => button(root.host, "Review asset changes").click());
    await flush();
    const reviewed = assetSettings.review.mock.calls[0][1];
    expect(reviewed.assets.ETHUSDT.quoteSheets).toBe(true);
    expect(root.host.querySelector("[aria-label='Exact asset review']")?.textContent).toContain(
      "ETH · Quote sheets off → off · Custom quotes off → off",
    );

    assetSettings.apply.mockRejectedValueOnce("Asset review expired. Review again.");
    act(() => button(root.host, "Save reviewed assets").click());
    await flush();
    expect(root.host.querySelector("[role='alert']")?.textContent).toBe("Asset review expired. Review again.");
    expect(button(root.host, "Save reviewed assets").disabled).toBe(true);

    act(() => button(root.host, "Discard asset review").click());
    await flush();
    act(() => button(root.host, "Review asset changes").click());
    await flush();
    view = assetView({ preferences: reviewed });
    act(() => button(root.host, "Save reviewed assets").click());
    await flush();
    const tokens = await Promise.all(assetSettings.review.mock.results.map((result) => result.value));
    expect(assetSettings.apply.mock.calls).toEqual(
      tokens.map((review) => [{ token: review.token, makeDraftVersion: null, confirmWidening: false }]),
    );
    expect(tokens[0].token).not.toBe(tokens[1].token);
    expect(assetSettings.review).toHaveBeenCalledTimes(2);
    expect(root.host.textContent).toContain(SAVED_PLAIN);
    expect(button(root.host, "Review asset changes").disabled).toBe(true);
  });

  it.each([
    ["still current", 21, true],
    ["replaced by a newer draft", 22, false],
  ])("discarding the review discards its Make draft only while it is %s", async (_name, current, discarded) => {
    const staged = (revision: number): MakeSnapshot =>
      makeSnapshot({ revision: revision + 1, settingsDraft: { revision, settings: makeSnapshot().settings } });
    const make = {
      stageSettings: vi.fn(() => Promise.resolve(staged(21))),
      snapshot: vi.fn(() => Promise.resolve(staged(current))),
      discardSettings: vi.fn(() => Promise.resolve(makeSnapshot({ revision: 40 }))),
    };
    make.snapshot.mockResolvedValueOnce(makeSnapshot());
    const { bridges, assetSettings } = fakeBridges(() => assetView(), make);
    assetSettings.review.mockImplementation((_account, draft) =>
      Promise.resolve(assetReview(draft, { makeSettings: makeSnapshot().settings, customChanged: true })),
    );
    root.render(screen(bridges));
    await flush();
    act(() => box(root.host, "Custom quotes BTCUSDT").click());
    act(() => button(root.host, "Review asset changes").click());
    await flush();
    expect(make.stageSettings).toHaveBeenCalledWith(20, makeSnapshot().settings);
    act(() => button(root.host, "Discard asset review").click());
    await flush();
    expect(make.discardSettings.mock.calls).toEqual(discarded ? [[22, 21]] : []);
    expect(root.host.querySelector("[aria-label='Exact asset review']")).toBeNull();
  });

  it.each([
    ["on the lane's current revision when only its sync moved it", {}, true],
    ["as stale when the Make settings changed meanwhile", { mode: "automatic" as const }, false],
  ])("stages the Make settings of a review %s", async (_name, changed, staged) => {
    const now = makeSnapshot({ revision: 26, settings: { ...makeSnapshot().settings, ...changed } });
    const make = {
      snapshot: vi.fn(() => Promise.resolve(now)),
      stageSettings: vi.fn(() =>
        Promise.resolve(makeSnapshot({ revision: 28, settingsDraft: { revision: 27, settings: makeSnapshot().settings } })),
      ),
    };
    const { bridges, assetSettings } = fakeBridges(() => assetView(), make);
    assetSettings.review.mockImplementation((_account, draft) =>
      Promise.resolve(assetReview(draft, { makeSettings: makeSnapshot().settings, customChanged: true })),
    );
    root.render(screen(bridges));
    await flush();
    act(() => box(root.host, "Custom quotes BTCUSDT").click());
    act(() => button(root.host, "Review asset changes").click());
    await flush();
    if (staged) {
      expect(make.stageSettings.mock.calls).toEqual([[26, makeSnapshot().settings]]);
      expect(root.host.querySelector("[aria-label='Exact asset review']")).not.toBeNull();
      expect(root.host.querySelector("[role='alert']")).toBeNull();
    } else {
      expect(make.stageSettings).not.toHaveBeenCalled();
      expect(root.host.querySelector("[aria-label='Exact asset review']")).toBeNull();
      expect(root.host.querySelector("[role='alert']")?.textContent).toBe(
        "Make changed. Refresh before applying this action.",
      );
    }
  });

  it.each([
    ["stages the routing for the subscription's own review", true],
    ["reports a subscription that vanished after the save", false],
  ])("routing: %s", async (_name, kept) => {
    const routed = subscription();
    const staged = subscription({
      draftRevision: 23,
      draft: { ...routed.reviewed!, assetMode: "selected", filters: { ...routed.reviewed!.filters, assets: ["BTCUSDT", "ETHUSDT"] } },
    });
    const make = {
      stageSubscription: vi.fn(() => Promise.resolve(makeSnapshot({ revision: 24, subscriptions: [staged] }))),
    };
    const before = assetView({ make: makeSnapshot({ subscriptions: [routed] }) });
    const after = assetView({ make: makeSnapshot({ revision: 22, subscriptions: kept ? [routed] : [] }) });
    const { bridges, assetSettings } = fakeBridges(() => before, make);
    assetSettings.apply.mockResolvedValue(after);
    root.render(screen(bridges));
    await flush();
    act(() => box(root.host, "Route ETHUSDT in selected subscription").click());
    expect(box(root.host, "Custom quotes ETHUSDT").checked).toBe(true);
    act(() => button(root.host, "Review asset changes").click());
    await flush();
    expect(root.host.textContent).toContain("After local Save, stage 2 routing assets for this subscription’s separate exact review.");
    act(() => button(root.host, "Save reviewed assets").click());
    await flush();
    if (kept) {
      expect(make.stageSubscription.mock.calls).toEqual([
        [22, "sub-1", { assetMode: "selected", description: "BTC spreads", modeOverride: null, filters: staged.draft!.filters }],
      ]);
      expect(root.host.textContent).toContain(ROUTING_STAGED);
      expect(root.host.querySelector("[aria-label='Subscription draft review']")?.textContent).toContain(
        "Review subscription draft 23",
      );
    } else {
      expect(make.stageSubscription).not.toHaveBeenCalled();
      expect(root.host.querySelector("[role='alert']")?.textContent).toBe(SUBSCRIPTION_CHANGED);
    }
  });

  it("leaving the screen with a review open discards its Make draft while it is still current", async () => {
    const make = {
      stageSettings: vi.fn(() => Promise.resolve(makeSnapshot({ revision: 22, settingsDraft: { revision: 21, settings: makeSnapshot().settings } }))),
      snapshot: vi.fn(() => Promise.resolve(makeSnapshot({ revision: 22, settingsDraft: { revision: 21, settings: makeSnapshot().settings } }))),
      discardSettings: vi.fn(() => Promise.resolve(makeSnapshot({ revision: 23 }))),
    };
    const { bridges, assetSettings } = fakeBridges(() => assetView(), make);
    assetSettings.review.mockImplementation((_account, draft) =>
      Promise.resolve(assetReview(draft, { makeSettings: makeSnapshot().settings })),
    );
    root.render(screen(bridges));
    await flush();
    act(() => box(root.host, "Custom quotes BTCUSDT").click());
    act(() => button(root.host, "Review asset changes").click());
    await flush();
    root.render(<p />);
    await flush();
    expect(make.discardSettings.mock.calls).toEqual([[22, 21]]);
  });

  it("the shell drawing again with the same inputs (an agent poll, a price push) draws nothing", async () => {
    const { bridges } = fakeBridges(() => assetView());
    root.render(screen(bridges));
    await flush();
    const renders = vi.mocked(storage.assetFlags);
    renders.mockClear();
    root.render(screen(bridges));
    expect(renders).not.toHaveBeenCalled();
    root.render(screen(bridges, { busy: true }));
    expect(renders).toHaveBeenCalled();
  });
});

describe("the allowed-assets notice", () => {
  const root = testRoot();
  const workflow = (allowed: string[], mode: "allListed" | "selected" = "selected"): WorkflowSnapshot => ({
    needsInitialLimits: false,
    limits: { allowedAssets: allowed, allowedAssetMode: mode, maxSizes: {} },
  });
  beforeEach(() => localStorage.clear());

  it.each([
    ["some listed assets allowed", workflow(["BTCUSDT"]), "You allow 1 of 3 listed assets."],
    ["every listed asset allowed", workflow(LISTED), null],
    ["the all-listed mode", workflow([], "allListed"), null],
    ["an unreadable workflow", { ...workflow([]), error: "Saved workflow could not be read." }, null],
    ["no workflow", undefined, null],
  ])("%s", (_name, flow, text) => {
    root.render(<AssetAllowNotice accountId="acct-1" workflow={flow} listed={LISTED} busy={false} onAllowAll={() => undefined} />);
    expect(root.host.querySelector("[role='status']")?.textContent ?? null).toBe(text);
  });

  it("asks for all listed assets, and stays dismissed for the account", () => {
    const allowAll = vi.fn();
    const notice = (account: string) => (
      <AssetAllowNotice accountId={account} workflow={workflow([])} listed={LISTED} busy={false} onAllowAll={allowAll} />
    );
    root.render(notice("acct-1"));
    act(() => button(root.host, "Allow all listed assets?").click());
    expect(allowAll).toHaveBeenCalledOnce();
    act(() => root.host.querySelector<HTMLButtonElement>("[aria-label='Dismiss asset limits notice']")!.click());
    expect(root.host.textContent).toBe("");
    expect(localStorage.getItem(assetAllowNoticeKey("acct-1"))).toBe("dismissed");
    root.render(notice("acct-2"));
    expect(root.host.textContent).toContain("You allow 0 of 3 listed assets.");
  });

  it("an agent poll with the same limits draws nothing; changed limits draw", () => {
    const allowAll = () => undefined;
    const render = (flow: WorkflowSnapshot) =>
      root.render(<AssetAllowNotice accountId="acct-1" workflow={flow} listed={LISTED} busy={false} onAllowAll={allowAll} />);
    render(workflow(["BTCUSDT"]));
    const renders = vi.mocked(storage.isAssetAllowNoticeDismissed);
    renders.mockClear();
    render({ ...workflow(["BTCUSDT"]), revision: 9 });
    expect(renders).not.toHaveBeenCalled();
    render(workflow(["BTCUSDT", "ETHUSDT"]));
    expect(renders).toHaveBeenCalled();
  });
});
