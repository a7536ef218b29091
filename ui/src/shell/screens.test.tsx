import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { testRoot } from "../test/dom";
import { SettingsProvider } from "../settings/SettingsProvider";
import { appSnapshot } from "../test/fixtures";
import type { AppSnapshot } from "../model/snapshots";
import { SignInScreen } from "./SignInScreen";
import { StopBanner } from "./StopBanner";
import { AccountBar, sameAccountBar } from "./AccountBar";

const dom = testRoot();

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
});

const actions = { stop: vi.fn(), resume: vi.fn(), reconnect: vi.fn() };
const buttons = () =>
  [...dom.host.querySelectorAll("button")].map((button) => `${button.textContent}${button.disabled ? " (disabled)" : ""}`);

describe("StopBanner", () => {
  it.each([
    ["a plain stop", {}, false, ["Resume"]],
    ["retryable", { stopRetryable: true }, false, ["Retry STOP", "Resume"]],
    ["retryable with the withdraw notice", { stopRetryable: true, notice: "Quotes may still be live: Retry withdraw." }, false, ["Retry withdraw", "Resume"]],
    ["retryable with another notice", { stopRetryable: true, notice: "Something else" }, false, ["Retry STOP", "Resume"]],
    ["manual reconnect", { manualReconnect: true }, false, ["Reconnect", "Resume (disabled)"]],
    ["busy", { stopRetryable: true }, true, ["Retry STOP (disabled)", "Resume (disabled)"]],
  ])("%s", (_, market, busy, expected) => {
    const snapshot = appSnapshot({ signedIn: true, stopped: true }, { connection: "connected", ...market });
    dom.render(<StopBanner snapshot={snapshot} busy={busy} actions={actions} />);
    expect(dom.host.textContent).toContain("■ Stopped — quoting paused");
    expect(dom.host.textContent).toContain("Previously executed fills stand.");
    expect(buttons()).toEqual(expected);
  });
});

function renderSignIn(snapshot: AppSnapshot | undefined, extra: { busy?: boolean; applied?: boolean; retry?: boolean; error?: string | null } = {}) {
  dom.render(
      <SettingsProvider>
        <SignInScreen
          snapshot={snapshot}
          busy={extra.busy ?? false}
          error={extra.error ?? null}
          quoteChoicesApplied={extra.applied ?? true}
          signInRetry={extra.retry ?? false}
          updateBanner={null}
          actions={{ ...actions, signIn: vi.fn(), cancelSignIn: vi.fn(), signOut: vi.fn(), retrySetup: vi.fn() }}
        />
      </SettingsProvider>,
  );
}

describe("SignInScreen", () => {
  it.each([
    ["before the first snapshot", undefined, {}, ["Sign in (disabled)"]],
    ["before quote choices are applied", appSnapshot(), { applied: false }, ["Sign in (disabled)"]],
    ["ready", appSnapshot(), {}, ["Sign in"]],
    ["after a failed attempt", appSnapshot(), { retry: true }, ["Retry"]],
    ["while busy", appSnapshot(), { busy: true }, ["Opening sign-in… (disabled)"]],
    ["while the browser sign-in runs", appSnapshot({ signInPending: true }), {}, ["Cancel"]],
    ["during a cleanup", appSnapshot({ credentialCleanupPending: true }), {}, ["STOP (disabled)", "Retry sign-out"]],
    [
      "with setup to retry",
      appSnapshot(),
      { applied: false, error: "Could not apply saved quote choices. Retry setup; STOP remains available." },
      ["Retry setup", "Sign in (disabled)"],
    ],
  ])("%s", (_, snapshot, extra, expected) => {
    renderSignIn(snapshot, extra);
    expect(buttons()).toEqual(expected);
    expect(dom.host.textContent).toContain("EVERYTHING");
  });

  it("shows the cleanup state instead of the tagline", () => {
    renderSignIn(appSnapshot({ credentialCleanupPending: true, serverRevocationPending: true, startupError: "hidden" }));
    expect(dom.host.textContent).toContain("Sign-out incomplete");
    expect(dom.host.textContent).toContain("Credential cleanup pending. Retry sign-out.");
    expect(dom.host.textContent).toContain("Server revocation pending");
    expect(dom.host.textContent).not.toContain("hidden");
    expect(dom.host.textContent).not.toContain("Sign in to start your maker session.");
  });

  it("shows the start-up notice and the browser hint", () => {
    renderSignIn(appSnapshot({ signInPending: true, startupError: "Device key was revoked. Sign in again." }));
    expect(dom.host.querySelector("[role=alert]")?.textContent).toBe("Device key was revoked. Sign in again.");
    expect(dom.host.textContent).toContain("Finish signing in in your browser");
  });
});

describe("AccountBar", () => {
  const stop = vi.fn();
  const base = appSnapshot(
    { signedIn: true, revision: 5 },
    {
      connection: "connected",
      account: { balance: "100", lockedCollateral: "2", todayProfit: "+1", allTimeProfit: "-3" },
      prices: [{ symbol: "BTCUSDT", price: "65000" }],
    },
  );
  const html = (snapshot: AppSnapshot, busy: boolean) => {
    dom.render(null);
    dom.render(<AccountBar snapshot={snapshot} busy={busy} onStop={stop} />);
    return dom.host.innerHTML;
  };
  const changed = (top: Partial<AppSnapshot>, market: Partial<AppSnapshot["market"]> = {}) => ({
    ...base,
    ...top,
    market: { ...base.market, ...market },
  });

  // A bar kept as it was must show exactly what a fresh one would: the skip never hides a change.
  it.each([
    ["a price tick with a new revision", changed({ revision: 6 }, { prices: [{ symbol: "BTCUSDT", price: "65001" }] }), false, true],
    ["the same figures in a new object", changed({ revision: 6 }, { account: { ...base.market.account } }), false, true],
    ["a new balance", changed({}, { account: { ...base.market.account, balance: "101" } }), false, false],
    ["a new day's profit", changed({}, { account: { ...base.market.account, todayProfit: "-1" } }), false, false],
    ["stopped", changed({ stopped: true }), false, false],
    ["reconnecting", changed({}, { connection: "reconnecting" }), false, false],
    ["reported unhealthy", changed({}, { connectionHealthy: false }), false, false],
    ["cleanup pending", changed({ credentialCleanupPending: true }), false, false],
    ["busy", base, true, false],
  ])("%s", (_, next, busy, same) => {
    const props = { snapshot: base, busy: false, onStop: stop };
    expect(sameAccountBar(props, { snapshot: next, busy, onStop: stop })).toBe(same);
    expect(html(next, busy) === html(base, false)).toBe(same);
  });
});
