// The page's holder of the exchange's loss and activity limits of one signed-in account: one loss
// action at a time, a refresh right away and every 30 seconds (not while the page is hidden or a
// review waits for confirmation), and replies taken only while the account is still the one it
// was made for.
import type { LossBridge } from "../bridge/risk";
import type { MakerLossAction, MakerLossView } from "../model/limits";
import { LIMITS_READ_PERIOD_MS, StateHolder } from "./stateHolder";

export const LOSS_REQUEST_FAILED = "Could not complete the request. Refresh current state and review again.";

export interface LossLimitsState {
  accountId: string;
  /** The last answer; none before the first. */
  view: MakerLossView | undefined;
  busy: boolean;
  error: string | null;
}

/** Whether the page is hidden now; a hidden page skips the periodic refresh. */
export type PageHidden = () => boolean;

const documentHidden: PageHidden = () => typeof document !== "undefined" && document.visibilityState === "hidden";

export class LossLimitsController extends StateHolder<LossLimitsState> {
  private inFlight = false;
  private generation = 0;
  private timer: ReturnType<typeof setInterval> | undefined;

  constructor(
    readonly accountId: string,
    private readonly bridge: LossBridge | undefined,
    private readonly hidden: PageHidden = documentHidden,
  ) {
    super({ accountId, view: undefined, busy: false, error: null });
  }

  /** Refreshes at once and then every 30 seconds. */
  start(): void {
    if (this.timer !== undefined || !this.bridge) return;
    this.timer = setInterval(() => this.periodicRefresh(), LIMITS_READ_PERIOD_MS);
    void this.run({ type: "refresh" });
  }

  /**
   * Runs one loss action; dropped (resolving to undefined) while another is in flight. A failure
   * keeps the view without its review and shows one sentence.
   */
  async run(action: MakerLossAction): Promise<MakerLossView | undefined> {
    const bridge = this.bridge;
    if (!bridge || this.inFlight) return undefined;
    this.inFlight = true;
    const generation = this.generation;
    this.publish({ ...this.state, busy: true });
    try {
      const view = await bridge.action(action);
      if (generation !== this.generation) return undefined;
      this.publish({ ...this.state, view, error: null });
      return view;
    } catch {
      if (generation !== this.generation) return undefined;
      const view = this.state.view ? { ...this.state.view, review: null } : undefined;
      this.publish({ ...this.state, view, error: LOSS_REQUEST_FAILED });
      return undefined;
    } finally {
      if (generation === this.generation) {
        this.inFlight = false;
        this.publish({ ...this.state, busy: false });
      }
    }
  }

  /** Ends the holder: its timer stops and replies still in flight are dropped. */
  dispose(): void {
    this.generation += 1;
    this.inFlight = false;
    if (this.timer !== undefined) clearInterval(this.timer);
    this.timer = undefined;
  }

  private periodicRefresh(): void {
    if (this.hidden() || this.state.view?.review) return;
    void this.run({ type: "refresh" });
  }
}
