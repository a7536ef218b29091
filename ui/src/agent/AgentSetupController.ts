// The agent setup flow apart from React: the 2 s agent poll that keeps the page's agent snapshot
// fresh, the 3 s re-detection while the Agent settings show, the acknowledgment of the agent
// notice, and the steps from choosing a program to a connected agent. Screens read its state with
// `useSyncExternalStore`; a poll that brings the snapshot already held publishes nothing.
import type { AgentBridge } from "../bridge/agent";
import {
  AGENT_TERMS_TEXT,
  connectedAs,
  isCliKind,
  notRefused,
  programOf,
  signedInEnough,
  type SetupOperation,
} from "../model/agent";
import type { AgentSnapshot, CliKind } from "../model/snapshots";
import { rejectionText } from "../model/startup";
import { platformText } from "../platform/words";
import { StateHolder } from "../risk/stateHolder";
import { AGENT_TERMS_NOT_SAVED, isAgentNoticeAcknowledged, saveAgentNoticeAcknowledgment } from "../settings/storage";

export const AGENT_POLL_MS = 2_000;
export const AGENT_REDETECT_MS = 3_000;

export const AGENT_CORE_UNAVAILABLE = "Agent core unavailable";
export const REFRESH_FAILED = "Could not refresh agent status";
export const QUOTE_SELECTION_FAILED = "Could not update quote selection";
export const NO_CHECK_RESULT = "The CLI check did not return a result. Check again.";
export const CHECK_NOT_STARTED = "Could not start the check. Wait for the current run, then retry.";
export const CHANGE_FAILED = "Could not change agent. Try again.";
export const SIGN_IN_FAILED = platformText("Browser sign-in did not complete. Use Open Terminal, then Check again.");
export const TERMINAL_OPENED = platformText(
  "Terminal opened. Press Return there to run the login command, then finish signing in.",
);
export const TERMINAL_FAILED = platformText("Could not open Terminal. Copy the command and run it yourself.");
export const CANCEL_FAILED = "Could not cancel agent setup. STOP remains available.";
export const DISCONNECT_FAILED = "Could not disconnect the agent. Try again.";
export const COPY_FAILED = "Could not copy. Select and copy the command below.";
export const DOCS_FAILED = "Could not open the installation guide.";

export type SetupStep = "choose" | "signin" | "test" | "connected";

export interface FailedCheck {
  kind: CliKind;
  testError: string;
  testReason: string | null;
}

export interface AgentSetupState {
  acknowledged: boolean;
  /** The newest agent snapshot. */
  agent: AgentSnapshot | undefined;
  chosen: CliKind | null;
  step: SetupStep;
  operation: SetupOperation | null;
  /** The running check is the automatic reconnect. */
  automatic: boolean;
  error: string | null;
  failedCheck: FailedCheck | null;
  info: string | null;
  reconnectTried: boolean;
}

/** What the page shell tells the setup flow. */
export interface AgentSetupInputs {
  /** The tradable symbols whose quote preference is on. */
  assets: readonly string[];
  /** Quote choices applied, catalog known, not busy. */
  setupEnabled: boolean;
  /** The Agent section of the settings is open. */
  sectionVisible: boolean;
}

export interface AgentSetupHost {
  bridge: AgentBridge;
  /** Hands a new agent snapshot to the page shell. */
  onSnapshot(agent: AgentSnapshot): void;
  /** A check the user started connected the agent. */
  onFreshConnection(): void;
  clipboard?: { writeText(text: string): Promise<void> };
  openWebLink?: (url: string) => Promise<unknown>;
}

function sameSnapshot(a: AgentSnapshot | undefined, b: AgentSnapshot): boolean {
  return a !== undefined && JSON.stringify(a) === JSON.stringify(b);
}

