// Pulling this app's sheets: the withdraw-all bar with its confirmation dialog, the per-asset
// control ("Withdraw", or the withdrawal's state with "Re-enable"), and the one runner through
// which the whole screen sends "sheet_withdrawal_action", one action at a time.
import { memo, useCallback, useEffect, useRef, useState } from "react";
import { call } from "../bridge/commands";
import { rejectionText } from "../model/startup";
import { withdrawalStatus, type AssetWithdrawal } from "./quoteGrid";

export type WithdrawalAction = { kind: "withdraw"; asset: string } | { kind: "reenable"; asset: string } | { kind: "withdrawAll" };

export type SendWithdrawal = (args: { accountId: string; revision: number; action: WithdrawalAction }) => Promise<unknown>;

export const nativeSendWithdrawal: SendWithdrawal = (args) => call("sheet_withdrawal_action", args);

export const WITHDRAWAL_FAILED = "The withdrawal action could not be completed.";

export interface WithdrawalRunner {
  running: boolean;
  error: string | null;
  /** Sends one action; dropped while another runs or without an account. */
  run(action: WithdrawalAction): void;
}

/**
 * The screen's runner. The account and the workflow's withdrawal revision are read when the action
 * starts; the reply is not used (the native side pushes a new application snapshot).
 */
export function useWithdrawalRunner(send: SendWithdrawal, accountId: string | null, revision: number): WithdrawalRunner {
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const busy = useRef(false);
  const latest = useRef({ send, accountId, revision });
  latest.current = { send, accountId, revision };
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const run = useCallback((action: WithdrawalAction) => {
    const { send: sendNow, accountId: account, revision: withdrawalRevision } = latest.current;
    if (busy.current || !account) return;
    busy.current = true;
    setRunning(true);
    setError(null);
    sendNow({ accountId: account, revision: withdrawalRevision, action }).then(
      () => undefined,
      (failure: unknown) => {
        if (alive.current) setError(rejectionText(failure, WITHDRAWAL_FAILED));
      },
    ).finally(() => {
      busy.current = false;
      if (alive.current) setRunning(false);
    });
  }, []);
  return { running, error, run };
}

export const WithdrawAllBar = memo(function WithdrawAllBar({
  disabled,
  error,
  onConfirm,
}: {
  /** An action runs, or no account is signed in. */
  disabled: boolean;
  error: string | null;
  onConfirm(): void;
}) {
  const [open, setOpen] = useState(false);
  return (
    <div className="withdraw-all-bar">
      <p className="hint">
        Withdraw all pulls the quotes this app posted. STOP pulls every quote on your account and pauses your agent.
      </p>
      <button type="button" disabled={disabled} onClick={() => setOpen(true)}>
        Withdraw all
      </button>
      {error ? (
        <p className="notice error" role="alert">
          {error}
        </p>
      ) : null}
      {open ? (
        <div
          role="dialog"
          aria-modal="true"
          aria-label="Withdraw this app’s sheets"
          className="withdraw-dialog"
          onKeyDown={(event) => {
            if (event.key === "Escape") {
              event.stopPropagation();
              setOpen(false);
            }
          }}
        >
          <h3>Withdraw this app’s sheets</h3>
          <p>
            Withdraw every sheet this app posted? Other device keys and existing trades are unaffected. Your agent keeps
            running, with these assets excluded until you re-enable them.
          </p>
          <div className="dialog-actions">
            <button
              type="button"
              className="danger"
              disabled={disabled}
              onClick={() => {
                setOpen(false);
                onConfirm();
              }}
            >
              Confirm withdraw all
            </button>
            <button type="button" autoFocus onClick={() => setOpen(false)}>
              Keep sheets
            </button>
          </div>
        </div>
      ) : null}
    </div>
  );
});

/** The per-asset control of the quote grid's asset cell. */
export function AssetWithdrawalControl({
  asset,
  withdrawal,
  disabled,
  onAction,
}: {
  asset: string;
  withdrawal: AssetWithdrawal | undefined;
  disabled: boolean;
  onAction(action: WithdrawalAction): void;
}) {
  if (!withdrawal?.withdrawn) {
    return (
      <div className="asset-withdrawal">
        <button type="button" className="quiet" disabled={disabled} onClick={() => onAction({ kind: "withdraw", asset })}>
          Withdraw
        </button>
      </div>
    );
  }
  const confirmed = withdrawal.state === "confirmed";
  return (
    <div className="asset-withdrawal">
      <span className={withdrawal.state === "failed" ? "withdrawal-status error" : "withdrawal-status"} role="status">
        {withdrawalStatus(withdrawal)}
      </span>
      {withdrawal.state === "failed" ? (
        <>
          {withdrawal.error ? <span className="withdrawal-error">{withdrawal.error}</span> : null}
          <button type="button" className="quiet" disabled={disabled} onClick={() => onAction({ kind: "withdraw", asset })}>
            Retry withdrawal
          </button>
        </>
      ) : null}
      <button type="button" className="quiet" disabled={disabled || !confirmed} onClick={() => onAction({ kind: "reenable", asset })}>
        Re-enable
      </button>
    </div>
  );
}
