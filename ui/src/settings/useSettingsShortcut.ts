import { useEffect } from "react";
import type { Unsubscribe } from "../bridge/native";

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
      let alive = true;
      let unsubscribe: Unsubscribe | undefined;
      onOpenSettings(() => open()).then(
        (off) => {
          if (alive) unsubscribe = off;
          else off();
        },
        (failure: unknown) => console.warn("Veltrano: Settings shortcut unavailable", failure),
      );
      return () => {
        alive = false;
        unsubscribe?.();
      };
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
