import { afterEach, describe, expect, it, vi } from "vitest";
import {
  DEFAULT_SETTINGS,
  assetAllowNoticeKey,
  dismissedListingsKey,
  effectiveQuote,
  loadSettings,
  parseAssetPreferences,
  parseSettings,
  preferencesDisagree,
  preferencesFromAllowed,
  readDismissedListings,
  saveAssetPreferences,
  saveSettings,
  loadAssetPreferences,
  SETTINGS_KEY,
  AGENT_TERMS_KEY,
  isAgentNoticeAcknowledged,
  saveAgentNoticeAcknowledgment,
  type NotificationSettings,
} from "./storage";
import { formatClockTime } from "./clock";
import { MESSAGES, notificationMessages, StateNotifier, type DesktopNotifications } from "./notifications";
import { appSnapshot } from "../test/fixtures";
import type { AppSnapshot } from "../model/snapshots";

afterEach(() => localStorage.clear());

const valid = {
  schemaVersion: 1,
  timeZone: "local",
  density: "comfortable",
  motion: "reduce",
  notifications: { enabled: true, stop: false, connection: true, agent: false, fills: true },
};

describe("settings store", () => {
  it("reads a valid stored value, and only its own fields", () => {
    expect(parseSettings({ ...valid, extra: 1 })).toEqual(valid);
  });

  it.each([
    ["density large", { ...valid, density: "large" }],
    ["another schema version", { ...valid, schemaVersion: 2 }],
    ["a flag that is not a boolean", { ...valid, notifications: { ...valid.notifications, fills: "yes" } }],
    ["a missing flag", { ...valid, notifications: { enabled: true } }],
    ["a time zone of another kind", { ...valid, timeZone: "Europe/Paris" }],
    ["an array", [valid]],
    ["nothing", undefined],
  ])("falls back to every default on %s", (_, stored) => {
    expect(parseSettings(stored)).toEqual(DEFAULT_SETTINGS);
  });

  it("round-trips through storage and ignores text that is not JSON", () => {
    saveSettings(parseSettings(valid));
    expect(loadSettings()).toEqual(valid);
    localStorage.setItem(SETTINGS_KEY, "{not json");
    expect(loadSettings()).toEqual(DEFAULT_SETTINGS);
  });
});

describe("asset preferences", () => {
  it.each([
    ["nothing stored", undefined, "allListed", { BTCUSDT: { quote: true, watch: true } }],
    [
      "BTC and ETH quoted without a mode",
      { ETHUSDT: { quote: true, watch: false } },
      "allListed",
      { BTCUSDT: { quote: true, watch: true }, ETHUSDT: { quote: true, watch: false } },
    ],
    [
      "another set without a mode",
      { SOLUSDT: { quote: true, watch: true } },
      "selected",
      { BTCUSDT: { quote: true, watch: true }, SOLUSDT: { quote: true, watch: true } },
    ],
    [
      "a stored mode, bad symbols and bad flags skipped",
      { allowedAssetMode: "selected", btc: { quote: true, watch: true }, XRPUSDT: { quote: 1, watch: true }, BTCUSDT: { quote: false, watch: false } },
      "selected",
      { BTCUSDT: { quote: false, watch: false } },
    ],
    ["a bad mode", { allowedAssetMode: "all", SOLUSDT: { quote: true, watch: true } }, "selected", { BTCUSDT: { quote: true, watch: true }, SOLUSDT: { quote: true, watch: true } }],
  ])("%s", (_, stored, mode, assets) => {
    const preferences = parseAssetPreferences(stored);
    expect(preferences.mode).toBe(mode);
    expect(preferences.assets).toEqual(assets);
  });

  it("quotes everything in the allListed mode; a missing entry is off", () => {
    const all = parseAssetPreferences(undefined);
    expect(effectiveQuote(all, "DOGEUSDT")).toBe(true);
    const selected = parseAssetPreferences({ allowedAssetMode: "selected" });
    expect(effectiveQuote(selected, "DOGEUSDT")).toBe(false);
    expect(effectiveQuote(selected, "BTCUSDT")).toBe(true);
  });

  it("rebuilds from an allowed list and detects disagreement", () => {
    const before = parseAssetPreferences({ allowedAssetMode: "selected", ETHUSDT: { quote: false, watch: true } });
    const after = preferencesFromAllowed(before, ["ETHUSDT", "SOLUSDT"], "selected");
    expect(after.assets).toEqual({
      BTCUSDT: { quote: false, watch: true },
      ETHUSDT: { quote: true, watch: true },
      SOLUSDT: { quote: true, watch: false },
    });
    expect(preferencesDisagree(after, ["ETHUSDT", "SOLUSDT"], "selected")).toBe(false);
    expect(preferencesDisagree(after, ["ETHUSDT", "SOLUSDT"], "allListed")).toBe(true);
    expect(preferencesDisagree(after, ["ETHUSDT"], "selected")).toBe(true);
    expect(preferencesDisagree(after, ["ETHUSDT", "SOLUSDT", "XRPUSDT"], "selected")).toBe(true);
    saveAssetPreferences(after);
    expect(loadAssetPreferences()).toEqual(after);
  });
});

