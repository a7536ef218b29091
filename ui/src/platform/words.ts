// The page's texts name macOS things; on this platform only the platform words change. One table,
// applied where such a text is shown.
const REPLACEMENTS: readonly (readonly [string, string])[] = [
  ["macOS System Settings → Notifications", "the system notification settings"],
  ["macOS notifications", "desktop notifications"],
  ["this Mac", "this computer"],
  ["⌘,", "Ctrl+,"],
  ["the Keychain", "the system keyring"],
  ["Keychain", "system keyring"],
  ["Press Return", "Press Enter"],
  // The agent runs in the user's login shell, which may be bash as well as zsh.
  [
    "in ~/.zprofile or ~/.zshenv, not ~/.zshrc,",
    "in ~/.zprofile or ~/.zshenv, not ~/.zshrc (zsh), or in ~/.bash_profile or ~/.profile, not ~/.bashrc (bash),",
  ],
];

// "Terminal" is one application there and any terminal here: "A terminal" opening a sentence,
// "a terminal" elsewhere.
const TERMINAL_OPENING = /(^|[.!?:]\s+)Terminal\b/g;
const TERMINAL = /\bTerminal\b/g;

export function platformText(text: string): string {
  let result = text;
  for (const [mac, here] of REPLACEMENTS) result = result.replaceAll(mac, here);
  return result.replace(TERMINAL_OPENING, "$1A terminal").replace(TERMINAL, "a terminal");
}