export class AgentSetupController extends StateHolder<AgentSetupState> {
  private readonly host: AgentSetupHost;
  private inputs: AgentSetupInputs | undefined;
  private alive = false;
  private timers: number[] = [];
  // Counters that discard superseded results.
  private operationTicket = 0;
  private snapshotTicket = 0;
  /** The acknowledgment flag the native side last accepted. */
  private acknowledgmentSent = false;
  private redetecting = false;
  private userFlow = false;
  private lastTested: { kind: CliKind; version: string; cancelled: boolean } | null = null;

  constructor(host: AgentSetupHost) {
    super({
      acknowledged: isAgentNoticeAcknowledged(AGENT_TERMS_TEXT),
      agent: undefined,
      chosen: null,
      step: "choose",
      operation: null,
      automatic: false,
      error: null,
      failedCheck: null,
      info: null,
      reconnectTried: false,
    });
    this.host = host;
  }

  private get bridge(): AgentBridge {
    return this.host.bridge;
  }

  private get given(): AgentSetupInputs {
    return this.inputs ?? { assets: [], setupEnabled: false, sectionVisible: false };
  }

  private set(patch: Partial<AgentSetupState>): void {
    const current = this.state;
    const changed = (Object.keys(patch) as (keyof AgentSetupState)[]).some((key) => !Object.is(patch[key], current[key]));
    if (changed) this.publish({ ...current, ...patch });
  }

  /** Starts the polls: one at once, then every 2 s, and the re-detection every 3 s. */
  start(): void {
    if (this.alive) return;
    this.alive = true;
    void this.poll();
    this.timers.push(window.setInterval(() => void this.poll(), AGENT_POLL_MS));
    this.timers.push(window.setInterval(() => void this.redetectTick(), AGENT_REDETECT_MS));
  }

  stop(): void {
    this.alive = false;
    for (const timer of this.timers) window.clearInterval(timer);
    this.timers = [];
    this.operationTicket += 1;
    this.snapshotTicket += 1;
  }

  /** The page shell's inputs; a change of the quoted assets re-sends the selected program's list. */
  setInputs(next: AgentSetupInputs): void {
    const before = this.inputs;
    this.inputs = next;
    // The first list is the one the agent was configured with; only a change is sent.
    if (!before) return;
    const assetsChanged = JSON.stringify(before.assets) !== JSON.stringify(next.assets);
    const { acknowledged, agent, operation } = this.state;
    if (!assetsChanged || !this.alive || !acknowledged || !agent || operation) return;
    const selected = agent.selected;
    if (!isCliKind(selected)) return;
    this.bridge.configure(selected, [...next.assets]).catch((failure: unknown) => {
      if (this.alive) this.set({ error: rejectionText(failure, QUOTE_SELECTION_FAILED) });
    });
  }

  // ---- Snapshots ------------------------------------------------------------------------------

  /** A snapshot another screen received (the console's read after "Run now"). */
  adopt(agent: AgentSnapshot): void {
    this.snapshotTicket += 1;
    if (this.alive) this.process(agent);
    else this.hold(agent);
  }

  /** Holds a snapshot and hands it to the shell; false when it equals the held one. */
  private hold(agent: AgentSnapshot): boolean {
    if (sameSnapshot(this.state.agent, agent)) return false;
    this.set({ agent });
    this.host.onSnapshot(agent);
    return true;
  }

  /** Reads "get_agent" and processes the answer unless a newer read was started meanwhile. */
  private async read(): Promise<void> {
    const ticket = ++this.snapshotTicket;
    const agent = await this.bridge.getAgent();
    if (!this.alive || ticket !== this.snapshotTicket) return;
    this.process(agent);
  }

  /** The 2 s poll: the acknowledgment, then the snapshot. */
  async poll(): Promise<void> {
    const ticket = ++this.snapshotTicket;
    const accepted = this.state.acknowledged;
    try {
      await this.bridge.acknowledgeNotice(accepted);
      if (this.alive) this.acknowledgmentSent = accepted;
      const agent = await this.bridge.getAgent();
      if (!this.alive || ticket !== this.snapshotTicket) return;
      this.process(agent);
    } catch {
      if (this.alive && ticket === this.snapshotTicket) this.set({ error: AGENT_CORE_UNAVAILABLE });
    }
  }

