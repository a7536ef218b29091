// Typing into every limit field of "Maker risk" inside the page shell while the page keeps
// receiving: exchange snapshots that move the prices, the terminal's revision and the monitor's
// figures, Make snapshots, the agent's polls, and the two exchange-limit holders' periodic reads,
// whose answers come only after the next keys. Every character typed stays in the field.
import { act } from "react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import type { ExchangeRiskView, MakerLossAction, MakerLossView } from "../model/limits";
import type { AppSnapshot, WorkflowSnapshot } from "../model/snapshots";
import { createMakeBridge } from "../make/MakeBridge";
import { agentSnapshot, fakeAgentBridge } from "../test/agentFixtures";
import { testRoot } from "../test/dom";
import { assetView, makeSnapshot } from "../test/marketsFixtures";
import { liveExchangeRisk, liveLossView, liveSnapshot } from "../test/riskFixtures";
import { fakeCore, renderShell, shellBridges } from "../test/shellFixtures";

// The limits are read every second here rather than every 30, so that the shell's other timers run
// less between two reads.
const READ_PERIOD_MS = 1_000;
vi.mock("../risk/stateHolder", async (original) => ({
  ...(await original<typeof import("../risk/stateHolder")>()),
  LIMITS_READ_PERIOD_MS: 1_000,
}));

const dom = testRoot();

