import { connectionHealthy, type AppSnapshot } from "../model/snapshots";

export const CONNECTING_PLACEHOLDER = "Connecting to the Veltrano core…";

export function connectionStatusText(snapshot: AppSnapshot | undefined): string {
  if (!snapshot) return CONNECTING_PLACEHOLDER;
  if (snapshot.credentialCleanupPending) return "Sign-out incomplete";
  if (!snapshot.signedIn) return "○ Signed out";
  const healthy = connectionHealthy(snapshot.market);
  if (healthy && snapshot.stopped) return "Connected · stopped";
  if (snapshot.market.connection === "reconnecting") return "Exchange unreachable, retrying";
  return `Exchange: ${snapshot.stopped ? "stopped" : snapshot.market.connection ?? "connecting"}`;
}

export function ConnectionStatus({ snapshot }: { snapshot: AppSnapshot | undefined }) {
  const lit = !!snapshot && snapshot.signedIn && !snapshot.credentialCleanupPending && connectionHealthy(snapshot.market);
  return (
    <span className="connection-status" role="status">
      <span className={lit ? "status-dot is-lit" : "status-dot"} aria-hidden="true" />
      {connectionStatusText(snapshot)}
    </span>
  );
}
