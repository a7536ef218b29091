// The getting-started steps at the top of the sheet chat: connect an agent, pick assets, preview and
// apply. Before a sheet was started they lead the chat; afterwards they fold away.
import type { ReactNode } from "react";
import {
  connectionSentence,
  currentStep,
  gettingStartedSteps,
  type GettingStartedInputs,
  type GettingStartedStep,
} from "../model/chat";
import type { AgentSnapshot } from "../model/snapshots";

const STATE_WORD = { done: "Done", blocked: "Blocked", current: "Current", waiting: "Waiting" } as const;

export interface GettingStartedProps extends GettingStartedInputs {
  agent: AgentSnapshot | undefined;
  readyPlan: boolean;
  /** The chat's primary action, drawn in the current step's box. */
  primaryAction: ReactNode;
  /** One callback per step; a step without one cannot be chosen. */
  onStep: readonly [(() => void) | undefined, (() => void) | undefined, (() => void) | undefined];
}

function StepList({ steps, onStep }: { steps: GettingStartedStep[]; onStep: GettingStartedProps["onStep"] }) {
  return (
    <ol className="getting-started-steps">
      {steps.map((step) => {
        const action = onStep[step.number - 1];
        return (
          <li key={step.number} data-state={step.state}>
            <button type="button" aria-label={`Go to ${step.name.toLowerCase()}`} disabled={!action} onClick={action}>
              <span className="step-number">{step.state === "done" ? "✓" : step.number}</span>
              <span className="step-name">{step.name}</span>
              <span className="step-state">{STATE_WORD[step.state]}</span>
            </button>
            {step.reason ? <p className="hint">{step.reason}</p> : null}
          </li>
        );
      })}
    </ol>
  );
}

export function GettingStarted(props: GettingStartedProps) {
  const steps = gettingStartedSteps(props);
  const current = currentStep(props);
  const sentence = connectionSentence(props.agent);

  if (props.sheetStarted) {
    return (
      <section className="getting-started is-complete" aria-label="Getting started">
        <details>
          <summary>Sheet setup complete</summary>
          <StepList steps={steps} onStep={props.onStep} />
          <p>Your sheet’s offers can be traded against. STOP withdraws offers; completed trades remain.</p>
        </details>
        {current < 3 ? (
          <div className="getting-started-box">
            <h3>{current === 1 ? "Connect your agent to update this sheet" : "Pick assets for your next preview"}</h3>
            <p>{current === 1 ? sentence : "Review allowed assets and size caps in Markets."}</p>
            {props.primaryAction}
          </div>
        ) : null}
      </section>
    );
  }

  const detail =
    current === 1
      ? sentence
      : current === 2
        ? "Choose allowed assets and size caps in Markets, then save your hard limits."
        : props.readyPlan
          ? "Review the exact assets, amounts and time periods. Go live applies this preview; STOP withdraws its offers."
          : "Pick a preset or describe your strategy, then Preview plan before applying it.";
  return (
    <section className="getting-started" aria-label="Getting started">
      <h2>Getting started</h2>
      <p className="hint">Step {current} of 3</p>
      <StepList steps={steps} onStep={props.onStep} />
      <div className="getting-started-box">
        <h3>{current === 1 ? "Connect your agent" : steps[current - 1].name}</h3>
        <p>{detail}</p>
        {props.primaryAction}
      </div>
    </section>
  );
}
