// The chat with the connected agent program, in two places: the home view ("home": a free
// conversation with prompt ideas) and the sheets view ("sheet": describe a quoting strategy,
// preview a plan and take it on to review or live).
import {
  memo,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type KeyboardEvent,
  type ReactNode,
} from "react";
import { shortName } from "../format/assets";
import {
  CHAT_LIMIT,
  HORIZONS,
  MESSAGE_LIMIT,
  activeConversationId,
  agentText,
  appendPreset,
  assetsReady,
  canApply,
  canSend,
  codePoints,
  connected,
  conversationsOf,
  countFormat,
  cutToCodePoints,
  englishList,
  homePrompts,
  previewReason,
  primaryAction,
  readyPlan,
  sheetHelpLine,
  strategyPresets,
  turnStatusLine,
  turnsOf,
  workflowReadable,
  type ChatInputs,
  type ChatTurn,
  type PreviewAsset,
  type SheetUpdateFailure,
} from "../model/chat";
import type { AgentSnapshot, WorkflowSnapshot } from "../model/snapshots";
import { AgentMarkdown } from "./AgentMarkdown";
import { ChatHistory, WorkflowStoreNotice } from "./ChatHistory";
import { draftKey, type ChatController } from "./ChatController";
import { ChatWithdrawalCard } from "./ChatWithdrawalCard";
import { GettingStarted } from "./GettingStarted";
import { SheetUpdateNotice } from "./SheetUpdateNotice";

export type ChatVariant = "home" | "sheet";

/** How close to the end of the turns (in pixels) the list keeps following new content. */
const FOLLOW_MARGIN_PX = 24;

export interface AgentChatProps {
  variant: ChatVariant;
  visible: boolean;
  agent: AgentSnapshot | undefined;
  /** The tradable symbols in catalog order (the same list while they do not change). */
  tradable: readonly string[];
  controller: ChatController;
  /** The shell's blocked reason, or null. */
  blockedReason: string | null;
  /** The chat list is drawn in the sidebar: the panel leaves out its own title row and tabs. */
  sidebarHost: boolean;
  sheetStarted: boolean;
  /** Each increment asks the sheet chat to focus its primary action. */
  sheetFocusRequest: number;
  sheetUpdateFailure: SheetUpdateFailure | null;
  /** The allowed-assets summary of the Markets settings, when the page has one. */
  allowedAssetsSummary?: ReactNode;
  onOpenMarkets?: () => void;
  onConnect?: () => void;
  /** Opens the strategy review page for a turn; absent while the page has no review page. */
  onOpenReview?: (turnId: number) => void;
  /** Opens the take structure flow; absent while it is not available. */
  onOpenStructureFlow?: () => void;
  /** Opens the Market making page, where Make is set up without an agent. */
  onOpenMarketMaking?: () => void;
  structureFlowOpen?: boolean;
}

