// Pushed snapshots can wait a moment for a read they start. A screen that reads more data whenever
// a snapshot moves (the Sheets terminal reads its view) registers a gate; a pushed snapshot is then
// handed to the page once the reads its gates started have answered, or PUSH_HOLD_MS has passed,
// so the page changes once for the snapshot and the data read for it, not once for each.
import type { AppSnapshot } from "../model/snapshots";

/** Given a pushed snapshot before the page has it: the read it starts for it, if any. */
export type PushGate = (snapshot: AppSnapshot) => Promise<unknown> | undefined;

/** The longest a pushed snapshot waits for its reads. */
export const PUSH_HOLD_MS = 150;

const gates = new Set<PushGate>();

/** Registers a gate until the returned function is called. */
export function addPushGate(gate: PushGate): () => void {
  gates.add(gate);
  return () => {
    gates.delete(gate);
  };
}

/**
 * Wraps the handler of pushed snapshots: each is handed on at once when no gate starts a read for
 * it, else when those reads have settled or PUSH_HOLD_MS has passed. Snapshots are handed on in
 * the order they came, every one of them: a newer push hands on the one still waiting first.
 */
export function gatePushes(deliver: (snapshot: AppSnapshot) => void): (snapshot: AppSnapshot) => void {
  let waiting: AppSnapshot | undefined;
  let generation = 0;
  const release = (token: number) => {
    if (token !== generation || waiting === undefined) return;
    const snapshot = waiting;
    waiting = undefined;
    deliver(snapshot);
  };
  return (snapshot) => {
    const token = ++generation;
    if (waiting !== undefined) {
      const earlier = waiting;
      waiting = undefined;
      deliver(earlier);
    }
    const reads: Promise<unknown>[] = [];
    for (const gate of gates) {
      try {
        const read = gate(snapshot);
        if (read) reads.push(read);
      } catch {
        // A gate that fails holds nothing.
      }
    }
    if (reads.length === 0) {
      deliver(snapshot);
      return;
    }
    waiting = snapshot;
    void Promise.allSettled(reads).then(() => release(token));
    setTimeout(() => release(token), PUSH_HOLD_MS);
  };
}
