// The Make workspace's Subscriptions, Inbox and Pricing policy tabs, each reading the workspace's
// view (snapshot, bridge, one-at-a-time `run`, busy, shown) through `useMakeTab`.
import { memo, useCallback } from "react";
import { InboxPanel } from "./inbox/InboxPanel";
import { MakeSettingsSummary } from "./MakeSetup";
import { useMakeTab, type MakeTabContextValue } from "./MakeTabContext";
import type { MakeRun } from "./policyActivation";
import { PricingPolicyPanel } from "./PricingPolicyPanel";
import { useServerTime } from "./serverClock";
import { SubscriptionsPanel, listedSymbols } from "./SubscriptionsPanel";
import { readinessCheck } from "./workspaceModel";

/** The workspace's `run` as the panels take it: the reply's snapshot, or nothing when refused or dropped. */
function useTabRun(tab: MakeTabContextValue | null): MakeRun {
  const run = tab?.run;
  return useCallback<MakeRun>(
    async (action) => {
      if (!run) return undefined;
      const result = await run(() => action());
      return result.status === "ok" ? result.snapshot : undefined;
    },
    [run],
  );
}

export const SubscriptionsTab = memo(function SubscriptionsTab() {
  const tab = useMakeTab();
  const run = useTabRun(tab);
  if (!tab) return null;
  return <SubscriptionsPanel snapshot={tab.snapshot} bridge={tab.bridge} run={run} busy={tab.busy} active={tab.active} />;
});

export const InboxTab = memo(function InboxTab() {
  const tab = useMakeTab();
  const run = useTabRun(tab);
  const openTab = tab?.openTab;
  const openSubscriptions = useCallback(() => openTab?.("subscriptions"), [openTab]);
  if (!tab) return null;
  return (
    <InboxPanel
      snapshot={tab.snapshot}
      bridge={tab.bridge}
      run={run}
      busy={tab.busy}
      active={tab.active}
      onOpenSubscriptions={openSubscriptions}
    />
  );
});

export const PricingPolicyTab = memo(function PricingPolicyTab() {
  const tab = useMakeTab();
  const run = useTabRun(tab);
  const exchangeReady = tab ? readinessCheck(tab.snapshot, "exchange")?.ready === true : false;
  const serverTime = useServerTime(tab?.clock, exchangeReady);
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
      serverTime={serverTime}
      settingsSummary={(settings) => <MakeSettingsSummary settings={settings} listed={listedSymbols(tab.snapshot)} />}
    />
  );
});

/** The three tabs as the workspace's slots; one object for the page's life. */
export const MAKE_TABS = {
  subscriptions: <SubscriptionsTab />,
  inbox: <InboxTab />,
  pricingPolicy: <PricingPolicyTab />,
};