export const AgentChat = memo(function AgentChat(props: AgentChatProps) {
  const { variant, agent, tradable, controller, sidebarHost } = props;
  const state = useSyncExternalStore(controller.subscribe, controller.snapshot);
  const workflow = agent?.workflow;
  const chats = conversationsOf(workflow);
  const chatId = activeConversationId(workflow);
  const turns = turnsOf(workflow);
  const key = draftKey(variant, chatId);
  const text = state.drafts[key] ?? "";
  const isSheet = variant === "sheet";
  const inputs: ChatInputs = {
    agent,
    tradable,
    shellBlocked: props.blockedReason,
    pending: state.pending,
    confirmingClose: !!state.confirm,
    text,
  };
  const reviewAvailable = !!props.onOpenReview;
  const primary = primaryAction(inputs, { canConnect: !!props.onConnect, reviewAvailable });
  const isConnected = connected(agent);
  const ready = assetsReady(agent, tradable);
  const [presetsOpen, setPresetsOpen] = useState<boolean | null>(null);
  const showPresets = presetsOpen ?? turns.length === 0;

  const panelRef = useRef<HTMLElement>(null);
  const textRef = useRef<HTMLTextAreaElement>(null);
  const tabsRef = useRef<HTMLDivElement>(null);

  const setText = (next: string) => controller.setDraft(key, cutToCodePoints(next, MESSAGE_LIMIT));

  const runPrimary = () => {
    if (primary.disabled) return;
    switch (primary.kind) {
      case "connect":
        props.onConnect?.();
        return;
      case "pickAssets":
        props.onOpenMarkets?.();
        return;
      case "review":
        if (primary.turn) props.onOpenReview?.(primary.turn.id);
        return;
      case "goLive":
        if (primary.turn) void controller.apply(primary.turn.id);
        return;
      case "preview":
        void controller.preview(key, text);
        return;
    }
  };

  const submit = () => {
    if (isSheet) {
      if (primary.kind === "preview") runPrimary();
    } else if (canSend(inputs)) {
      void controller.send(key, text);
    }
  };

  const onComposerKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== "Enter" || event.shiftKey || event.nativeEvent.isComposing) return;
    event.preventDefault();
    submit();
  };

  const choosePreset = (preset: string) => {
    setText(appendPreset(text, preset));
    setPresetsOpen(false);
    textRef.current?.focus();
  };

  // Focus requests from the shell: each increment not yet handled, while the sheet chat shows.
  const primaryRef = useRef(primary);
  primaryRef.current = primary;
  const textNow = useRef(text);
  textNow.current = text;
  useEffect(() => {
    if (!isSheet || !props.visible || props.sheetFocusRequest <= controller.focusHandled) return;
    controller.focusHandled = props.sheetFocusRequest;
    const panel = panelRef.current;
    const primaryButton = () => panel?.querySelector<HTMLButtonElement>("[data-primary-action]");
    const current = primaryRef.current;
    if (current.kind === "connect") primaryButton()?.focus();
    else if (!textNow.current.trim() && !current.turn) {
      setPresetsOpen(true);
      requestAnimationFrame(() => panel?.querySelector<HTMLButtonElement>(".strategy-presets button")?.focus());
    } else if (current.disabled) textRef.current?.focus();
    else primaryButton()?.focus();
  }, [controller, isSheet, props.visible, props.sheetFocusRequest]);

  // The turn list follows new content while the user stays near its end.
  const turnsRef = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const last = turns[turns.length - 1];
  const followKey = `${chatId}:${last?.id ?? 0}:${last?.state ?? ""}:${last?.plan.length ?? 0}:${last?.preview ? 1 : 0}`;
  useLayoutEffect(() => {
    const list = turnsRef.current;
    if (list && following.current) list.scrollTop = list.scrollHeight;
  }, [followKey]);
  const onTurnsScroll = () => {
    const list = turnsRef.current;
    if (list) following.current = list.scrollHeight - list.scrollTop - list.clientHeight <= FOLLOW_MARGIN_PX;
  };

  // After a switch, a new chat or a close, focus returns to the selected tab.
  const focusTabAfter = useRef(false);
  useEffect(() => {
    if (!focusTabAfter.current || state.pending || state.confirm) return;
    focusTabAfter.current = false;
    tabsRef.current?.querySelector<HTMLButtonElement>("[aria-selected=true]")?.focus();
  }, [chatId, chats.length, state.pending, state.confirm]);
  const afterTabAction = (action: Promise<unknown>) => {
    focusTabAfter.current = true;
    return action;
  };
  const onTabsKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const index = chats.findIndex((chat) => chat.id === chatId);
    let target: number | null = null;
    if (event.key === "ArrowLeft") target = (index - 1 + chats.length) % chats.length;
    else if (event.key === "ArrowRight") target = (index + 1) % chats.length;
    else if (event.key === "Home") target = 0;
    else if (event.key === "End") target = chats.length - 1;
    if (target === null) return;
    event.preventDefault();
    const chosen = chats[target];
    if (chosen && chosen.id !== chatId) afterTabAction(controller.switchChat(chosen.id));
  };

  const newChatDisabled = state.pending || !!state.confirm || !workflowReadable(workflow) || chats.length >= CHAT_LIMIT || !controller.bridge;
  const runningTitle =
    typeof workflow?.runningConversationId === "number"
      ? (chats.find((chat) => chat.id === workflow.runningConversationId)?.title ?? "another chat")
      : null;

  const primaryButton = (
    <button type="button" className="primary" data-primary-action disabled={primary.disabled} onClick={runPrimary}>
      {primary.label}
    </button>
  );

  const heading = isSheet ? "Sheet plan" : "Chat";
  const showEmptyHome = !isSheet && turns.length === 0 && !props.structureFlowOpen;
  return (
    <section ref={panelRef} className={`agent-chat chat-${variant}`} aria-label={heading} hidden={!props.visible}>
      {!sidebarHost ? (
        <div className="chat-title-row">
          <h2>{heading}</h2>
          <button
            type="button"
            aria-label="New chat"
            disabled={newChatDisabled}
            onClick={() => afterTabAction(controller.newChat())}
          >
            {isSheet ? "New chat" : "+"}
          </button>
          <button type="button" onClick={props.onOpenMarkets} disabled={!props.onOpenMarkets}>
            Limits &amp; markets
          </button>
        </div>
      ) : null}

      {!sidebarHost ? (
        <details className="recent-chats" open={isSheet || undefined}>
          <summary>Recent chats</summary>
          <div role="tablist" aria-label="Recent chats" ref={tabsRef} onKeyDown={onTabsKey}>
            {chats.map((chat) => (
              <span key={chat.id} className="chat-tab">
                <button
                  type="button"
                  role="tab"
                  aria-selected={chat.id === chatId}
                  tabIndex={chat.id === chatId ? 0 : -1}
                  disabled={state.pending}
                  onClick={() => chat.id !== chatId && afterTabAction(controller.switchChat(chat.id))}
                >
                  {chat.title}
                  {chat.running ? " · Running" : ""}
                </button>
                <button
                  type="button"
                  aria-label={`Close chat ${chat.title}`}
                  disabled={state.pending || !!state.confirm}
                  onClick={() => afterTabAction(controller.closeChat(chat))}
                >
                  ×
                </button>
              </span>
            ))}
          </div>
        </details>
      ) : null}

      {agent?.running ? (
        <p className="hint chat-running">
          {runningTitle ? `Agent is running in ${runningTitle}.` : "An agent run is in progress."} You can read chats; Send and
          Preview plan wait until it finishes.
        </p>
      ) : null}
      {chats.length >= CHAT_LIMIT ? <p className="hint">Eight chats are open. Close a chat to start another.</p> : null}

      {state.confirm ? <CloseConfirmationDialog controller={controller} /> : null}

      {isSheet ? (
        <>
          <SheetUpdateNotice failure={props.sheetUpdateFailure} />
          <GettingStarted
            agent={agent}
            connected={isConnected}
            assetsReady={ready}
            sheetStarted={props.sheetStarted}
            canConnect={!!props.onConnect}
            assetReason={assetReason(workflow, ready)}
            previewReason={previewReason(inputs)}
            readyPlan={!!readyPlan(inputs)}
            primaryAction={primaryButton}
            onStep={[props.onConnect, props.onOpenMarkets, () => textRef.current?.focus()]}
          />
          {isConnected ? (
            <details
              className="strategy-presets"
              open={showPresets}
              onToggle={(event) => setPresetsOpen(event.currentTarget.open)}
            >
              <summary>Strategy presets</summary>
              <div>
                {strategyPresets(tradable).map((preset) => (
                  <button key={preset.label} type="button" onClick={() => choosePreset(preset.text)}>
                    {preset.label}
                  </button>
                ))}
              </div>
            </details>
          ) : null}
        </>
      ) : null}

      <div className="chat-turns" aria-label="Agent conversation" role="log" ref={turnsRef} onScroll={onTurnsScroll}>
        {showEmptyHome ? <p className="chat-greeting">Hey, what do you want to do today?</p> : null}
        {turns.map((turn) => (
          <TurnView
            key={turn.id}
            turn={turn}
            variant={variant}
            tradable={tradable}
            workflow={workflow}
            sheetStarted={props.sheetStarted}
            applyDisabled={!canApply(inputs, turn) || !!turn.previewStale}
            onApply={() => void controller.apply(turn.id)}
            controller={controller}
          />
        ))}
      </div>

      {workflow?.error ? (
        <WorkflowStoreNotice
          error={workflow.error}
          resetting={state.resetting}
          resetError={state.resetError}
          onReset={controller.bridge ? () => void controller.reset() : undefined}
        />
      ) : null}

      {state.error ? (
        <p className="chat-error" role="alert">
          {state.error}
        </p>
      ) : null}

      {!isSheet || isConnected ? (
        <form
          className="chat-compose"
          onSubmit={(event) => {
            event.preventDefault();
            submit();
          }}
        >
          <label>
            <span>
              {isSheet ? "Your strategy" : "Message"}{" "}
              <span className="hint">{countFormat.format(codePoints(text))} / 1,000 characters</span>
            </span>
            <textarea
              ref={textRef}
              value={text}
              placeholder={
                isSheet
                  ? "Describe the assets, approach and amount you want your agent to offer…"
                  : "Ask anything, or explore an idea…"
              }
              onChange={(event) => setText(event.target.value)}
              onKeyDown={onComposerKey}
            />
          </label>
          {!isSheet && !agent?.selected ? (
            <p className="hint connect-to-chat">
              Connect your agent to chat{" "}
              <button type="button" disabled={!props.onConnect} onClick={props.onConnect}>
                Connect agent
              </button>
            </p>
          ) : null}
          {workflow ? (props.allowedAssetsSummary ?? null) : <p className="hint">Loading asset limits…</p>}
          <div className="chat-actions">
            {isSheet ? (
              <>
                {/* While the assets are not ready, the getting-started box holds the primary action. */}
                {props.sheetStarted && ready ? primaryButton : null}
                <button
                  type="button"
                  disabled={!canSend(inputs) || !controller.bridge}
                  onClick={() => void controller.send(key, text)}
                >
                  Chat with agent
                </button>
              </>
            ) : (
              <>
                <button type="button" disabled={!props.onOpenStructureFlow} onClick={props.onOpenStructureFlow}>
                  Build a structure
                </button>
                <button type="submit" disabled={!canSend(inputs) || !controller.bridge}>
                  Send
                </button>
              </>
            )}
          </div>
          {isSheet ? <p className="hint chat-help">{sheetHelpLine(inputs, reviewAvailable)}</p> : null}
        </form>
      ) : null}

      {showEmptyHome ? (
        <div className="prompt-ideas">
          {homePrompts(tradable).map((prompt) => {
            // Without an agent the question could not be sent: the prompt opens the screen that
            // does its job by hand, where there is one.
            const screen = isConnected ? undefined : prompt.withoutAgent;
            const open = screen === "structure" ? props.onOpenStructureFlow : screen === "making" ? props.onOpenMarketMaking : undefined;
            return (
              <button
                key={prompt.label}
                type="button"
                onClick={() => {
                  if (open) return open();
                  setText(prompt.text);
                  textRef.current?.focus();
                }}
              >
                {prompt.label}
              </button>
            );
          })}
        </div>
      ) : null}

      <ChatHistory
        key={chatId}
        mandate={workflow?.mandate}
        versions={workflow?.mandateVersions ?? EMPTY}
        messages={workflow?.messages ?? EMPTY}
      />
    </section>
  );
});

