// Loads the settings once and offers them, with `update` and the last save error, to every screen.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { DEFAULT_SETTINGS, loadSettings, saveSettings, type Settings } from "./storage";

export const SETTINGS_SAVE_ERROR = "Settings could not be saved. They will reset on restart.";

export interface SettingsContextValue {
  settings: Settings;
  update(next: Settings): void;
  saveError: string | null;
}

const SettingsContext = createContext<SettingsContextValue | null>(null);

export function SettingsProvider({ children }: { children: ReactNode }) {
  const [settings, setSettings] = useState<Settings>(loadSettings);
  const [saveError, setSaveError] = useState<string | null>(null);

  const update = useCallback((next: Settings) => {
    setSettings(next);
    try {
      saveSettings(next);
      setSaveError(null);
    } catch {
      setSaveError(SETTINGS_SAVE_ERROR);
    }
  }, []);

  useEffect(() => {
    document.documentElement.dataset.motion = settings.motion;
  }, [settings.motion]);

  const value = useMemo(() => ({ settings, update, saveError }), [settings, update, saveError]);
  return <SettingsContext.Provider value={value}>{children}</SettingsContext.Provider>;
}

/** The time-zone setting; its default for a screen drawn without the provider. */
export function useTimeZone(): Settings["timeZone"] {
  return useContext(SettingsContext)?.settings.timeZone ?? DEFAULT_SETTINGS.timeZone;
}

export function useSettings(): SettingsContextValue {
  const value = useContext(SettingsContext);
  if (!value) throw new Error("useSettings outside SettingsProvider");
  return value;
}
