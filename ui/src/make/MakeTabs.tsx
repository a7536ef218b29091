// The Make workspace's Subscriptions, Inbox and Pricing policy tabs, each reading the workspace's
// view (snapshot, bridge, one-at-a-time `run`, busy, shown) through `useMakeTab`.
import { memo, useCallback } from "react";
import { PayoffSection, StructureCard } from "../take/StructureCard";
import { InboxPanel } from "./inbox/InboxPanel";
import { offerContract, takeAssetViews } from "./inbox/offerTerms";
import { useMakeTab, type MakeTabContextValue } from "./MakeTabContext";
import type { MakeRun } from "./policyActivation";
import { PricingPolicyPanel } from "./PricingPolicyPanel";
import { useServerTime } from "./serverClock";
import { SubscriptionsPanel } from "./SubscriptionsPanel";
import type { InboxItem, MakeAsset } from "./types";
import { readinessCheck } from "./workspaceModel";

/** The workspace's `run` as the panels take it: the reply's snapshot, or nothing when refused or dropped. */
function useTabRun(tab: MakeTabContextValue | null): MakeRun {
  const run = tab?.run;
  return useCallback<MakeRun>(
    async (action, errorText) => {
      if (!run) return undefined;
      const result = await run(() => action(), errorText);
      return result.status === "ok" ? result.snapshot : undefined;
    },
    [run],
  );
}

export const SubscriptionsTab = memo(function SubscriptionsTab() {
  const tab = useMakeTab();
  const run = useTabRun(tab);
  if (!tab) return null;
  return (
    <SubscriptionsPanel
      snapshot={tab.snapshot}
      bridge={tab.bridge}
      run={run}
      busy={tab.busy}
      active={tab.active}
      agentConnected={tab.agentConnected}
      onConnectAgent={tab.openAgentSettings}
    />
  );
});

// The routed offer's structure card, and the payoff of the shown quote, both on the maker's side.
function useInboxTerms(assets: readonly MakeAsset[] | undefined) {
  const renderStructure = useCallback(
    (item: InboxItem, side: "buy" | "sell") => {
      const contract = offerContract(item.offer);
      return <StructureCard structure={contract.structure} contract={contract} side={side} assets={takeAssetViews(assets ?? [])} />;
    },
    [assets],
  );
  const renderPayoff = useCallback(
    (item: InboxItem, side: "buy" | "sell", premiumUsd: string) => (
      <PayoffSection
        structure={offerContract(item.offer).structure}
        side={side}
        premium={premiumUsd}
        assets={takeAssetViews(assets ?? [])}
      />
    ),
    [assets],
  );
  return { renderStructure, renderPayoff };
}

export const InboxTab = memo(function InboxTab() {
  const tab = useMakeTab();
  const run = useTabRun(tab);
  const openTab = tab?.openTab;
  const openSubscriptions = useCallback(() => openTab?.("subscriptions"), [openTab]);
  // The clock ticks only while the tab is shown.
  const exchangeReady = tab ? readinessCheck(tab.snapshot, "exchange")?.ready === true : false;
  const now = useServerTime(tab?.clock, exchangeReady && !!tab?.active);
  const { renderStructure, renderPayoff } = useInboxTerms(tab?.snapshot.assets);
  if (!tab) return null;
  return (
    <InboxPanel
      snapshot={tab.snapshot}
      bridge={tab.bridge}
      run={run}
      busy={tab.busy}
      now={now}
      onOpenSubscriptions={openSubscriptions}
      renderStructure={renderStructure}
      renderPayoff={renderPayoff}
    />
  );
});

export const PricingPolicyTab = memo(function PricingPolicyTab() {
  const tab = useMakeTab();
  const run = useTabRun(tab);
  // As in the inbox, the clock ticks only while the tab is shown: every action of the panel waits
  // for that, and a hidden panel redrawn each second would only spend the page's time.
  const exchangeReady = tab ? readinessCheck(tab.snapshot, "exchange")?.ready === true : false;
  const serverTime = useServerTime(tab?.clock, exchangeReady && !!tab?.active);
  if (!tab) return null;
  return (
    <PricingPolicyPanel
      snapshot={tab.snapshot}
      bridge={tab.bridge}
      run={run}
      busy={tab.busy}
      active={tab.active}
      safetyContext={tab.safetyContext}
      agentReady={tab.agentReady}
      agentConnected={tab.agentConnected}
      onConnectAgent={tab.openAgentSettings}
      serverTime={serverTime}
    />
  );
});

/** The three tabs as the workspace's slots; one object for the page's life. */
export const MAKE_TABS = {
  subscriptions: <SubscriptionsTab />,
  inbox: <InboxTab />,
  pricingPolicy: <PricingPolicyTab />,
};
