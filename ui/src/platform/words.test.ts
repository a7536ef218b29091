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
    ["No platform words here.", "No platform words here."],
  ])("%s", (mac, here) => {
    expect(platformText(mac)).toBe(here);
  });
});
