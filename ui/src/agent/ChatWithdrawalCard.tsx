// The card in a chat turn with which the user confirms a withdrawal of sheets the agent proposed.
import { useEffect, useRef, useState } from "react";
import { rejectionText } from "../model/startup";
import { withdrawalCard, type WithdrawalProposal } from "../model/chat";
import type { AgentSnapshot } from "../model/snapshots";

export const WITHDRAWAL_FAILED = "Withdrawal could not be confirmed. Check Sheets or ask again.";

export interface ChatWithdrawalCardProps {
  turnId: number;
  proposal: WithdrawalProposal;
  tradable: readonly string[];
  /** "confirm_sheet_withdrawal"; absent outside the desktop app. */
  confirm?: (turnId: number, token: string) => Promise<AgentSnapshot>;
  onSnapshot(agent: AgentSnapshot): void;
}

export function ChatWithdrawalCard({ turnId, proposal, tradable, confirm, onSnapshot }: ChatWithdrawalCardProps) {
  const [confirmedToken, setConfirmedToken] = useState<string | null>(null);
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const view = withdrawalCard(proposal, tradable, confirmedToken === proposal.token);
  if (view.kind === "noListed") {
    return <p className="withdrawal-card hint">This saved withdrawal has no currently listed assets.</p>;
  }

  const request = () => {
    if (waiting || !confirm) return;
    const token = proposal.token;
    setWaiting(true);
    setError(null);
    confirm(turnId, token).then(
      (agent) => {
        if (!alive.current) return;
        setConfirmedToken(token);
        setWaiting(false);
        onSnapshot(agent);
      },
      (failure: unknown) => {
        if (!alive.current) return;
        setWaiting(false);
        setError(rejectionText(failure, WITHDRAWAL_FAILED));
      },
    );
  };

  const { footer } = view;
  return (
    <section className="withdrawal-card" aria-label="Sheet withdrawal proposal">
      <h4>Sheet withdrawal proposal</h4>
      <p className="withdrawal-question">{view.question}</p>
      {proposal.reason ? <p>{proposal.reason}</p> : null}
      <p className="hint">
        Other device keys and existing trades are unaffected. Withdrawn assets stay excluded until you re-enable them.
      </p>
      {footer.kind === "requested" ? (
        <p role="status">Withdrawal requested. Check Sheets for server confirmation.</p>
      ) : footer.kind === "fresh" ? (
        <p>Ask for a fresh withdrawal proposal; your settings or withdrawal state changed.</p>
      ) : (
        <button type="button" disabled={waiting || !confirm} onClick={request}>
          {waiting ? "Requesting withdrawal…" : footer.label}
        </button>
      )}
      {error ? <p role="alert">{error}</p> : null}
    </section>
  );
}
