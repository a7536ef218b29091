import "@fontsource-variable/inter";
import "./styles.css";

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { BrandScreen } from "./shell/BrandScreen";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <BrandScreen />
  </StrictMode>,
);