  private redetectTick(): void {
    const { agent, operation } = this.state;
    if (!this.given.sectionVisible || operation === "test") return;
    if (agent?.testing && agent.setup?.stage !== "signingIn") return;
    void this.redetect();
  }

  /** "refresh_agents" then "get_agent"; never two at a time, never during a check. */
  private async redetect(): Promise<void> {
    if (this.redetecting || this.state.operation === "test") return;
    this.redetecting = true;
    try {
      await this.bridge.refresh();
      if (this.alive) await this.read();
    } catch {
      if (this.alive) this.set({ error: REFRESH_FAILED });
    } finally {
      this.redetecting = false;
    }
  }

  /** Holds the snapshot, then moves the steps on from it. */
  private process(agent: AgentSnapshot): void {
    this.hold(agent);
    const state = this.state;
    if (state.operation) return;

    // Step 2: the step that the snapshot implies.
    if (state.step === "choose" && isCliKind(agent.configuredAgent)) {
      this.set({ chosen: agent.configuredAgent, step: agent.selected === agent.configuredAgent ? "connected" : "signin" });
    } else if (state.step === "choose" && isCliKind(agent.selected)) {
      this.set({ chosen: agent.selected, step: "connected" });
    } else if (state.step === "connected" && (!agent.selected || agent.needsAttention)) {
      this.set({ step: "signin" });
    }

    // Step 3: one automatic reconnect per page life.
    if (
      !this.state.reconnectTried &&
      this.state.acknowledged &&
      this.acknowledgmentSent &&
      this.given.setupEnabled &&
      !agent.testing &&
      !agent.running &&
      !agent.paused &&
      !agent.needsAttention &&
      isCliKind(agent.reconnectAgent)
    ) {
      this.set({ reconnectTried: true });
      void this.test(agent.reconnectAgent, true);
      return;
    }

    // Step 4: the selected program is ready.
    const selected = agent.selected;
    if (
      this.state.step === "signin" &&
      isCliKind(selected) &&
      programOf(agent, selected)?.signedIn &&
      !agent.needsAttention &&
      notRefused(agent, selected)
    ) {
      this.set({ step: "connected" });
    }

    // Step 5: within a flow the user started, a program that became signed in is checked.
    const chosen = this.state.chosen;
    if (this.userFlow && this.state.step === "signin" && chosen && !agent.needsAttention) {
      const cli = programOf(agent, chosen);
      const tested = this.lastTested;
      if (signedInEnough(cli) && (!tested || tested.kind !== chosen || tested.version !== cli?.version)) {
        void this.test(chosen);
      }
    }
  }

  // ---- Operations -------------------------------------------------------------------------------