describe("agent terms acknowledgment", () => {
  it("counts only for the current version and the exact notice text", () => {
    expect(isAgentNoticeAcknowledged("Notice v1")).toBe(false);
    saveAgentNoticeAcknowledgment("Notice v1");
    expect(isAgentNoticeAcknowledged("Notice v1")).toBe(true);
    expect(isAgentNoticeAcknowledged("Notice v2")).toBe(false);
    localStorage.setItem(AGENT_TERMS_KEY, JSON.stringify({ version: "L-1/v1", text: "Notice v1" }));
    expect(isAgentNoticeAcknowledged("Notice v1")).toBe(false);
  });
});

describe("notice keys", () => {
  it("name the flavor and the account", () => {
    expect(assetAllowNoticeKey(null)).toBe('veltrano.asset-allow-notice.v1:["real","mock-account"]');
    expect(dismissedListingsKey("real", "a1", "s1")).toBe('veltrano.make.dismissed-listings.v1:["real","a1","s1"]');
  });

  it("dismissed listings ignore entries that are not text and unreadable values", () => {
    localStorage.setItem(dismissedListingsKey("real", "a", "s"), JSON.stringify(["BTCUSDT", 3, null, "ETHUSDT"]));
    expect(readDismissedListings("real", "a", "s")).toEqual(["BTCUSDT", "ETHUSDT"]);
    localStorage.setItem(dismissedListingsKey("real", "a", "s"), "[");
    expect(readDismissedListings("real", "a", "s")).toEqual([]);
  });
});

describe("formatClockTime", () => {
  it.each([
    [Date.UTC(2026, 0, 2, 3, 4, 5), "03:04:05 UTC"],
    [0, "Time unavailable"],
    [-5, "Time unavailable"],
    [Number.NaN, "Time unavailable"],
    [8.64e15 + 1, "Time unavailable"],
    [undefined, "Time unavailable"],
  ])("utc %s reads %s", (ms, expected) => {
    expect(formatClockTime(ms, "utc")).toBe(expected);
  });

  it("local time has two-digit fields and a zone name", () => {
    expect(formatClockTime(Date.UTC(2026, 0, 2, 3, 4, 5), "local")).toMatch(/^\d\d:\d\d:\d\d \S+$/);
  });
});

const flags: NotificationSettings = { enabled: true, stop: true, connection: true, agent: true, fills: true };
const live = (overrides: Partial<AppSnapshot> = {}, market: Record<string, unknown> = {}) =>
  appSnapshot({ signedIn: true, accountId: "a", ...overrides }, { connection: "connected", fills: [], ...market });

