import { memo, type ReactNode } from "react";
import { formatUsdCents } from "../format/money";
import { accountVisible, connectionHealthy, type AppSnapshot } from "../model/snapshots";

function tone(text: string): string | undefined {
  if (text.startsWith("−") || text.startsWith("-")) return "down";
  if (text.startsWith("+")) return "up";
  return undefined;
}

export function exchangeStatusText(snapshot: AppSnapshot): string {
  const healthy = connectionHealthy(snapshot.market);
  if (snapshot.stopped) return healthy ? "Connected · stopped" : "Stopped";
  return healthy ? "Connected" : "Reconnecting";
}

export interface AccountBarProps {
  snapshot: AppSnapshot;
  busy: boolean;
  onStop(): void;
  agentSummary?: ReactNode;
}

/**
 * Whether the bar would show the same for `next` as for `previous`: it reads only these parts of
 * the snapshot, so a price tick or a new revision alone leaves it as it is.
 */
export function sameAccountBar(previous: AccountBarProps, next: AccountBarProps): boolean {
  const [a, b] = [previous.snapshot, next.snapshot];
  const [figuresA, figuresB] = [a.market.account, b.market.account];
  return (
    previous.busy === next.busy &&
    previous.onStop === next.onStop &&
    previous.agentSummary === next.agentSummary &&
    a.signedIn === b.signedIn &&
    a.stopped === b.stopped &&
    a.credentialCleanupPending === b.credentialCleanupPending &&
    a.market.connection === b.market.connection &&
    connectionHealthy(a.market) === connectionHealthy(b.market) &&
    figuresA?.balance === figuresB?.balance &&
    figuresA?.lockedCollateral === figuresB?.lockedCollateral &&
    figuresA?.todayProfit === figuresB?.todayProfit &&
    figuresA?.allTimeProfit === figuresB?.allTimeProfit
  );
}

/** The account's figures, the exchange status, the agent summary and STOP. */
export const AccountBar = memo(function AccountBar({ snapshot, busy, onStop, agentSummary }: AccountBarProps) {
  const visible = accountVisible(snapshot);
  const account = snapshot.market.account;
  const figures: [string, string | null | undefined, boolean][] = [
    ["Available", account?.balance, false],
    ["Locked", account?.lockedCollateral, false],
    ["Today", account?.todayProfit, true],
    ["All-time", account?.allTimeProfit, true],
  ];
  const stopDisabled = !snapshot.signedIn || busy || snapshot.stopped || snapshot.credentialCleanupPending;
  return (
    <header className="account-bar">
      <div className="drag-strip account-drag" data-drag-region aria-hidden="true" />
      <dl className="account-figures">
        {figures.map(([label, value, coloured]) => {
          const text = visible ? formatUsdCents(value) : "Not available";
          const direction = coloured ? tone(text) : undefined;
          return (
            <div key={label} className="account-figure">
              <dt>{label}</dt>
              <dd className={direction}>{text}</dd>
            </div>
          );
        })}
      </dl>
      <span className="exchange-status" title={snapshot.market.connection ?? "Connecting"}>
        {exchangeStatusText(snapshot)}
      </span>
      <div className="agent-summary">{agentSummary ?? "Agent not set up"}</div>
      <button type="button" className="stop-button" disabled={stopDisabled} onClick={onStop}>
        STOP
      </button>
    </header>
  );
}, sameAccountBar);
