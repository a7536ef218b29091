// The page's holder of the exchange's size and fill limits for the signed-in account: it reads
// them at once and every 30 seconds, one read at a time, and shows what it read as stale (and not
// writable) once the connection, key or capability it was read under has changed.
import type { ExchangeRiskBridge } from "../bridge/risk";
import type { ExchangeRiskCapability, ExchangeRiskPolicy, ExchangeRiskView } from "../model/limits";
import { accountVisible, type AppSnapshot } from "../model/snapshots";
import { LIMITS_READ_PERIOD_MS, StateHolder } from "./stateHolder";

/** What the controller knows of the application snapshot. */
export interface ExchangeRiskContext {
  /** The signed-in account, or null. */
  accountId: string | null;
  /** The connection, key and capability a read is made under, as one text. */
  scope: string;
  capability: ExchangeRiskCapability | null;
  /** The connection's health as reported; null when not reported. */
  healthy: boolean | null;
}

export function exchangeRiskContext(snapshot: AppSnapshot | undefined): ExchangeRiskContext {
  const accountId = accountVisible(snapshot) ? (snapshot?.accountId ?? null) : null;
  const market = snapshot?.market;
  const capability = market?.exchangeMakerRiskCapability ?? null;
  const scope = JSON.stringify([
    accountId,
    market?.connectionGeneration ?? null,
    market?.deviceKeyId ?? null,
    market?.connectionHealthy ?? null,
    market?.connection ?? null,
    capability?.available ?? null,
    capability?.read_allowed ?? null,
    capability?.write_allowed ?? null,
  ]);
  return { accountId, scope, capability, healthy: typeof market?.connectionHealthy === "boolean" ? market.connectionHealthy : null };
}

export interface ExchangeRiskState {
  accountId: string | null;
  /** The view of the signed-in account as it may be shown and used; none before the first answer. */
  view: ExchangeRiskView | undefined;
  /** A read or a save is in flight. */
  busy: boolean;
}

export type ExchangeRiskSaveOutcome =
  | { kind: "answered"; view: ExchangeRiskView }
  | { kind: "failed"; error: unknown }
  | { kind: "dropped" };

interface Held {
  view: ExchangeRiskView;
  /** The scope the view was read under. */
  scope: string;
  readFailed: boolean;
}

const SIGNED_OUT: ExchangeRiskContext = exchangeRiskContext(undefined);

export class ExchangeRiskController extends StateHolder<ExchangeRiskState> {
  private context: ExchangeRiskContext = SIGNED_OUT;
  private held: Held | undefined;
  private inFlight = false;
  private readAgain = false;
  private timer: ReturnType<typeof setInterval> | undefined;
  private disposed = false;

  constructor(private readonly bridge: ExchangeRiskBridge | undefined) {
    super({ accountId: null, view: undefined, busy: false });
  }

  /** Takes the newest snapshot; a new account or scope is read at once. */
  setSnapshot(snapshot: AppSnapshot | undefined): void {
    const next = exchangeRiskContext(snapshot);
    const previous = this.context;
    if (next.scope === previous.scope) return;
    this.context = next;
    if (next.accountId !== previous.accountId) this.held = undefined;
    this.schedule();
    this.refreshState();
    if (next.accountId !== null) void this.read();
  }

  /**
   * One read of the exchange's limits. While a request is in flight a periodic read is skipped;
   * a read asked for by a new scope follows the one in flight.
   */
  async read(followInFlight = true): Promise<void> {
    const bridge = this.bridge;
    if (!bridge || this.disposed || this.context.accountId === null) return;
    if (this.inFlight) {
      if (followInFlight) this.readAgain = true;
      return;
    }
    this.setBusy(true);
    const account = this.context.accountId;
    const scope = this.context.scope;
    try {
      this.accept(await bridge.read(), scope);
    } catch {
      if (!this.disposed && this.context.accountId === account) this.markReadFailed(account);
    } finally {
      this.setBusy(false);
    }
    if (this.readAgain) {
      this.readAgain = false;
      await this.read();
    }
  }

  /** The compare-and-set write of the editor; its answer becomes the view. */
  async save(accountId: string, expectedPolicyVersion: number, policy: ExchangeRiskPolicy | null): Promise<ExchangeRiskSaveOutcome> {
    const bridge = this.bridge;
    if (!bridge || this.disposed || this.inFlight || this.context.accountId !== accountId) return { kind: "dropped" };
    this.setBusy(true);
    const scope = this.context.scope;
    try {
      const view = await bridge.save(accountId, expectedPolicyVersion, policy);
      this.accept(view, scope);
      return { kind: "answered", view };
    } catch (error) {
      return { kind: "failed", error };
    } finally {
      this.setBusy(false);
      if (this.readAgain) {
        this.readAgain = false;
        void this.read();
      }
    }
  }

  dispose(): void {
    this.disposed = true;
    if (this.timer !== undefined) clearInterval(this.timer);
    this.timer = undefined;
  }

  private schedule(): void {
    const reading = !!this.bridge && !this.disposed && this.context.accountId !== null;
    if (reading && this.timer === undefined) {
      this.timer = setInterval(() => void this.read(false), LIMITS_READ_PERIOD_MS);
    } else if (!reading && this.timer !== undefined) {
      clearInterval(this.timer);
      this.timer = undefined;
    }
  }

  private accept(view: ExchangeRiskView, scope: string): void {
    if (this.disposed || view.accountId !== this.context.accountId) return;
    const heldVersion = this.held?.view.settings?.policy_version;
    const version = view.settings?.policy_version;
    if (heldVersion !== undefined && version !== undefined && heldVersion > version) return;
    this.held = { view, scope, readFailed: false };
    this.refreshState();
  }

  private markReadFailed(account: string): void {
    const last = this.held?.view;
    this.held = {
      view: {
        accountId: account,
        readState: "readFailed",
        writeAllowed: false,
        stale: true,
        settings: last?.settings ?? null,
        lastWrite: last?.lastWrite ?? null,
        unresolved: last?.unresolved ?? false,
      },
      scope: this.held?.scope ?? this.context.scope,
      readFailed: true,
    };
    this.refreshState();
  }

  private setBusy(busy: boolean): void {
    this.inFlight = busy;
    this.publish({ ...this.state, busy });
  }

  private refreshState(): void {
    this.publish({ accountId: this.context.accountId, view: this.shownView(), busy: this.inFlight });
  }

  /** The held view as the current scope lets it be shown and written. */
  private shownView(): ExchangeRiskView | undefined {
    const held = this.held;
    if (!held) return undefined;
    const { capability, healthy, scope } = this.context;
    const current = held.scope === scope;
    const available = capability?.available === true;
    const readState = held.readFailed ? "readFailed" : available ? held.view.readState : "notAvailableYet";
    return {
      ...held.view,
      readState,
      stale: held.view.stale || !current || held.readFailed,
      writeAllowed:
        held.view.writeAllowed &&
        current &&
        !held.readFailed &&
        available &&
        capability?.write_allowed === true &&
        healthy !== false,
    };
  }
}
