// The account menu in the sidebar: who is signed in, the balance pots, the exchange's web pages,
// settings, updates and sign-out. A menu button with the usual keyboard: arrows open it and move
// (wrapping), Home and End jump, Escape closes it and returns to the button, Tab or a press
// outside closes it.
import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { formatUsdText } from "../format/money";
import { platformText } from "../platform/words";
import type { SettingsSection } from "../settings/SettingsScreen";
import {
  displayName as nameOf,
  initials as initialsOf,
  memberSince as memberSinceOf,
  withdrawableNote,
  type AccountMenuView,
} from "./accountFacts";
import {
  ACCOUNT_URL,
  LEADERBOARD_URL,
  PORTFOLIO_URL,
  WEB_LINK_NOT_ALLOWED,
  openWebLink,
  type WebLinkOpener,
} from "./webLinks";

export const BROWSER_FAILED = "Could not open your browser. Try again.";

export interface AccountMenuProps {
  account: AccountMenuView;
  busy: boolean;
  /** The sidebar shows icons only: the button shows the initials alone. */
  collapsed: boolean;
  timeZone: "utc" | "local";
  onOpenSettings(section: SettingsSection): void;
  /** Offered when the console can be shown. */
  onOpenConsole?: () => void;
  onCheckForUpdates(): void;
  onSignOut(): void;
  openLink?: WebLinkOpener;
  clipboard?: Pick<Clipboard, "writeText">;
}

function menuItems(menu: HTMLElement | null): HTMLButtonElement[] {
  return Array.from(menu?.querySelectorAll<HTMLButtonElement>("[role='menuitem']:not(:disabled)") ?? []);
}

export function AccountMenu(props: AccountMenuProps) {
  const { account, busy } = props;
  const [open, setOpen] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const name = nameOf(account.profile, account.accountId);
  const referral = account.profile?.referralUrl || null;
  const pots = account.pots;

  // The first enabled item takes the focus when the menu opens.
  useEffect(() => {
    if (open) menuItems(menuRef.current)[0]?.focus();
  }, [open]);

  // A press outside the button and the menu closes it.
  useEffect(() => {
    if (!open) return;
    const onPress = (event: PointerEvent | MouseEvent) => {
      const target = event.target as Node | null;
      if (target && (menuRef.current?.contains(target) || buttonRef.current?.contains(target))) return;
      setOpen(false);
    };
    document.addEventListener("pointerdown", onPress);
    document.addEventListener("mousedown", onPress);
    return () => {
      document.removeEventListener("pointerdown", onPress);
      document.removeEventListener("mousedown", onPress);
    };
  }, [open]);

  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) buttonRef.current?.focus();
  };

  const onButtonKey = (event: ReactKeyboardEvent) => {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      setOpen(true);
    }
  };

  const onMenuKey = (event: ReactKeyboardEvent) => {
    const items = menuItems(menuRef.current);
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    const move = (index: number) => {
      event.preventDefault();
      items[(index + items.length) % items.length]?.focus();
    };
    switch (event.key) {
      case "Escape":
        event.preventDefault();
        close(true);
        break;
      case "Tab":
        setOpen(false);
        break;
      case "ArrowDown":
        move(at + 1);
        break;
      case "ArrowUp":
        move(at < 0 ? -1 : at - 1);
        break;
      case "Home":
        move(0);
        break;
      case "End":
        move(items.length - 1);
        break;
    }
  };

  const choose = (action: () => void) => () => {
    close(false);
    action();
  };

  const copy = (text: string | null, subject: string) => {
    setStatus(null);
    const failed = () => setStatus(`Could not copy the ${subject}.`);
    if (!text || !props.clipboard) return failed();
    props.clipboard.writeText(text).then(() => undefined, failed);
  };

  const link = (url: string) => () => {
    setStatus(null);
    close(false);
    openWebLink(props.openLink, url).catch((failure: unknown) =>
      setStatus(failure === WEB_LINK_NOT_ALLOWED ? WEB_LINK_NOT_ALLOWED : BROWSER_FAILED),
    );
  };

  const signOutDisabled = busy || !account.signedIn || account.cleanupPending;
  const since = memberSinceOf(account.profile?.createdAt, props.timeZone);
  const item = (label: string, onClick: () => void, extra?: { disabled?: boolean; hint?: string }) => (
    <button type="button" role="menuitem" disabled={extra?.disabled} onClick={onClick}>
      {label}
      {extra?.hint ? <kbd>{extra.hint}</kbd> : null}
    </button>
  );

  return (
    <div className="account-menu">
      <button
        ref={buttonRef}
        type="button"
        className="account-menu-button"
        aria-label="Account menu"
        aria-haspopup="menu"
        aria-expanded={open}
        title={props.collapsed ? name : undefined}
        onClick={() => setOpen((value) => !value)}
        onKeyDown={onButtonKey}
      >
        <span className="account-initials" aria-hidden="true">
          {initialsOf(account.profile)}
        </span>
        {props.collapsed ? null : <span className="account-name">{name}</span>}
      </button>
      {status ? (
        <p className="account-menu-status" role="status">
          {status}
        </p>
      ) : null}
      {open ? (
        <div ref={menuRef} role="menu" aria-label="Account" className="account-menu-popup" onKeyDown={onMenuKey}>
          <div className="account-identity" role="none">
            <strong>{name}</strong> {account.demo ? <span className="chip">Demo</span> : null}
            <span className="account-id">
              {account.accountId ? `${account.accountId.slice(0, 8)}…` : "Account ID unavailable"}
            </span>
          </div>
          {item("Copy account ID", () => copy(account.accountId, "account ID"))}
          {since !== "Not available" ? (
            <p className="account-since" role="none">
              Member since {since}
            </p>
          ) : null}
          {pots ? (
            <section className="account-pots" role="none" aria-label="Balance">
              <h4>Balance</h4>
              <dl>
                <dt>Profit (P)</dt>
                <dd>{potText(pots.pnl)}</dd>
                <dt>Credit (C)</dt>
                <dd>{potText(pots.credit)}</dd>
                <dt>Deposits (D)</dt>
                <dd>{potText(pots.deposit)}</dd>
                <dt>Withdrawable</dt>
                <dd>{potText(pots.withdrawable)}</dd>
              </dl>
              {withdrawableNote(pots.withdrawableStatus) ? (
                <p className="hint">{withdrawableNote(pots.withdrawableStatus)}</p>
              ) : null}
            </section>
          ) : null}
          {item("Agent connection", choose(() => props.onOpenSettings("Agent")))}
          {props.onOpenConsole ? item("Agent console", choose(props.onOpenConsole)) : null}
          {item("Settings… ", choose(() => props.onOpenSettings("General")), { hint: platformText("⌘,") })}
          {referral ? item("Copy referral link", () => copy(referral, "referral link")) : null}
          {item("Portfolio ↗", link(PORTFOLIO_URL))}
          {item("Leaderboard ↗", link(LEADERBOARD_URL))}
          {item("Account & API keys ↗", link(ACCOUNT_URL))}
          {item("Check for updates", choose(props.onCheckForUpdates))}
          {item("About Veltrano", choose(() => props.onOpenSettings("About & updates")))}
          <hr role="separator" />
          {item("Sign out", choose(props.onSignOut), { disabled: signOutDisabled })}
        </div>
      ) : null}
    </div>
  );
}

function potText(value: string | null | undefined): string {
  return value === null || value === undefined ? "—" : formatUsdText(value);
}
