// The sheets screen: the maker terminal over the live sheet (or a ready preview) with its header,
// the sheet-update notice, the withdraw-all bar and the quote grid. It is drawn again for every
// push; what it hands the terminal is kept the same object while its content is the same, so the
// terminal commits only on its own 250 ms tick.
import { memo, useCallback, useMemo } from "react";
import { SheetUpdateNotice } from "../agent/SheetUpdateNotice";
import { AllowedAssetsSummary } from "../make/AllowedAssetsSummary";
import type { SheetUpdateFailure } from "../model/chat";
import { accountVisible, type AgentSnapshot, type AppSnapshot } from "../model/snapshots";
import type { RiskStatus } from "../risk/riskModel";
import type { SurfaceLoader } from "../terminal/charts/SurfaceChart";
import { SURFACE_LOADER } from "../terminal/charts/surfaceLoader";
import { tradableAssets } from "../terminal/inputs";
import { MakerTerminal } from "../terminal/MakerTerminal";
import type { Selection, TerminalModel } from "../terminal/model";
import { nativeTerminalBridge, useTerminalSource, type TerminalBridge } from "../terminal/useTerminal";
import { QuoteGrid } from "./QuoteGrid";
import { assetWithdrawals, quoteContexts, type AssetWithdrawal, type QuoteContext } from "./quoteGrid";
import { TerminalHeader } from "./TerminalHeader";
import { nativeSendWithdrawal, useWithdrawalRunner, WithdrawAllBar, type SendWithdrawal } from "./Withdrawals";

export interface SheetsScreenProps {
  snapshot: AppSnapshot;
  agent: AgentSnapshot | undefined;
  /** The "sheet" view shows the screen (page visibility is followed by the terminal). */
  shown: boolean;
  riskStatus: RiskStatus | undefined;
  sheetUpdateFailure: SheetUpdateFailure | null;
  onOpenReview?(): void;
  /** Opens the Markets settings for one asset. */
  onAllowAsset?(asset: string): void;
  onOpenMarkets?(): void;
  onOpenRiskSettings?(): void;
  send?: SendWithdrawal;
  bridge?: TerminalBridge;
  loader?: SurfaceLoader;
}

/** The same value object while its JSON text stays the same. */
function useStable<T>(value: T): T {
  const key = JSON.stringify(value);
  return useMemo(() => value, [key]);
}

export const SheetsScreen = memo(function SheetsScreen({
  snapshot,
  agent,
  shown,
  riskStatus,
  sheetUpdateFailure,
  onOpenReview,
  onAllowAsset,
  onOpenMarkets,
  onOpenRiskSettings,
  send = nativeSendWithdrawal,
  bridge = nativeTerminalBridge,
  loader = SURFACE_LOADER,
}: SheetsScreenProps) {
  const workflow = agent?.workflow;
  const source = useTerminalSource(snapshot, workflow);
  const signedIn = accountVisible(snapshot) && !!snapshot.accountId;
  const tradable = useStable(tradableAssets(snapshot.market).map((asset) => asset.symbol));
  const contexts: Record<string, QuoteContext> = useStable(
    quoteContexts(snapshot, workflow, tradable, riskStatus?.reason ?? null),
  );
  const withdrawals: Record<string, AssetWithdrawal> = useStable(assetWithdrawals(snapshot, workflow, tradable));
  const runner = useWithdrawalRunner(send, signedIn ? snapshot.accountId : null, workflow?.withdrawalRevision ?? 0);
  const controlsDisabled = runner.running || !signedIn;
  const run = runner.run;

  const limits = useStable(
    workflow
      ? {
          allowed: workflow.limits?.allowedAssets ?? [],
          allListed: workflow.limits?.allowedAssetMode === "allListed",
        }
      : null,
  );
  const summary = useMemo(
    () =>
      limits ? (
        <AllowedAssetsSummary listed={tradable} allowed={limits.allowed} allListed={limits.allListed} countForm onEdit={onOpenMarkets} />
      ) : null,
    [limits, tradable, onOpenMarkets],
  );
  const riskLabel = riskStatus?.label ?? null;
  const riskReason = riskStatus?.reason ?? null;
  const renderHeader = useCallback(
    (model: TerminalModel, select: (selection: Partial<Selection>) => void) => (
      <TerminalHeader
        model={model}
        riskLabel={riskLabel}
        riskReason={riskReason}
        active={shown}
        summary={summary}
        onSelect={select}
        onOpenReview={onOpenReview}
      />
    ),
    [riskLabel, riskReason, shown, summary, onOpenReview],
  );
  const renderGrid = useCallback(
    (model: TerminalModel, select: (selection: Partial<Selection>) => void) => (
      <QuoteGrid
        model={model}
        contexts={contexts}
        withdrawals={withdrawals}
        controlsDisabled={controlsDisabled}
        active={shown}
        onSelect={select}
        onWithdrawal={run}
        onAllow={onAllowAsset}
        onReviewRisk={onOpenRiskSettings}
      />
    ),
    [contexts, withdrawals, controlsDisabled, shown, run, onAllowAsset, onOpenRiskSettings],
  );
  const notice = useMemo(
    () => (signedIn ? <SheetUpdateNotice failure={sheetUpdateFailure} /> : null),
    [signedIn, sheetUpdateFailure],
  );
  const withdrawAll = useCallback(() => run({ kind: "withdrawAll" }), [run]);
  const bar = useMemo(
    () => <WithdrawAllBar disabled={controlsDisabled} error={runner.error} onConfirm={withdrawAll} />,
    [controlsDisabled, runner.error, withdrawAll],
  );
  return (
    <MakerTerminal
      source={source}
      shown={shown}
      bridge={bridge}
      loader={loader}
      notice={notice}
      bar={bar}
      renderHeader={renderHeader}
      renderGrid={renderGrid}
    />
  );
});
