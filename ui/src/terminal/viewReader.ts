// The reader of the native terminal view and the server clock it carries, shared by the maker
// terminal and "Open trades". Driven by its owner's tick: it reads the view of the visible account
// whenever the native revision moves (one read in flight, at most one start per 250 ms), forgets
// the view and the clock when the account changes, and anchors the server clock on the page's
// monotonic clock whenever a view arrives whose clock is fresh enough.
import { useState } from "react";
import { accountVisible, type AppSnapshot } from "../model/snapshots";
import { CLOCK_AGE_LIMIT_MS } from "./model";
import { readTerminalView, type TerminalView } from "./views";

export const TICK_MS = 250;

/** Where the two screens want the reader to differ. */
export interface ViewReaderRules {
  /** Take an answer only while the latest snapshot still shows the revision it was read for. */
  latestRevisionOnly: boolean;
  /** Stop reading after a failed read or an answer of another shape, until `retry`. */
  haltOnFailure: boolean;
  /** Forget the held view and clock while no account is visible, not only when another shows. */
  forgetWhileSignedOut: boolean;
}

export interface ViewReaderTick {
  reader: (accountId: string) => Promise<unknown>;
  /** The latest snapshot, read again when an answer arrives. */
  latest(): AppSnapshot | undefined;
  /** The page's monotonic clock. */
  now(): number;
  /** Told how each read ended: a usable view, or a failure that halted the reader. */
  onRead?(outcome: "view" | "failed"): void;
}

export class TerminalViewReader {
  view: TerminalView | undefined;
  /** The account whose view is held; null while none is visible. */
  account: string | null = null;
  private anchor: { server: number; page: number } | undefined;
  private readFor: number | undefined;
  private inFlight = false;
  private lastStart = Number.NEGATIVE_INFINITY;
  private halted = false;
  private session = 0;
  /** The last read started, settled once its answer is taken or dropped. */
  private reading: Promise<void> | undefined;

  constructor(private readonly rules: ViewReaderRules) {}

  /**
   * One tick at `pageNow`: follows the visible account of the latest snapshot and starts a read
   * when its revision moved. Returns the visible account (null when none).
   */
  tick(pageNow: number, inputs: ViewReaderTick): string | null {
    const current = inputs.latest();
    const visible = accountVisible(current) ? (current?.accountId ?? null) : null;
    if (visible !== this.account && (visible !== null || this.rules.forgetWhileSignedOut)) {
      this.account = visible;
      this.view = undefined;
      this.anchor = undefined;
      this.readFor = undefined;
    }
    if (!current || !visible) return visible;
    const revision = current.makerTerminalRevision;
    if (!this.halted && !this.inFlight && this.readFor !== revision && pageNow - this.lastStart >= TICK_MS) {
      this.read(visible, revision, inputs);
    }
    return visible;
  }

  /**
   * A tick for a snapshot the page does not show yet (`inputs.latest()` gives it): the read it
   * starts, settled once its answer is held, if it starts one.
   */
  prefetch(pageNow: number, inputs: ViewReaderTick): Promise<void> | undefined {
    const before = this.reading;
    this.tick(pageNow, inputs);
    return this.reading !== before ? this.reading : undefined;
  }

  /** Whether a read started less than a tick before `pageNow` is still in flight. */
  readingFresh(pageNow: number): boolean {
    return this.inFlight && pageNow - this.lastStart < TICK_MS;
  }

  /** The server's time at `pageNow` from the last usable view, if any. */
  serverTimeMs(pageNow: number): number | undefined {
    return this.anchor ? this.anchor.server + (pageNow - this.anchor.page) : undefined;
  }

  /** Reads again at the next tick, after a halt too. */
  retry(): void {
    this.halted = false;
    this.readFor = undefined;
    this.lastStart = Number.NEGATIVE_INFINITY;
  }

  /** Drops the answer of any read in flight; the next tick may start another. */
  detach(): void {
    this.session += 1;
    this.inFlight = false;
  }

  /** Forgets everything read so far. */
  forget(): void {
    this.detach();
    this.account = null;
    this.view = undefined;
    this.anchor = undefined;
    this.readFor = undefined;
    this.lastStart = Number.NEGATIVE_INFINITY;
    this.halted = false;
  }

  private read(account: string, revision: number, inputs: ViewReaderTick): void {
    const session = this.session;
    this.inFlight = true;
    this.readFor = revision;
    this.lastStart = inputs.now();
    const failed = () => {
      if (!this.rules.haltOnFailure) return;
      this.halted = true;
      inputs.onRead?.("failed");
    };
    this.reading = inputs.reader(account).then(
      (answer) => {
        if (session !== this.session) return;
        this.inFlight = false;
        if (this.account !== account) return;
        if (this.rules.latestRevisionOnly) {
          const current = inputs.latest();
          if (!accountVisible(current) || current?.accountId !== account || current.makerTerminalRevision !== revision) return;
        }
        const parsed = readTerminalView(answer);
        if (!parsed) return failed();
        this.view = parsed;
        if (parsed.serverTimeMs !== null && parsed.serverClockAgeMs !== null && parsed.serverClockAgeMs <= CLOCK_AGE_LIMIT_MS) {
          this.anchor = { server: parsed.serverTimeMs, page: inputs.now() };
        }
        inputs.onRead?.("view");
      },
      () => {
        if (session !== this.session) return;
        this.inFlight = false;
        failed();
      },
    );
  }
}

/** One reader for the owner's life. */
export function useTerminalViewReader(rules: ViewReaderRules): TerminalViewReader {
  const [reader] = useState(() => new TerminalViewReader(rules));
  return reader;
}
