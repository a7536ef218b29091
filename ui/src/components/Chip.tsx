import type { ReactNode } from "react";

export function Chip({ tone = "neutral", icon = "○", children }: { tone?: string; icon?: string; children: ReactNode }) {
  return (
    <span className={`make-chip make-chip-${tone}`}>
      <span aria-hidden="true">{icon}</span>
      {children}
    </span>
  );
}