const EMPTY: never[] = [];

/** Why the assets step is blocked: the limits are still loading or could not be read. */
function assetReason(workflow: WorkflowSnapshot | null | undefined, ready: boolean): string | null {
  if (ready) return null;
  if (!workflow) return "Loading asset limits";
  return workflow.error ?? null;
}

function CloseConfirmationDialog({ controller }: { controller: ChatController }) {
  const state = useSyncExternalStore(controller.subscribe, controller.snapshot);
  const keepRef = useRef<HTMLButtonElement>(null);
  const closeRef = useRef<HTMLButtonElement>(null);
  useEffect(() => keepRef.current?.focus(), []);
  const confirm = state.confirm;
  if (!confirm) return null;
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      controller.keepChat();
    } else if (event.key === "Tab") {
      event.preventDefault();
      (document.activeElement === keepRef.current ? closeRef : keepRef).current?.focus();
    }
  };
  return (
    <div role="alertdialog" aria-modal="true" aria-label={`Close ${confirm.title}?`} className="close-confirmation" onKeyDown={onKeyDown}>
      <h3>Close {confirm.title}?</h3>
      <p>
        {confirm.running ? "Cancel this chat's run and close it? " : "Discard this chat's unapplied preview? "}
        The saved mandate, mandate history and live sheet stay unchanged.
      </p>
      <button ref={keepRef} type="button" onClick={() => controller.keepChat()}>
        Keep chat
      </button>
      <button ref={closeRef} type="button" disabled={state.pending} onClick={() => void controller.confirmClose()}>
        {confirm.running ? "Cancel run and close" : "Discard preview and close"}
      </button>
    </div>
  );
}

