// The page's texts name macOS things; on this platform only the platform words change. One table,
// applied where such a text is shown.
const REPLACEMENTS: readonly (readonly [string, string])[] = [
  ["macOS System Settings → Notifications", "the system notification settings"],
  ["macOS notifications", "desktop notifications"],
  ["this Mac", "this computer"],
  ["⌘,", "Ctrl+,"],
  ["the Keychain", "the system keyring"],
  ["Keychain", "system keyring"],
  ["Terminal", "a terminal"],
];

export function platformText(text: string): string {
  let result = text;
  for (const [mac, here] of REPLACEMENTS) result = result.replaceAll(mac, here);
  return result;
}