  /** The scripted check of a program. */
  async test(kind: CliKind, automatic = false): Promise<void> {
    const { acknowledged, agent, operation, step: before } = this.state;
    const cli = programOf(agent, kind);
    if (!acknowledged || !this.given.setupEnabled || operation || !cli?.found) return;
    this.lastTested = { kind, version: cli.version, cancelled: false };
    const ticket = ++this.operationTicket;
    this.set({ step: "test", operation: "test", automatic, error: null, failedCheck: null });
    const current = () => this.alive && ticket === this.operationTicket;

    let result: AgentSnapshot;
    try {
      // A box ticked since the last poll: the native side hears of it before the check.
      if (!this.acknowledgmentSent) {
        await this.bridge.acknowledgeNotice(true);
        this.acknowledgmentSent = true;
        if (!current()) return;
      }
      result = await this.bridge.test(kind, automatic);
    } catch (failure) {
      if (current()) this.set({ step: before, operation: null, automatic: false, error: rejectionText(failure, CHECK_NOT_STARTED) });
      return;
    }
    if (!current()) return;
    this.hold(result);
    const tested = programOf(result, kind);
    if (!tested) {
      this.set({ operation: null, error: NO_CHECK_RESULT });
      return;
    }
    if (!tested.signedIn || !notRefused(result, kind)) {
      const reason = tested.testReason ?? result.cliCertification?.find((entry) => entry.kind === kind)?.reason ?? null;
      this.set({ operation: null, failedCheck: { kind, testError: tested.testError ?? "configuration", testReason: reason } });
      return;
    }
    try {
      if (result.selected !== kind) await this.bridge.configure(kind, [...this.given.assets]);
      if (!current()) return;
      const fresh = await this.bridge.getAgent();
      if (!current()) return;
      this.hold(fresh);
      this.set({ step: "connected", operation: null, automatic: false });
      if (before !== "connected" && connectedAs(fresh, kind)) this.host.onFreshConnection();
    } catch (failure) {
      if (current()) this.set({ operation: null, automatic: false, error: rejectionText(failure, CHANGE_FAILED) });
    }
  }

  /** Deselects the selected program, if any: "configure_agent" with none, then "get_agent". */
  private async deselect(current: () => boolean): Promise<void> {
    if (!isCliKind(this.state.agent?.selected)) return;
    await this.bridge.configure(null, [...this.given.assets]);
    if (!current()) return;
    const fresh = await this.bridge.getAgent();
    if (current()) this.hold(fresh);
  }

  /** Choosing a program on the "choose" step. */
  async choose(kind: CliKind): Promise<void> {
    if (this.state.operation) return;
    this.userFlow = true;
    this.lastTested = null;
    this.set({ error: null, failedCheck: null, info: null, chosen: kind, step: "signin" });
    if (isCliKind(this.state.agent?.selected)) {
      const ticket = ++this.operationTicket;
      const current = () => this.alive && ticket === this.operationTicket;
      this.set({ operation: "deselect" });
      try {
        await this.deselect(current);
      } catch (failure) {
        if (current()) this.set({ operation: null, error: rejectionText(failure, CHANGE_FAILED) });
        return;
      }
      if (!current()) return;
      this.set({ operation: null });
    }
    if (signedInEnough(programOf(this.state.agent, kind))) await this.test(kind);
  }

  /** The browser sign-in of the chosen program. */
  async signIn(): Promise<void> {
    const kind = this.state.chosen;
    if (!kind || this.state.operation) return;
    this.userFlow = true;
    const ticket = ++this.operationTicket;
    const current = () => this.alive && ticket === this.operationTicket;
    this.set({ operation: "login", error: null, info: null });
    let result: AgentSnapshot;
    try {
      await this.deselect(current);
      if (!current()) return;
      result = await this.bridge.login(kind);
    } catch (failure) {
      if (!current()) return;
      this.userFlow = false;
      this.set({ operation: null, error: rejectionText(failure, SIGN_IN_FAILED) });
      return;
    }
    if (!current()) return;
    this.hold(result);
    this.set({ operation: null });
    if (signedInEnough(programOf(result, kind))) await this.test(kind);
  }

  /** Opens a terminal with the chosen program's login command. */
  async openTerminal(): Promise<void> {
    const kind = this.state.chosen;
    if (!kind || this.state.operation) return;
    const ticket = ++this.operationTicket;
    const current = () => this.alive && ticket === this.operationTicket;
    this.set({ error: null, info: null });
    try {
      if (isCliKind(this.state.agent?.selected)) {
        this.set({ operation: "deselect" });
        await this.deselect(current);
        if (!current()) return;
        this.set({ operation: null });
      }
      await this.bridge.openTerminal(kind);
      if (current()) this.set({ info: TERMINAL_OPENED });
    } catch (failure) {
      if (current()) this.set({ operation: null, error: rejectionText(failure, TERMINAL_FAILED) });
    }
  }