interface TurnViewProps {
  turn: ChatTurn;
  variant: ChatVariant;
  tradable: readonly string[];
  workflow: WorkflowSnapshot | null | undefined;
  sheetStarted: boolean;
  applyDisabled: boolean;
  onApply(): void;
  controller: ChatController;
}

function TurnView({ turn, variant, tradable, workflow, sheetStarted, applyDisabled, onApply, controller }: TurnViewProps) {
  const said = agentText(turn);
  const isPlan = turn.kind !== "conversation";
  return (
    <article className="chat-turn" data-state={turn.state}>
      <div className="turn-user">
        <h4>You</h4>
        <p className="user-text">{turn.user}</p>
      </div>
      <div className="turn-agent">
        <h4>Agent</h4>
        {"markdown" in said ? <AgentMarkdown text={said.markdown} /> : <p className="hint">{said.note}</p>}
        {turn.planTruncated ? (
          <p className="hint">
            {isPlan
              ? "Plan shortened at a sentence or word boundary (900-character limit); the mandate stays within 2,000 characters."
              : "Reply shortened at a sentence or word boundary (4,096-character limit). Ask the agent to continue."}
          </p>
        ) : null}
        {turn.mandateText ? (
          <details className="mandate-to-save">
            <summary>
              Mandate to save · {countFormat.format(codePoints(turn.mandateText))} / 2,000 characters
            </summary>
            <p className="mandate-text">{turn.mandateText}</p>
          </details>
        ) : null}
        {turn.withdrawalProposal ? (
          <ChatWithdrawalCard
            turnId={turn.id}
            proposal={turn.withdrawalProposal}
            tradable={tradable}
            confirm={controller.bridge?.confirmSheetWithdrawal}
            onSnapshot={(agent) => controller.adopt(agent)}
          />
        ) : null}
        {turn.preview ? (
          <PreviewView turn={turn} tradable={tradable} workflow={workflow} sheetStarted={sheetStarted} />
        ) : null}
      </div>
      {variant === "home" && isPlan && turn.state === "ready" ? (
        <button type="button" disabled={applyDisabled} onClick={onApply}>
          Apply plan
        </button>
      ) : null}
      <p className="turn-status" role="status">
        {turnStatusLine(turn)}
      </p>
    </article>
  );
}

