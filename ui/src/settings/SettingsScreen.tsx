import { useEffect, useRef, useState, type ReactNode } from "react";
import { Unavailable } from "../components/Unavailable";
import { version as appVersion } from "../../package.json";
import { ACCOUNT_PAGE_URL } from "../bridge/core";
import { platformText } from "../platform/words";
import type { AppSnapshot } from "../model/snapshots";
import { rejectionText } from "../model/startup";
import type { DesktopNotifications } from "./notifications";
import { useSettings } from "./SettingsProvider";
import type { AssetPreferences, NotificationSettings, Settings } from "./storage";

export const SETTINGS_SECTIONS = [
  "General",
  "Agent",
  "Markets",
  "Maker risk",
  "Notifications",
  "Account & security",
  "About & updates",
] as const;
export type SettingsSection = (typeof SETTINGS_SECTIONS)[number];

export interface SettingsScreenProps {
  section: SettingsSection | null;
  onSection(section: SettingsSection): void;
  onClose(): void;
  snapshot: AppSnapshot | undefined;
  busy: boolean;
  onSignOut(): void;
  openWebLink?: (url: string) => Promise<unknown>;
  notifications: DesktopNotifications;
  updateStatus: string | null;
  onCheckForUpdates(): void;
  /** The asset preferences and their toggle, for the asset settings screen. */
  preferences: AssetPreferences;
  onToggleAsset(symbol: string, flag: "quote" | "watch"): void;
  /** The agent setup screen; absent outside the desktop app. */
  agentPanel?: ReactNode;
  /** The asset settings screen; absent outside the desktop app. */
  marketsPanel?: ReactNode;
  /** The "Maker risk" section's limits and monitor settings, drawn while that section is open. */
  makerRiskPanel: ReactNode;
}

