// The shell's hold on the strategy review: whether it is open, whether the chat is open over it
// and which turn it reviews. The shell's one opener (`OpenReview`) reaches the sheet chat's
// "Review plan" and the sheets terminal's review button.
import type { ReactNode } from "react";
import type { FrozenReview } from "./reviewModel";

export interface ReviewState {
  open: boolean;
  /** The chat is open over the review. */
  editing: boolean;
  /** The binding and the reviewed turn, frozen when the review opened. */
  frozen: FrozenReview | null;
  /** Counts openings: each opening is a fresh review. */
  session: number;
}

export const REVIEW_CLOSED: ReviewState = { open: false, editing: false, frozen: null, session: 0 };

/** Opens the review of a turn (none: the newest with a preview), optionally with the chat over it. */
export type OpenReview = (turnId?: number | null, editing?: boolean) => void;

export function openedReview(state: ReviewState, frozen: FrozenReview, editing = false): ReviewState {
  return { open: true, editing, frozen, session: state.session + 1 };
}

export function closedReview(state: ReviewState): ReviewState {
  return state.open ? { ...state, open: false, editing: false } : state;
}

/** The chat over the review, under "Edit strategy"; "Cancel" returns to the review. */
export function ReviewEditPanel({ chat, onCancel }: { chat: ReactNode; onCancel(): void }) {
  return (
    <section className="review-edit" aria-label="Edit strategy">
      <header className="review-edit-header">
        <h2>Edit strategy</h2>
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
      </header>
      {chat}
    </section>
  );
}
