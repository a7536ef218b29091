import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import type { AccountProfile } from "../model/snapshots";
import { appSnapshot } from "../test/fixtures";
import { testRoot } from "../test/dom";
import { AccountMenu, BROWSER_FAILED, type AccountMenuProps } from "./AccountMenu";
import { accountMenuView, displayName, initials, memberSince } from "./accountFacts";
import { PORTFOLIO_URL, WEB_LINK_NOT_ALLOWED, allowedWebLink, openWebLink } from "./webLinks";

describe("web links", () => {
  it.each([
    ["https://veltrano.example/portfolio", "https://veltrano.example/portfolio"],
    ["https://veltrano.example/leaderboard", "https://veltrano.example/leaderboard"],
    ["https://veltrano.example/account", "https://veltrano.example/account"],
    ["https://docs.anthropic.com/docs/en/setup", "https://docs.anthropic.com/docs/en/setup"],
    ["https://developers.openai.com/codex/cli/", "https://developers.openai.com/codex/cli/"],
    ["https://veltrano.example/portfolio?tab=open", undefined],
    ["https://veltrano.example/portfolio?", undefined],
    ["https://veltrano.example/portfolio#top", undefined],
    ["https://user:secret@veltrano.example/portfolio", undefined],
    ["http://veltrano.example/portfolio", undefined],
    ["https://veltrano.example/settings", undefined],
    ["https://veltrano.example.evil/portfolio", undefined],
    ["javascript:alert(1)", undefined],
    ["not a link", undefined],
  ])("%s → %s", (text, expected) => {
    expect(allowedWebLink(text)).toBe(expected);
  });

  it("refuses a portfolio link with a query before anything is sent", async () => {
    const open = vi.fn(async () => null);
    await expect(openWebLink(open, `${PORTFOLIO_URL}?ref=1`)).rejects.toBe(WEB_LINK_NOT_ALLOWED);
    expect(open).not.toHaveBeenCalled();
    await openWebLink(open, PORTFOLIO_URL);
    expect(open).toHaveBeenCalledWith(PORTFOLIO_URL);
  });
});

const profile = (overrides: Partial<AccountProfile> = {}): AccountProfile => ({
  id: "prof-9z1k",
  createdAt: Date.UTC(2025, 2, 9, 23, 30),
  displayName: "ada lovelace king",
  leaderboardOptIn: false,
  referralCode: null,
  referralUrl: null,
  ...overrides,
});

describe("account facts", () => {
  it.each([
    [profile(), "acct-00ab12cd", "ada lovelace king", "AL"],
    [profile({ displayName: "  Zoë  " }), "acct-00ab12cd", "Zoë", "Z"],
    [profile({ displayName: "   " }), "acct-00ab12cd", "Trader 12CD", "◎"],
    [profile({ displayName: null }), null, "Trader 9Z1K", "◎"],
    [null, null, "Trader", "◎"],
  ])("name and initials of %j with %s", (given, accountId, name, letters) => {
    expect(displayName(given, accountId)).toBe(name);
    expect(initials(given)).toBe(letters);
  });

  it.each([
    [Date.UTC(2025, 2, 9, 23, 30), "utc", "Mar 9, 2025"],
    [0, "utc", "Not available"],
    [-5, "local", "Not available"],
    [Number.NaN, "utc", "Not available"],
    [8.64e15 + 1, "utc", "Not available"],
    [undefined, "utc", "Not available"],
  ] as const)("member since %s (%s) reads %s", (createdAt, zone, expected) => {
    expect(memberSince(createdAt, zone)).toBe(expected);
  });
});

const dom = testRoot();

function menuProps(overrides: Partial<AccountMenuProps> = {}): AccountMenuProps {
  const snapshot = appSnapshot(
    { signedIn: true, accountId: "acct-00ab12cd", accountProfile: profile({ referralUrl: "https://veltrano.example/r/ada" }) },
    {
      account: {
        balance: "10",
        pots: { pnl: "-3.5", credit: "1", deposit: "100", withdrawable: null, withdrawableStatus: "conservative" },
      } as never,
    },
  );
  return {
    account: accountMenuView(snapshot),
    busy: false,
    collapsed: false,
    timeZone: "utc",
    onOpenSettings: vi.fn(),
    onOpenConsole: vi.fn(),
    onCheckForUpdates: vi.fn(),
    onSignOut: vi.fn(),
    openLink: vi.fn(async () => null),
    ...overrides,
  };
}

