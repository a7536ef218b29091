// The page shell over stand-in bridges: a core whose commands all answer with the snapshot the
// test gives and whose pushes the test sends, the update and web-link bridges doing nothing, and
// the shell rendered with its settings and without notifications.
import { act } from "react";
import { vi } from "vitest";
import type { AgentBridge } from "../bridge/agent";
import type { CoreBridge, ShellBridges } from "../bridge/core";
import type { AppSnapshot } from "../model/snapshots";
import { SettingsProvider } from "../settings/SettingsProvider";
import { AppShell } from "../shell/AppShell";
import type { TestRoot } from "./dom";

export interface FakeCore {
  core: CoreBridge & { [K in keyof CoreBridge]: ReturnType<typeof vi.fn> };
  /** Sends a snapshot as the native side's push. */
  push(snapshot: AppSnapshot): void;
}

/** Every command answers `reply()` unless `overrides` gives it its own answer. */
export function fakeCore(reply: () => AppSnapshot | Promise<AppSnapshot>, overrides: Partial<CoreBridge> = {}): FakeCore {
  let handler: (snapshot: AppSnapshot) => void = () => {};
  const answer = () => vi.fn(async () => reply());
  const core = {
    snapshot: answer(),
    signIn: answer(),
    cancelSignIn: answer(),
    signOut: answer(),
    stop: answer(),
    resume: answer(),
    reconnect: answer(),
    setQuoteAssets: vi.fn(async (_assets: string[]) => reply()),
    subscribe: vi.fn(async (next: (snapshot: AppSnapshot) => void) => {
      handler = next;
      return () => {};
    }),
    ...overrides,
  } as FakeCore["core"];
  return { core, push: (snapshot) => act(() => handler(snapshot)) };
}

/** The shell's bridges around a core and an agent bridge; `extra` adds or replaces the others. */
export function shellBridges(core: CoreBridge, agent: AgentBridge, extra: Partial<ShellBridges> = {}): ShellBridges {
  return {
    core,
    agent,
    updates: {
      availableUpdate: vi.fn(async () => null),
      installUpdate: vi.fn(async () => null),
      checkForUpdates: vi.fn(async () => ({ status: "current" as const })),
      onUpdateAvailable: vi.fn(async () => () => {}),
    },
    openWebLink: vi.fn(async () => null),
    onOpenSettings: vi.fn(async () => () => {}),
    ...extra,
  };
}

export const NO_NOTIFICATIONS = { granted: async () => false, request: async () => false, send: () => {} };

/** Renders the shell with its settings over the bridges. */
export function renderShell(dom: TestRoot, bridges: ShellBridges): void {
  dom.render(
    <SettingsProvider>
      <AppShell bridges={bridges} notifications={NO_NOTIFICATIONS} />
    </SettingsProvider>,
  );
}
