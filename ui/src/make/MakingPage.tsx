// The "Market making" page of the shell: the Make workspace of the signed-in account once the
// exchange has allowed making for it, kept mounted (hidden) while another page shows so that its
// snapshot and reviews survive a visit elsewhere.
import { memo, useMemo, type ReactNode } from "react";
import type { AgentSnapshot, AppSnapshot } from "../model/snapshots";
import type { MakeBridge } from "./MakeBridge";
import { MakeWorkspace } from "./MakeWorkspace";
import { useRequestsRoutedBoard } from "./RequestsRoutedBoard";
import { makeCapabilityAvailable, makeSafetyContext } from "./workspaceModel";

/** A selected program, certified ready (or, without a certification entry, found and signed in). */
export function agentConnectedForMake(agent: AgentSnapshot | undefined): boolean {
  const kind = agent?.selected;
  if (!agent || !kind) return false;
  const certification = agent.cliCertification?.find((entry) => entry.kind === kind);
  if (certification) return certification.ready;
  return (agent.clis ?? []).some((cli) => cli.kind === kind && cli.found && cli.signedIn);
}

/** A connected program that is idle: not paused, running or testing. */
export function agentReadyForMake(agent: AgentSnapshot | undefined): boolean {
  return !!agent && !agent.paused && !agent.running && !agent.testing && agentConnectedForMake(agent);
}

/** The tabs other screens build, joined into the workspace. */
export interface MakeTabSlots {
  subscriptions?: ReactNode;
  inbox?: ReactNode;
  pricingPolicy?: ReactNode;
}

const MakingPage = memo(function MakingPage({
  shown,
  visible,
  workspace,
}: {
  shown: boolean;
  visible: boolean;
  workspace: ReactNode;
}) {
  return (
    <section className="view-page" aria-label="Market making" hidden={!shown}>
      {visible ? (
        workspace
      ) : (
        <>
          <h1>Market making</h1>
          <p>Custom requests aren't enabled on this exchange yet.</p>
        </>
      )}
    </section>
  );
});

/**
 * The page for the shell's view host. `makeSeen`: the exchange allowed making for this account at
 * some point of this page's life. `bridgeFor` makes the account's Make bridge (absent outside the
 * desktop app).
 */
export function useMakingPage({
  snapshot,
  agent,
  shown,
  makeSeen,
  listed,
  bridgeFor,
  onOpenAgentSettings,
  onOpenMarkets,
  tabs,
}: {
  snapshot: AppSnapshot | undefined;
  agent: AgentSnapshot | undefined;
  shown: boolean;
  makeSeen: boolean;
  listed: readonly string[];
  bridgeFor?: (accountId: string) => MakeBridge;
  onOpenAgentSettings?: () => void;
  onOpenMarkets?: () => void;
  tabs?: MakeTabSlots;
}): ReactNode {
  const accountId = snapshot?.accountId ?? null;
  const available = snapshot ? makeCapabilityAvailable(snapshot) : false;
  const allowedNow = snapshot?.market.custom?.capability?.make_allowed === true;
  const safetyContext = snapshot ? makeSafetyContext(snapshot, available) : "";
  const agentReady = agentReadyForMake(agent);
  const agentConnected = agentConnectedForMake(agent);
  const visible = !!accountId && (allowedNow || makeSeen);
  // Made only once the workspace shows.
  const bridge = useMemo(
    () => (visible && accountId && bridgeFor ? bridgeFor(accountId) : undefined),
    [visible, accountId, bridgeFor],
  );
  const routing = useRequestsRoutedBoard(snapshot ?? EMPTY_SNAPSHOT, available);
  const workspace = useMemo(
    () =>
      accountId ? (
        <MakeWorkspace
          key={accountId}
          accountId={accountId}
          bridge={bridge}
          available={available}
          active={shown}
          agentReady={agentReady}
          agentConnected={agentConnected}
          safetyContext={safetyContext}
          listed={listed}
          routing={available ? routing : undefined}
          onOpenAgentSettings={onOpenAgentSettings}
          onOpenMarkets={onOpenMarkets}
          subscriptionsTab={tabs?.subscriptions}
          inboxTab={tabs?.inbox}
          pricingPolicyTab={tabs?.pricingPolicy}
        />
      ) : null,
    [
      accountId,
      bridge,
      available,
      shown,
      agentReady,
      agentConnected,
      safetyContext,
      listed,
      routing,
      onOpenAgentSettings,
      onOpenMarkets,
      tabs,
    ],
  );
  return <MakingPage shown={shown} visible={visible} workspace={workspace} />;
}

const EMPTY_SNAPSHOT = { market: {} } as AppSnapshot;
