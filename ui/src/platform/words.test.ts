import { describe, expect, it } from "vitest";
import { platformText } from "./words";

describe("platform words", () => {
  it.each([
    [
      "Notifications are not allowed. In macOS System Settings → Notifications, enable Veltrano, then try again.",
      "Notifications are not allowed. In the system notification settings, enable Veltrano, then try again.",
    ],
    ["Enable macOS notifications", "Enable desktop notifications"],
    ["Sign out of this Mac", "Sign out of this computer"],
    ["Press ⌘, to open Settings", "Press Ctrl+, to open Settings"],
    ["The key stays in the Keychain", "The key stays in the system keyring"],
    ["Open Terminal to sign in", "Open a terminal to sign in"],
    [
      "Terminal opened. Press Return there to run the login command, then finish signing in.",
      "A terminal opened. Press Enter there to run the login command, then finish signing in.",
    ],
    [
      "Could not open Terminal. Copy the command and run it yourself.",
      "Could not open a terminal. Copy the command and run it yourself.",
    ],
    [
      "Sign-in timed out. Use Open Terminal, then Check again.",
      "Sign-in timed out. Use Open a terminal, then Check again.",
    ],
    [
      "Set ANTHROPIC_API_KEY or OPENAI_API_KEY in ~/.zprofile or ~/.zshenv, not ~/.zshrc, or use the CLI’s own setup: ",
      "Set ANTHROPIC_API_KEY or OPENAI_API_KEY in ~/.zprofile or ~/.zshenv, not ~/.zshrc (zsh), or in ~/.bash_profile or ~/.profile, not ~/.bashrc (bash), or use the CLI’s own setup: ",
    ],
    ["No platform words here.", "No platform words here."],
  ])("%s", (mac, here) => {
    expect(platformText(mac)).toBe(here);
  });
});