/** The settings sheet over the workspace; hidden while no section is open. */
export function SettingsScreen(props: SettingsScreenProps) {
  const { section, onSection, onClose } = props;
  const { saveError } = useSettings();
  const returnFocus = useRef<Element | null>(null);
  const navRef = useRef<HTMLElement>(null);
  const open = section !== null;

  useEffect(() => {
    if (!open) return;
    returnFocus.current = document.activeElement;
    navRef.current?.querySelector<HTMLButtonElement>("button[aria-current='page']")?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      const previous = returnFocus.current;
      if (previous instanceof HTMLElement) previous.focus();
    };
    // Only opening and closing move the focus.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  if (!open) return null;
  return (
    <div className="settings-backdrop">
      <div className="settings-sheet" role="dialog" aria-modal="true" aria-labelledby="settings-title">
        <header className="settings-header">
          <h2 id="settings-title">Settings</h2>
          <button type="button" onClick={onClose} aria-label="Close Settings">
            Close <kbd>Esc</kbd>
          </button>
        </header>
        {saveError ? (
          <p className="settings-alert" role="alert">
            {saveError}
          </p>
        ) : null}
        <div className="settings-body">
          <nav ref={navRef} aria-label="Settings sections" className="settings-nav">
            {SETTINGS_SECTIONS.map((name) => (
              <button
                key={name}
                type="button"
                aria-current={name === section ? "page" : undefined}
                onClick={() => onSection(name)}
              >
                {name}
              </button>
            ))}
          </nav>
          <section className="settings-section" aria-label={section}>
            <SectionContent {...props} section={section} />
          </section>
        </div>
      </div>
    </div>
  );
}

function SectionContent(props: SettingsScreenProps & { section: SettingsSection }) {
  switch (props.section) {
    case "General":
      return <GeneralSection />;
    case "Agent":
      return (
        <>
          <p>Choose and test an installed CLI. Scheduled runs use your existing setup.</p>
          {props.agentPanel ?? <Unavailable>Agent setup is available in the desktop app.</Unavailable>}
        </>
      );
    case "Markets":
      return props.marketsPanel ?? <Unavailable>Asset settings are available in the desktop app.</Unavailable>;
    case "Maker risk":
      return <>{props.makerRiskPanel}</>;
    case "Notifications":
      return <NotificationsSection notifications={props.notifications} />;
    case "Account & security":
      return <AccountSection {...props} />;
    case "About & updates":
      return <AboutSection {...props} />;
  }
}


function Choice<T extends string>({
  legend,
  value,
  options,
  onChange,
}: {
  legend: string;
  value: T;
  options: readonly (readonly [T, string])[];
  onChange(value: T): void;
}) {
  return (
    <fieldset className="choice">
      <legend>{legend}</legend>
      {options.map(([option, label]) => (
        <label key={option}>
          <input type="radio" name={legend} checked={value === option} onChange={() => onChange(option)} />
          {label}
        </label>
      ))}
    </fieldset>
  );
}

function GeneralSection() {
  const { settings, update } = useSettings();
  const set = (change: Partial<Settings>) => update({ ...settings, ...change });
  return (
    <>
      <Choice
        legend="Time display"
        value={settings.timeZone}
        options={[
          ["utc", "UTC"],
          ["local", "Local time"],
        ]}
        onChange={(timeZone) => set({ timeZone })}
      />
      <p className="hint">
        Applies to sheet times, history and the status clock. Contract times are always shown in UTC, the time they
        settle.
      </p>
      <Choice
        legend="Density"
        value={settings.density}
        options={[
          ["compact", "Compact"],
          ["comfortable", "Comfortable"],
        ]}
        onChange={(density) => set({ density })}
      />
      <Choice
        legend="Motion"
        value={settings.motion}
        options={[
          ["system", "Follow system"],
          ["reduce", "Reduce motion"],
        ]}
        onChange={(motion) => set({ motion })}
      />
      <p className="hint">Market data never animates. Reduce motion also keeps the sign-in artwork static.</p>
    </>
  );
}

export const NOTIFICATIONS_ENABLED = "Notifications enabled.";
export const NOTIFICATIONS_REFUSED = platformText(
  "Notifications are not allowed. In macOS System Settings → Notifications, enable Veltrano, then try again.",
);
export const NOTIFICATIONS_UNAVAILABLE = "Notifications are unavailable. You can keep using the app.";

function NotificationsSection({ notifications }: { notifications: DesktopNotifications }) {
  const { settings, update } = useSettings();
  const [asking, setAsking] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const flags = settings.notifications;
  const setFlags = (change: Partial<NotificationSettings>) =>
    update({ ...settings, notifications: { ...flags, ...change } });

  const toggleEnabled = async (on: boolean) => {
    if (!on) {
      setFlags({ enabled: false });
      setStatus(null);
      return;
    }
    setAsking(true);
    try {
      const granted = (await notifications.granted()) || (await notifications.request());
      if (granted) {
        setFlags({ enabled: true });
        setStatus(NOTIFICATIONS_ENABLED);
      } else {
        setStatus(NOTIFICATIONS_REFUSED);
      }
    } catch {
      setStatus(NOTIFICATIONS_UNAVAILABLE);
    } finally {
      setAsking(false);
    }
  };

  const boxes: [keyof NotificationSettings, string][] = [
    ["stop", "STOP latched"],
    ["connection", "Connection lost or restored"],
    ["agent", "Agent failure"],
    ["fills", "New fills"],
  ];
  return (
    <>
      <p>
        {platformText(
          "Optional macOS notifications. Permission is requested only when you enable them. Bodies contain no account or key identifiers.",
        )}
      </p>
      <label className="check">
        <input
          type="checkbox"
          checked={flags.enabled}
          disabled={asking}
          onChange={(event) => void toggleEnabled(event.target.checked)}
        />
        {platformText("Enable macOS notifications")}
      </label>
      {boxes.map(([flag, label]) => (
        <label key={flag} className="check nested">
          <input
            type="checkbox"
            checked={flags[flag]}
            disabled={asking}
            onChange={(event) => setFlags({ [flag]: event.target.checked })}
          />
          {label}
        </label>
      ))}
      {status ? <p role="status">{status}</p> : null}
    </>
  );
}

function CopyButton({ label, subject, text }: { label: string; subject: string; text: string | null | undefined }) {
  const [status, setStatus] = useState<string | null>(null);
  const copy = () => {
    if (!text || !navigator.clipboard) {
      setStatus(`Could not copy the ${subject.toLowerCase()}.`);
      return;
    }
    navigator.clipboard.writeText(text).then(
      () => setStatus(`${subject} copied.`),
      () => setStatus(`Could not copy the ${subject.toLowerCase()}.`),
    );
  };
  return (
    <>
      <button type="button" onClick={copy} disabled={!text}>
        {label}
      </button>
      {status ? <span role="status">{status}</span> : null}
    </>
  );
}

function memberSince(createdAt: number | undefined): string {
  if (typeof createdAt !== "number" || !Number.isFinite(createdAt) || createdAt <= 0) return "Not available";
  // The exchange gives seconds or milliseconds since the epoch.
  const ms = createdAt < 1e12 ? createdAt * 1000 : createdAt;
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return "Not available";
  return date.toLocaleDateString("en-US", { year: "numeric", month: "long", day: "numeric", timeZone: "UTC" });
}

function AccountSection({ snapshot, busy, onSignOut, openWebLink }: SettingsScreenProps) {
  const [linkError, setLinkError] = useState<string | null>(null);
  const profile = snapshot?.accountProfile ?? null;
  const accountId = snapshot?.signedIn && !snapshot.credentialCleanupPending ? snapshot.accountId : null;
  const keyId = typeof snapshot?.market?.deviceKeyId === "string" ? snapshot.market.deviceKeyId : null;
  const referral = profile?.referralUrl ?? null;
  const openAccountPage = () => {
    setLinkError(null);
    if (!openWebLink) {
      setLinkError("Could not open your browser. Try again.");
      return;
    }
    openWebLink(ACCOUNT_PAGE_URL).catch(() => setLinkError("Could not open your browser. Try again."));
  };
  const signOutDisabled = busy || !snapshot?.signedIn || snapshot.credentialCleanupPending;
  return (
    <>
      <dl className="settings-facts">
        <dt>Display name</dt>
        <dd>{profile?.displayName ?? "Not available"}</dd>
        <dt>Account ID</dt>
        <dd>
          {accountId ?? "Not available"} <CopyButton label="Copy account ID" subject="Account ID" text={accountId} />
        </dd>
        <dt>Member since</dt>
        <dd>{memberSince(profile?.createdAt)}</dd>
        {referral ? (
          <>
            <dt>Referral link</dt>
            <dd>
              {profile?.referralCode ? `${profile.referralCode} · ` : ""}
              {referral} <CopyButton label="Copy referral link" subject="Referral link" text={referral} />
            </dd>
          </>
        ) : null}
        <dt>This device</dt>
        <dd>{snapshot?.deviceName ?? "Not available"}</dd>
        <dt>Device key ID</dt>
        <dd>{keyId ? `${keyId.slice(0, 8)}…` : "Not available"}</dd>
      </dl>
      <div className="settings-actions">
        <button type="button" onClick={openAccountPage}>
          Edit profile on web ↗
        </button>
        <button type="button" onClick={openAccountPage}>
          Manage API keys and devices on web ↗
        </button>
      </div>
      {linkError ? <p role="alert">{linkError}</p> : null}
      <button type="button" className="destructive-outline" disabled={signOutDisabled} onClick={onSignOut}>
        Sign out of this device
      </button>
    </>
  );
}

function LicenseText({ url }: { url: string }) {
  const [text, setText] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    fetch(url)
      .then((response) => (response.ok ? response.text() : Promise.reject(new Error(String(response.status)))))
      .then(
        (body) => alive && setText(body),
        () => alive && setText("The licence text could not be loaded."),
      );
    return () => {
      alive = false;
    };
  }, [url]);
  return <pre className="license-text">{text ?? "Loading…"}</pre>;
}

