// The settings screen's "Maker risk" section: the limits the exchange enforces (size and fills,
// then loss, exposure and trade budgets) over the page shell's two state holders, and the app's
// own monitor settings below a rule. Each part starts afresh for another account.
import type { AgentBridge } from "../bridge/agent";
import type { MakerRiskMonitor } from "../model/limits";
import type { AgentSnapshot, WorkflowSnapshot } from "../model/snapshots";
import type { ExchangeRiskController, ExchangeRiskState } from "../risk/ExchangeRiskController";
import type { LossLimitsController, LossLimitsState } from "../risk/LossLimitsController";
import { ExchangeRiskSettings } from "./ExchangeRiskSettings";
import { LossSettings } from "./LossSettings";
import { MakerRiskSettings } from "./MakerRiskSettings";

export interface MakerRiskSectionProps {
  accountId: string | null;
  signedIn: boolean;
  busy: boolean;
  listed: readonly string[];
  exchangeRisk: { controller: ExchangeRiskController | undefined; state: ExchangeRiskState | undefined };
  loss: { controller: LossLimitsController | undefined; state: LossLimitsState | undefined };
  workflow: WorkflowSnapshot | null | undefined;
  monitor: MakerRiskMonitor | null | undefined;
  agentBridge: Pick<AgentBridge, "recommendMakerRisk" | "saveMakerRisk" | "resumeMakerRisk"> | undefined;
  onAgentSnapshot(snapshot: AgentSnapshot): void;
}

export function MakerRiskSection(props: MakerRiskSectionProps) {
  const disabled = props.busy || !props.signedIn;
  const key = props.accountId ?? "signed-out";
  return (
    <>
      <h3>Enforced by the exchange</h3>
      <ExchangeRiskSettings
        key={`exchange-${key}`}
        controller={props.exchangeRisk.controller}
        state={props.exchangeRisk.state}
        listed={props.listed}
        disabled={disabled}
      />
      <LossSettings
        key={`loss-${key}`}
        controller={props.loss.controller}
        state={props.loss.state}
        listed={props.listed}
        disabled={disabled}
      />
      <hr />
      <h3>App monitor</h3>
      <MakerRiskSettings
        key={`monitor-${key}`}
        workflow={props.workflow}
        monitor={props.monitor}
        accountId={props.accountId}
        signedIn={props.signedIn}
        busy={props.busy}
        listed={props.listed}
        bridge={props.agentBridge}
        onAgentSnapshot={props.onAgentSnapshot}
      />
    </>
  );
}
