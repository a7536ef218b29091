// A value that screens read with `useSyncExternalStore`: the same object until it changes, and
// one notification per change.
export class StateHolder<S> {
  private readonly listeners = new Set<() => void>();
  protected state: S;

  constructor(initial: S) {
    this.state = initial;
  }

  readonly getState = (): S => this.state;

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  protected publish(next: S): void {
    if (Object.is(next, this.state)) return;
    this.state = next;
    for (const listener of [...this.listeners]) listener();
  }
}

/** The page's period for re-reading the exchange's limits. */
export const LIMITS_READ_PERIOD_MS = 30_000;