const menuButton = () => dom.host.querySelector<HTMLButtonElement>("[aria-label='Account menu']")!;
const items = () => [...dom.host.querySelectorAll<HTMLButtonElement>("[role=menuitem]")];
const item = (start: string) => items().find((candidate) => candidate.textContent?.startsWith(start))!;
const key = (target: Element, name: string) =>
  act(() => {
    target.dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true }));
  });
const settle = () => act(async () => {});

describe("AccountMenu", () => {
  it("opens from the keyboard on its first item and moves with wrapping arrows, Home and End", () => {
    dom.render(<AccountMenu {...menuProps()} />);
    expect(menuButton().textContent).toBe("ALada lovelace king");
    key(menuButton(), "ArrowDown");
    const menu = dom.host.querySelector("[role=menu]")!;
    expect(menu.getAttribute("aria-label")).toBe("Account");
    expect(document.activeElement).toBe(item("Copy account ID"));
    key(menu, "ArrowUp");
    expect(document.activeElement).toBe(item("Sign out"));
    key(menu, "ArrowDown");
    expect(document.activeElement).toBe(item("Copy account ID"));
    key(menu, "End");
    expect(document.activeElement).toBe(item("Sign out"));
    key(menu, "Home");
    expect(document.activeElement).toBe(item("Copy account ID"));
    key(menu, "Escape");
    expect(dom.host.querySelector("[role=menu]")).toBeNull();
    expect(document.activeElement).toBe(menuButton());
  });

  it("shows the identity, the pots and every entry in order", () => {
    dom.render(<AccountMenu {...menuProps()} />);
    act(() => menuButton().click());
    const text = dom.host.querySelector("[role=menu]")!.textContent;
    expect(text).toContain("acct-00a…");
    expect(text).toContain("Member since Mar 9, 2025");
    expect(text).toContain("Profit (P)−$3.5");
    expect(text).toContain("Withdrawable—");
    expect(text).toContain("Lower while your quote sheets are live.");
    expect(text).not.toContain("Demo");
    expect(items().map((button) => button.textContent)).toEqual([
      "Copy account ID",
      "Agent connection",
      "Agent console",
      "Settings… Ctrl+,",
      "Copy referral link",
      "Portfolio ↗",
      "Leaderboard ↗",
      "Account & API keys ↗",
      "Check for updates",
      "About Veltrano",
      "Sign out",
    ]);
  });

  it("opens the portfolio page and reports a browser that did not open", async () => {
    const openLink = vi.fn(async () => null);
    dom.render(<AccountMenu {...menuProps({ openLink })} />);
    act(() => menuButton().click());
    act(() => item("Portfolio ↗").click());
    await settle();
    expect(openLink).toHaveBeenCalledWith("https://veltrano.example/portfolio");
    expect(dom.host.querySelector("[role=menu]")).toBeNull();

    openLink.mockRejectedValueOnce("Could not open your browser");
    act(() => menuButton().click());
    act(() => item("Leaderboard ↗").click());
    await settle();
    expect(dom.host.querySelector("[role=status]")?.textContent).toBe(BROWSER_FAILED);
  });

  it("says when a copy fails and keeps sign-out disabled during a credential cleanup", async () => {
    const props = menuProps({ clipboard: { writeText: vi.fn(async () => Promise.reject(new Error("denied"))) } });
    dom.render(<AccountMenu {...props} account={{ ...props.account, cleanupPending: true }} />);
    act(() => menuButton().click());
    expect(item("Sign out").disabled).toBe(true);
    act(() => item("Copy referral link").click());
    await settle();
    expect(dom.host.querySelector("[role=status]")?.textContent).toBe("Could not copy the referral link.");
  });

  it("sends each entry to its place", () => {
    const props = menuProps();
    dom.render(<AccountMenu {...props} />);
    const choose = (label: string) => {
      act(() => menuButton().click());
      act(() => item(label).click());
    };
    choose("Agent connection");
    choose("Settings…");
    choose("About Veltrano");
    choose("Agent console");
    choose("Sign out");
    expect(vi.mocked(props.onOpenSettings).mock.calls).toEqual([["Agent"], ["General"], ["About & updates"]]);
    expect(props.onOpenConsole).toHaveBeenCalledOnce();
    expect(props.onSignOut).toHaveBeenCalledOnce();
  });
});