function PreviewView({
  turn,
  tradable,
  workflow,
  sheetStarted,
}: {
  turn: ChatTurn;
  tradable: readonly string[];
  workflow: WorkflowSnapshot | null | undefined;
  sheetStarted: boolean;
}) {
  const preview = turn.preview;
  const rows = useMemo(() => (preview?.assets ?? []).filter((asset) => tradable.includes(asset.symbol)), [preview, tradable]);
  if (!preview) return null;
  const names = rows.map((asset) => shortName(asset.symbol));
  const withdrawn = rows.filter((asset) => workflow?.withdrawnByYou?.includes(asset.symbol)).map((asset) => shortName(asset.symbol));
  const proposed = preview.proposedAssets && preview.proposedAssets.length > 0 ? preview.proposedAssets : null;
  const proposedOf = (symbol: string) => proposed?.find((asset) => asset.symbol === symbol);
  return (
    <div className="chat-preview">
      <p>
        This preview quotes {names.length > 0 ? englishList(names) : "no assets"}. Your allowed-assets limit is unchanged.
      </p>
      {withdrawn.length > 0 ? <p>Applying this plan re-enables {englishList(withdrawn)}, which you withdrew.</p> : null}
      {turn.state === "ready" ? (
        <p>
          This preview has not been applied.{" "}
          {sheetStarted ? "Existing live offers are unchanged." : "Review the assets and time periods below."}
        </p>
      ) : null}
      <table aria-label={`Preview ${turn.id}`}>
        <thead>
          <tr>
            <th>Asset</th>
            <th>Size</th>
            <th>{proposed ? "Edge · proposed → effective" : "Edge"}</th>
            <th>{proposed ? "Vol · proposed → effective" : "Vol"}</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((asset) => (
            <PreviewRow key={asset.symbol} asset={asset} proposed={proposed ? proposedOf(asset.symbol) : undefined} />
          ))}
        </tbody>
      </table>
    </div>
  );
}

const edgeText = (edge: number | null | undefined) => (typeof edge === "number" ? edge.toFixed(3) : "—");
const volText = (vol: number | null | undefined) => (typeof vol === "number" ? vol.toFixed(2) : "—");
const pair = (proposed: string | undefined, effective: string) => (proposed === undefined ? effective : `${proposed} → ${effective}`);

function PreviewRow({ asset, proposed }: { asset: PreviewAsset; proposed: PreviewAsset | undefined }) {
  return (
    <tr>
      <td>{shortName(asset.symbol)}</td>
      <td>{countFormat.format(asset.size)}</td>
      <td>{pair(proposed ? edgeText(proposed.edge) : undefined, edgeText(asset.edge))}</td>
      <td>
        {HORIZONS.map((horizon, index) => (
          <span key={horizon} className="vol-chip">
            {horizon} {pair(proposed ? volText(proposed.vol[index]) : undefined, volText(asset.vol[index]))}
          </span>
        ))}
      </td>
    </tr>
  );
}