function AboutSection({ updateStatus, onCheckForUpdates, openWebLink }: SettingsScreenProps) {
  const [linkError, setLinkError] = useState<string | null>(null);
  const openAccount = () => {
    setLinkError(null);
    (openWebLink ? openWebLink(ACCOUNT_PAGE_URL) : Promise.reject(new Error("outside the app"))).catch(
      (failure: unknown) => setLinkError(rejectionText(failure, "Could not open your browser. Try again.")),
    );
  };
  return (
    <>
      <h3>Veltrano</h3>
      <p>Version {appVersion}</p>
      <p>Your agent makes the market. Suggested parameters are not financial advice.</p>
      <button type="button" onClick={onCheckForUpdates}>
        Check for updates
      </button>
      {updateStatus ? <p role="status">{updateStatus}</p> : null}
      <h4>Open-source licenses</h4>
      <details>
        <summary>Inter · SIL Open Font License 1.1</summary>
        <LicenseText url="/licenses/Inter-OFL.txt" />
      </details>
      <details>
        <summary>three.js 0.170.0 · MIT</summary>
        <LicenseText url="/licenses/three-LICENSE.txt" />
      </details>
      <details>
        <summary>lightweight-charts 5.4.0 · Apache-2.0</summary>
        <LicenseText url="/licenses/lightweight-charts-LICENSE.txt" />
      </details>
      <p className="hint">Built with React (MIT) and shown by GTK 3 and WebKitGTK (LGPL-2.1).</p>
      <p className="hint">Agent replies are drawn with react-markdown and remark-gfm (MIT).</p>
      <button type="button" className="link-button" onClick={openAccount}>
        Account on web ↗
      </button>
      {linkError ? <p role="alert">{linkError}</p> : null}
    </>
  );
}