  /** Cancels a check or a sign-in: its result will be dropped. */
  async cancel(): Promise<void> {
    this.userFlow = false;
    this.operationTicket += 1;
    if (this.lastTested) this.lastTested = { ...this.lastTested, cancelled: true };
    this.set({ reconnectTried: true, operation: null, automatic: false, step: "signin", error: null });
    try {
      await this.bridge.cancelSetup();
    } catch (failure) {
      if (this.alive) this.set({ error: rejectionText(failure, CANCEL_FAILED) });
    }
  }

  /** "Change agent" and "Disconnect agent": deselects and returns to the choice. */
  async disconnect(): Promise<void> {
    if (this.state.operation) return;
    this.userFlow = false;
    const ticket = ++this.operationTicket;
    const current = () => this.alive && ticket === this.operationTicket;
    this.set({ reconnectTried: true, operation: "deselect", error: null, info: null });
    try {
      await this.bridge.configure(null, [...this.given.assets]);
      if (!current()) return;
      const fresh = await this.bridge.getAgent();
      if (!current()) return;
      this.hold(fresh);
      this.set({ operation: null, chosen: null, step: "choose" });
    } catch (failure) {
      if (current()) this.set({ operation: null, error: rejectionText(failure, DISCONNECT_FAILED) });
    }
  }

  /** "Check again" (and "Check existing sign-in"): re-detects, then checks the chosen program. */
  async checkAgain(): Promise<void> {
    this.userFlow = true;
    this.set({ error: null });
    await this.redetect();
    const kind = this.state.chosen;
    if (this.state.step === "signin" && kind && signedInEnough(programOf(this.state.agent, kind))) await this.test(kind);
  }

  /** "Check existing sign-in": the check of a program whose sign-in could not be read. */
  async checkExisting(): Promise<void> {
    const kind = this.state.chosen;
    if (!kind) return;
    this.userFlow = true;
    await this.test(kind);
  }

  /** "Retry test" and "Test again". */
  async retry(): Promise<void> {
    const kind = this.state.chosen;
    if (!kind) return;
    this.userFlow = true;
    await this.test(kind);
  }

  backToAgents(): void {
    if (this.state.operation) return;
    this.userFlow = false;
    this.set({ step: "choose", chosen: null, error: null, failedCheck: null, info: null });
  }

  signInAgain(): void {
    if (this.state.operation) return;
    this.set({ step: "signin", failedCheck: null });
  }

  /** Ticking the notice's box stores the acknowledgment and reports it at once. */
  acknowledge(): void {
    try {
      saveAgentNoticeAcknowledgment(AGENT_TERMS_TEXT);
      this.set({ acknowledged: true, error: null });
      if (this.alive) void this.poll();
    } catch {
      this.set({ error: AGENT_TERMS_NOT_SAVED });
    }
  }

  async copy(text: string, what: "Install command" | "Login command"): Promise<void> {
    try {
      if (!this.host.clipboard) throw new Error("no clipboard");
      await this.host.clipboard.writeText(text);
      if (this.alive) this.set({ info: `${what} copied.`, error: null });
    } catch {
      if (this.alive) this.set({ error: COPY_FAILED });
    }
  }

  async openDocs(url: string): Promise<void> {
    try {
      if (!this.host.openWebLink) throw new Error("outside the app");
      await this.host.openWebLink(url);
    } catch {
      if (this.alive) this.set({ error: DOCS_FAILED });
    }
  }
}

/** The step shown: "choose" until acknowledged; a connected step without a ready program is "signin". */
export function shownStep(state: AgentSetupState): SetupStep {
  if (!state.acknowledged) return "choose";
  if (state.step === "connected") {
    const kind = state.chosen ?? state.agent?.selected ?? null;
    const cli = programOf(state.agent, kind);
    if (!kind || !cli?.signedIn || !notRefused(state.agent, kind)) return "signin";
  }
  return state.step;
}
