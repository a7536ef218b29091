import { useEffect } from "react";
import { subscription, type Unsubscribe } from "../bridge/native";

/**
 * Opens the settings from the application menu's "Settings…" inside the desktop shell, or from
 * Ctrl+, outside it. Active while signed in without a pending cleanup.
 */
export function useSettingsShortcut(
  active: boolean,
  open: () => void,
  onOpenSettings: ((handler: () => void) => Promise<Unsubscribe>) | undefined,
): void {
  useEffect(() => {
    if (!active) return;
    if (onOpenSettings) {
      return subscription(
        () => onOpenSettings(() => open()),
        (failure) => console.warn("Veltrano: Settings shortcut unavailable", failure),
      );
    }
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "," || event.repeat) return;
      if (!event.ctrlKey || event.altKey || event.shiftKey || event.metaKey) return;
      event.preventDefault();
      open();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [active, open, onOpenSettings]);
}
