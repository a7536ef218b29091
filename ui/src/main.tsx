import "@fontsource-variable/inter";
import "./styles.css";

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { nativeBridges } from "./bridge/core";
import { isInsideShell } from "./bridge/native";
import { SettingsProvider } from "./settings/SettingsProvider";
import { AppShell } from "./shell/AppShell";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <SettingsProvider>
      <AppShell bridges={isInsideShell() ? nativeBridges : undefined} />
    </SettingsProvider>
  </StrictMode>,
);
