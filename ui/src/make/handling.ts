// The Make lane's handling modes as the page names them.
import type { HandlingMode } from "./types";

export interface HandlingModeText {
  value: HandlingMode;
  label: string;
  explanation: string;
  caption: string;
}

export const HANDLING_MODES: readonly HandlingModeText[] = [
  {
    value: "approveRequests",
    label: "Approve requests",
    explanation:
      "Approve an RFQ before pricing. That approval covers its initial quote and updates within the hard limits.",
    caption: "This RFQ · initial quote + updates within limits",
  },
  {
    value: "approveQuotes",
    label: "Approve quotes",
    explanation: "Review every exact quote or update before it is published.",
    caption: "Approve every exact quote/update",
  },
  {
    value: "automatic",
    label: "Automatic",
    explanation:
      "Price and publish without a human approval, within the reviewed hard limits, only after explicit activation.",
    caption: "Publishes within limits after activation",
  },
];

export const NO_HANDLING_MODE = "No handling mode selected";

/** The mode's label, or "No handling mode selected" for a missing or unknown one. */
export function handlingModeLabel(mode: string | null | undefined): string {
  return HANDLING_MODES.find((entry) => entry.value === mode)?.label ?? NO_HANDLING_MODE;
}
