import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { testRoot } from "../test/dom";
import { SETTINGS_SAVE_ERROR, SettingsProvider, useSettings, type SettingsContextValue } from "./SettingsProvider";
import { DEFAULT_SETTINGS, SETTINGS_KEY } from "./storage";

const dom = testRoot();

let seen: SettingsContextValue;
function Probe() {
  seen = useSettings();
  return null;
}
afterEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});

describe("SettingsProvider", () => {
  it("loads the stored settings and mirrors motion on the root element", () => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ ...DEFAULT_SETTINGS, motion: "reduce" }));
    dom.render(<SettingsProvider><Probe /></SettingsProvider>);
    expect(seen.settings.motion).toBe("reduce");
    expect(document.documentElement.dataset.motion).toBe("reduce");
    act(() => seen.update({ ...seen.settings, motion: "system" }));
    expect(document.documentElement.dataset.motion).toBe("system");
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!).motion).toBe("system");
  });

  it("takes a change at once and reports a failed save until the next one succeeds", () => {
    dom.render(<SettingsProvider><Probe /></SettingsProvider>);
    const setItem = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    act(() => seen.update({ ...seen.settings, density: "comfortable" }));
    expect(seen.settings.density).toBe("comfortable");
    expect(seen.saveError).toBe(SETTINGS_SAVE_ERROR);
    setItem.mockRestore();
    act(() => seen.update({ ...seen.settings, timeZone: "local" }));
    expect(seen.saveError).toBeNull();
  });
});