describe("state-change notifications", () => {
  it.each([
    ["stopped", live(), live({ stopped: true }), [MESSAGES.stopped]],
    ["stopped already", live({ stopped: true }), live({ stopped: true }), []],
    ["connection lost", live(), live({}, { connection: "reconnecting" }), [MESSAGES.connectionLost]],
    ["connection restored", live({}, { connection: "connecting" }), live(), [MESSAGES.connectionRestored]],
    ["connected to stopped", live(), live({}, { connection: "stopped" }), []],
    ["a new fill", live({}, { fills: [{ id: 1 }] }), live({}, { fills: [{ id: 2 }, { id: 1 }] }), [MESSAGES.fill]],
    ["the same fills", live({}, { fills: [{ id: 1 }] }), live({}, { fills: [{ id: 1 }] }), []],
    ["signed out before", live({ signedIn: false }), live({ stopped: true }), []],
    ["cleanup pending now", live(), live({ stopped: true, credentialCleanupPending: true }), []],
    [
      "everything at once, in order",
      live(),
      live({ stopped: true }, { connection: "reconnecting", fills: [{ id: 1 }] }),
      [MESSAGES.stopped, MESSAGES.connectionLost, MESSAGES.fill],
    ],
  ])("%s", (_, previous, current, expected) => {
    expect(notificationMessages({ app: previous }, { app: current }, flags)).toEqual(expected);
  });

  it("the agent message follows a change of needsAttention to a sentence", () => {
    const app = live();
    const attention = { needsAttention: "Sign in to the CLI" };
    expect(notificationMessages({ app, agent: {} }, { app, agent: attention }, flags)).toEqual([MESSAGES.agent]);
    expect(notificationMessages({ app, agent: attention }, { app, agent: attention }, flags)).toEqual([]);
    expect(notificationMessages({ app, agent: attention }, { app, agent: {} }, flags)).toEqual([]);
  });

  it("sends nothing while disabled, whatever the other flags say", () => {
    const off = { ...flags, enabled: false };
    expect(notificationMessages({ app: live() }, { app: live({ stopped: true }, { connection: "reconnecting" }) }, off)).toEqual([]);
  });

  it("each flag silences its own message", () => {
    const current = live({ stopped: true }, { connection: "reconnecting", fills: [{ id: 1 }] });
    expect(notificationMessages({ app: live() }, { app: current }, { ...flags, stop: false, fills: false })).toEqual([
      MESSAGES.connectionLost,
    ]);
  });
});

function fakeNotifications() {
  const gates: ((granted: boolean) => void)[] = [];
  const sent: string[] = [];
  const service: DesktopNotifications = {
    granted: () => new Promise<boolean>((resolve) => gates.push(resolve)),
    request: async () => true,
    send: (body) => sent.push(body),
  };
  return { service, gates, sent };
}

describe("StateNotifier", () => {
  it("records the first pair, then sends each change once, also when a newer one arrives during the permission check", async () => {
    const { service, gates, sent } = fakeNotifications();
    const notifier = new StateNotifier(service);
    await notifier.observe({ app: live() }, flags);
    expect(gates).toHaveLength(0);

    const first = notifier.observe({ app: live({ stopped: true }) }, flags);
    const second = notifier.observe({ app: live({ stopped: true }, { connection: "reconnecting" }) }, flags);
    await Promise.resolve();
    gates[0](true);
    await vi.waitFor(() => expect(gates).toHaveLength(2));
    gates[1](true);
    await Promise.all([first, second]);
    expect(sent).toEqual([MESSAGES.stopped, MESSAGES.connectionLost]);
  });

  it("sends nothing without permission and survives a failing check", async () => {
    const sent: string[] = [];
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    let calls = 0;
    const notifier = new StateNotifier({
      granted: async () => {
        calls += 1;
        if (calls === 1) return false;
        throw new Error("service gone");
      },
      request: async () => true,
      send: (body) => sent.push(body),
    });
    await notifier.observe({ app: live() }, flags);
    await notifier.observe({ app: live({ stopped: true }) }, flags);
    await notifier.observe({ app: live({ stopped: false }, { connection: "reconnecting" }) }, flags);
    expect(sent).toEqual([]);
    expect(warn).toHaveBeenCalledWith("Veltrano: notifications unavailable", expect.any(Error));
    warn.mockRestore();
  });
});
