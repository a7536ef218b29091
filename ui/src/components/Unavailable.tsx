import type { ReactNode } from "react";

/** The state of a screen whose service this build does not have. */
export function Unavailable({ children }: { children: ReactNode }) {
  return (
    <p className="unavailable" role="status">
      {children}
    </p>
  );
}
