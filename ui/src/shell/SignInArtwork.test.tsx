import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SettingsProvider } from "../settings/SettingsProvider";
import { SETTINGS_KEY } from "../settings/storage";
import { testRoot } from "../test/dom";
import { SignInArtwork, type ArtworkLoader } from "./SignInArtwork";

interface Mounted {
  module: string;
  reducedMotion: boolean;
  fail(): void;
  destroyed: boolean;
}

function recorder() {
  const mounted: Mounted[] = [];
  const loader =
    (module: string, starts = true): ArtworkLoader =>
    async (_canvas, { reducedMotion, onFailure }) => {
      if (!starts) throw new Error(`${module} could not start`);
      const entry: Mounted = { module, reducedMotion, fail: onFailure, destroyed: false };
      mounted.push(entry);
      return { destroy: () => void (entry.destroyed = true) };
    };
  return { mounted, loader };
}

/** A stand-in for the system's reduced-motion preference that the test can switch. */
function systemPreference(initial: boolean) {
  let matches = initial;
  const listeners = new Set<() => void>();
  vi.stubGlobal(
    "matchMedia",
    vi.fn(() => ({
      get matches() {
        return matches;
      },
      addEventListener: (_: string, listener: () => void) => listeners.add(listener),
      removeEventListener: (_: string, listener: () => void) => listeners.delete(listener),
    })),
  );
  return (next: boolean) => {
    matches = next;
    act(() => listeners.forEach((listener) => listener()));
  };
}

const settle = () => act(async () => {});

describe("the sign-in artwork", () => {
  const root = testRoot();
  afterEach(() => {
    vi.unstubAllGlobals();
    localStorage.clear();
  });

  it("falls back to the 2-D module when the 3-D one fails later, with nothing shown to the user", async () => {
    systemPreference(false);
    const { mounted, loader } = recorder();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    root.render(
      <SettingsProvider>
        <SignInArtwork loaders={[loader("3-D"), loader("2-D")]} />
      </SettingsProvider>,
    );
    await settle();
    expect(mounted.map((entry) => entry.module)).toEqual(["3-D"]);
    await act(async () => mounted[0].fail());
    expect(mounted.map((entry) => entry.module)).toEqual(["3-D", "2-D"]);
    expect(mounted[0].destroyed).toBe(true);
    expect(root.host.textContent).toBe("");
    expect(warn).not.toHaveBeenCalled();
    warn.mockRestore();
  });

  it("starts the 2-D module when the 3-D one cannot start, and logs when neither can", async () => {
    systemPreference(false);
    const { mounted, loader } = recorder();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    root.render(
      <SettingsProvider>
        <SignInArtwork loaders={[loader("3-D", false), loader("2-D")]} />
      </SettingsProvider>,
    );
    await settle();
    expect(mounted.map((entry) => entry.module)).toEqual(["2-D"]);
    root.render(
      <SettingsProvider>
        <SignInArtwork loaders={[loader("3-D", false), loader("2-D", false)]} />
      </SettingsProvider>,
    );
    await settle();
    expect(warn).toHaveBeenCalledWith(expect.stringContaining("Hero artwork unavailable"));
    warn.mockRestore();
  });

  it.each([
    ["the settings", "reduce", false, true],
    ["the system", "system", true, true],
    ["neither", "system", false, false],
  ])("draws a still artwork when %s ask for reduced motion", async (_, motion, system, still) => {
    localStorage.setItem(
      SETTINGS_KEY,
      JSON.stringify({
        schemaVersion: 1,
        timeZone: "utc",
        density: "compact",
        motion,
        notifications: { enabled: false, stop: true, connection: true, agent: true, fills: false },
      }),
    );
    systemPreference(system);
    const { mounted, loader } = recorder();
    root.render(
      <SettingsProvider>
        <SignInArtwork loaders={[loader("3-D")]} />
      </SettingsProvider>,
    );
    await settle();
    expect(mounted.map((entry) => entry.reducedMotion)).toEqual([still]);
  });

  it("redraws when the system preference changes", async () => {
    const setSystem = systemPreference(false);
    const { mounted, loader } = recorder();
    root.render(
      <SettingsProvider>
        <SignInArtwork loaders={[loader("3-D")]} />
      </SettingsProvider>,
    );
    await settle();
    setSystem(true);
    await settle();
    expect(mounted.map((entry) => [entry.reducedMotion, entry.destroyed])).toEqual([
      [false, true],
      [true, false],
    ]);
  });
});