beforeEach(() => {
  window.webkit = { messageHandlers: { veltrano: { postMessage: async () => '{"ok":null}' } } };
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout"] });
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  delete window.webkit;
  localStorage.clear();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

// Monitoring on with BTC configured, the quote constraints on: every field of the app monitor is
// open to typing.
const WORKFLOW: WorkflowSnapshot = {
  revision: 4,
  error: null,
  needsInitialLimits: false,
  riskMonitorAvailable: true,
  limits: { allowedAssetMode: "selected", allowedAssets: ["BTCUSDT"], maxSizes: { BTCUSDT: 5 } },
  makerRisk: {
    schemaVersion: 3,
    enabled: true,
    totalVega01Usd: 200,
    assets: {
      BTCUSDT: {
        deltaUsd: 2_500,
        vega01Usd: 100,
        maxSizes: [5, 5, 4, 4, 3, 3],
        filledPerHour: [50, 50, 40, 40, 30, 30],
        floorVol: [0.5, 0.5, 0.5, 0.5, 0.5, 0.5],
      },
    },
    quoteProfile: { enabled: true, assets: { BTCUSDT: { minEdge: 0.01, sizeTaperStartPct: 40 } } },
    activityLimits: {
      total: { dailyLossLimitUsd: "100", fillCountLimits: [10, null, null, null] },
      assets: { BTCUSDT: { dailyLossLimitUsd: "50", fillCountLimits: [null, 5, null, null] } },
    },
  },
};

// The exchange's loss limits with a daily loss for the whole account and a contracts-per-fill cap.
function lossView(): MakerLossView {
  const view = liveLossView();
  view.capability = { ...view.capability!, supported_controls: ["L1", "T2"], supported_scope_shapes: ["account", "asset"] };
  view.settings!.policy!.controls.push({
    control: "T2",
    metric: "per_fill_contracts",
    scope: { kind: "account" },
    limit: 20,
    breach_action: "refuse",
  });
  return view;
}

/** Answers that wait until the test lets them go. */
function heldAnswers() {
  const waiting: (() => void)[] = [];
  return {
    hold<T>(answer: () => T): Promise<T> {
      return new Promise((resolve) => waiting.push(() => resolve(answer())));
    },
    get count() {
      return waiting.length;
    },
    release() {
      for (const answer of waiting.splice(0)) answer();
    },
  };
}

// The application live on BTC, Make allowed; each push moves the price, the terminal's revision and
// the monitor's used daily loss.
let revision = 100;
function pushed(): AppSnapshot {
  revision += 1;
  const snapshot = liveSnapshot();
  snapshot.revision = revision;
  snapshot.makerTerminalRevision = revision;
  snapshot.market.prices = [{ symbol: "BTCUSDT", price: String(65_000 + revision) }];
  snapshot.market.custom = { capability: { make_allowed: true } } as never;
  snapshot.market.makerRisk!.totalActivity!.dailyLoss!.usedUsd = String(revision % 50);
  return snapshot;
}

async function mountShellOnMakerRisk() {
  const held = heldAnswers();
  const exchangeRead = vi.fn(() => held.hold<ExchangeRiskView>(() => liveExchangeRisk()));
  const lossAction = vi.fn((_action: MakerLossAction) => held.hold<MakerLossView>(() => lossView()));
  let makeHandler: (payload: unknown) => void = () => {};
  let makeRevision = 20;
  const make = (accountId: string) =>
    createMakeBridge(accountId, {
      send: async () => makeSnapshot({ revision: makeRevision }),
      listen: async (handler) => {
        makeHandler = handler;
        return () => {};
      },
    });
  const { core, push } = fakeCore(() => pushed());
  let openSettings = () => {};
  const bridges = shellBridges(core, fakeAgentBridge(() => agentSnapshot({ workflow: structuredClone(WORKFLOW) })), {
    risk: {
      exchangeRisk: { read: exchangeRead, save: vi.fn() },
      loss: { action: lossAction },
      assetSettings: { view: vi.fn(() => Promise.reject(new Error("not read here"))) },
    },
    onOpenSettings: vi.fn(async (handler: () => void) => {
      openSettings = handler;
      return () => {};
    }),
    markets: {
      assetSettings: {
        view: vi.fn(async () => assetView()),
        review: vi.fn(),
        apply: vi.fn(),
        acknowledge: vi.fn(),
      },
      make,
    },
  });
  renderShell(dom, bridges);
  await settle();
  held.release();
  await settle();
  // Settings as Ctrl+comma opens them, then its "Maker risk" section.
  act(() => openSettings());
  act(() => [...dom.host.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === "Maker risk")!.click());
  await settle();
  held.release();
  await settle();
  const pushMake = () => {
    makeRevision += 1;
    act(() => makeHandler(makeSnapshot({ revision: makeRevision })));
  };
  return { held, push: () => push(pushed()), pushMake, exchangeRead, lossAction };
}

/**
 * One key press as the browser handles it: the key reaches the field only while the field has the
 * focus and is enabled, and the first key of a run replaces the selected text.
 */
function press(field: HTMLInputElement, character: string, replace: boolean) {
  if (document.activeElement !== field || field.disabled) return;
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    setValue.call(field, (replace ? "" : field.value) + character);
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

const fieldName = (field: HTMLInputElement) => field.getAttribute("aria-label") ?? field.closest("label")?.textContent ?? "";

// Each part with some of its fields, which must be among those typed into.
it.each([
  {
    part: "Exchange-enforced maker limits",
    some: ["Account gross-fill quota", "BTCUSDT 5m above", "BTCUSDT 1h below", "BTCUSDT 1d gross quota"],
  },
  {
    part: "Exchange loss and exposure limits",
    some: ["Daily loss Whole account limit", "Contracts per fill Whole account limit"],
  },
  {
    part: "App maker risk monitor",
    some: [
      "Total daily maker loss limit USD",
      "Total maker fills per 1 min",
      "Minimum edge BTCUSDT · USD per $1 contract",
      "BTCUSDT 15m hourly fill budget",
      "BTCUSDT 4h floor vol",
      "BTCUSDT maker fills per 1 day",
    ],
  },
])(
  "$part keeps every character typed into each of its fields while pushes and the limits' reads arrive",
  // The whole shell draws again for every key and push: a busy machine needs more than the usual time.
  { timeout: 60_000 },
  async ({ part, some }) => {
    const { held, push, pushMake, exchangeRead, lossAction } = await mountShellOnMakerRisk();
    const section = dom.host.querySelector(`[aria-label='${part}']`);
    expect(section).not.toBeNull();
    const fields = [...section!.querySelectorAll<HTMLInputElement>("input:not([type=checkbox])")];
    expect(fields.map(fieldName)).toEqual(expect.arrayContaining(some));
    // On an idle page every one of them is open to typing.
    for (const field of fields) expect(field.disabled, fieldName(field)).toBe(false);

    const reads = exchangeRead.mock.calls.length + lossAction.mock.calls.length;
    const lost: string[] = [];
    for (const field of fields) {
      // A number field of the test page keeps no text that is not yet a number ("1."), so those
      // take whole digits.
      const text = field.type === "number" ? "125" : "2.5";
      act(() => field.focus());
      press(field, text[0], true);
      pushMake();
      // The holders' periodic reads go out and wait for their answers while the next keys arrive.
      await settle(READ_PERIOD_MS);
      expect(held.count, "reads in flight").toBeGreaterThan(0);
      press(field, text[1], false);
      push();
      press(field, text[2], false);
      held.release();
      await settle();
      if (!field.isConnected || field.value !== text) lost.push(`${fieldName(field)}: "${field.value}" for "${text}"`);
    }
    expect(lost).toEqual([]);
    expect(exchangeRead.mock.calls.length + lossAction.mock.calls.length).toBeGreaterThanOrEqual(reads + 2 * fields.length);
  },
);
