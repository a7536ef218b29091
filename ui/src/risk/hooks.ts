// The page shell's hold on the maker's limits: the two state holders of the exchange's limits,
// the read of the saved asset settings, and the risk model built from all of them.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import type { AssetSettingsReader, ExchangeRiskBridge, LossBridge } from "../bridge/risk";
import type { AssetSettingsView } from "../model/limits";
import { accountVisible, type AppSnapshot, type WorkflowSnapshot } from "../model/snapshots";
import { ExchangeRiskController, type ExchangeRiskState } from "./ExchangeRiskController";
import { LossLimitsController, type LossLimitsState } from "./LossLimitsController";
import { buildRiskModel, type RiskModel } from "./riskModel";
import type { StateHolder } from "./stateHolder";

const NO_SUBSCRIPTION = () => () => {};
const NOTHING = () => undefined;

/** The holder's state, or undefined without a holder. */
export function useHolderState<S>(holder: StateHolder<S> | undefined): S | undefined {
  return useSyncExternalStore(holder?.subscribe ?? NO_SUBSCRIPTION, holder?.getState ?? NOTHING);
}

/** The page's one exchange-risk holder, fed every snapshot. */
export function useExchangeRiskController(
  bridge: ExchangeRiskBridge | undefined,
  snapshot: AppSnapshot | undefined,
): ExchangeRiskController | undefined {
  const [controller, setController] = useState<ExchangeRiskController>();
  useEffect(() => {
    const created = new ExchangeRiskController(bridge);
    setController(created);
    return () => created.dispose();
  }, [bridge]);
  useEffect(() => controller?.setSnapshot(snapshot), [controller, snapshot]);
  return controller;
}

/** One loss-limits holder per signed-in account; none while signed out. */
export function useLossLimitsController(
  bridge: LossBridge | undefined,
  snapshot: AppSnapshot | undefined,
): LossLimitsController | undefined {
  const account = accountVisible(snapshot) ? (snapshot?.accountId ?? null) : null;
  const [controller, setController] = useState<LossLimitsController>();
  useEffect(() => {
    if (!account || !bridge) {
      setController(undefined);
      return;
    }
    const created = new LossLimitsController(account, bridge);
    setController(created);
    created.start();
    return () => created.dispose();
  }, [account, bridge]);
  return controller?.accountId === account ? controller : undefined;
}

/**
 * The saved asset settings, read once for each account, workflow revision and tradable list
 * while `active`; a view of another account is ignored and a failed read leaves none.
 */
export function useAssetSettingsView(
  reader: AssetSettingsReader | undefined,
  active: boolean,
  accountId: string | null | undefined,
  workflowRevision: number | undefined,
  tradable: readonly string[],
): AssetSettingsView | undefined {
  const [view, setView] = useState<AssetSettingsView>();
  const readKey = useRef<string | undefined>(undefined);
  const key = JSON.stringify([accountId ?? null, workflowRevision ?? null, tradable]);
  useEffect(() => {
    if (!reader || !active || !accountId || readKey.current === key) return;
    readKey.current = key;
    let current = true;
    let settled = false;
    reader.view().then(
      (answer) => {
        settled = true;
        if (current && answer?.accountId === accountId) setView(answer);
      },
      () => {
        settled = true;
        if (current) setView(undefined);
      },
    );
    return () => {
      current = false;
      // A read left unanswered is made again when the screen comes back.
      if (!settled && readKey.current === key) readKey.current = undefined;
    };
  }, [reader, active, accountId, key]);
  return view?.accountId === accountId ? view : undefined;
}

export interface RiskModelSources {
  snapshot: AppSnapshot | undefined;
  workflow: WorkflowSnapshot | null | undefined;
  tradable: readonly string[];
  assetSettings: AssetSettingsView | undefined;
  exchangeRisk: ExchangeRiskState | undefined;
  loss: LossLimitsState | undefined;
}

/** The risk model, rebuilt when one of its sources changes. */
export function useRiskModel(sources: RiskModelSources): RiskModel {
  const { snapshot, workflow, tradable, assetSettings, exchangeRisk, loss } = sources;
  return useMemo(
    () =>
      buildRiskModel({
        snapshot,
        workflow,
        tradable,
        assetSettings,
        exchangeRisk: exchangeRisk?.view,
        loss: loss ? { accountId: loss.accountId, view: loss.view, error: loss.error } : undefined,
      }),
    [snapshot, workflow, tradable, assetSettings, exchangeRisk, loss],
  );
}
