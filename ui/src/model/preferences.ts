// Changes of the asset preferences that the page shell makes.
import {
  assetFlags,
  effectiveQuote,
  preferencesFromAllowed,
  type AssetPreferences,
} from "../settings/storage";

/**
 * Flips one flag. A quote flip rebuilds the preferences so that the allowed list is exactly the
 * tradable assets now quoted (the list to send), which makes the mode "selected".
 */
export function togglePreference(
  preferences: AssetPreferences,
  symbol: string,
  flag: "quote" | "watch",
  tradable: readonly string[],
): { preferences: AssetPreferences; quoted?: string[] } {
  const current = assetFlags(preferences, symbol);
  if (flag === "watch") {
    return {
      preferences: { ...preferences, assets: { ...preferences.assets, [symbol]: { ...current, watch: !current.watch } } },
    };
  }
  const quotedNow = !effectiveQuote(preferences, symbol);
  const quoted = tradable.filter((listed) => (listed === symbol ? quotedNow : effectiveQuote(preferences, listed)));
  return { preferences: preferencesFromAllowed(preferences, quoted, "selected"), quoted };
}
