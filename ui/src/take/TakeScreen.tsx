// The Take screen: build or describe a structure, see its exchange bounds, request quotes, follow the
// quotes and accept one only after an exact confirmation. One Take action runs at a time, and an
// accept whose outcome is unknown is never sent again: the screen reloads to learn it.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { formatRecordTime } from "../activity/activityModel";
import { formatOnTick, formatUsdText } from "../format/money";
import { shortName } from "../format/assets";
import { useTimeZone } from "../settings/SettingsProvider";
import type { DesktopNotifications } from "../settings/notifications";
import { TAKE_QUOTE_NOTICE_TEXTS, TakeQuoteNoticeStore, type TakeQuoteNotice } from "../settings/takeQuoteNotices";
import { platformText } from "../platform/words";
import { DescribePanel } from "./DescribePanel";
import { ManualStructureEditor } from "./ManualStructureEditor";
import { structureAssets } from "./payoff";
import {
  ACCEPT_UNCONFIRMED,
  canonical,
  errorText,
  previewErrorText,
  refreshTakeRequests,
  TAKE_UNAVAILABLE,
} from "./requests";
import { StructureCard, type PreviewState } from "./StructureCard";
import { blockTemplate } from "./templates";
import { TakeQuoteNoticeList, timeLeftText } from "./TakeQuoteNoticeList";
import type {
  Confirmation,
  Contract,
  IntentCandidate,
  TakeAssetView,
  TakeBridge,
  TakeDraft,
  TakeInput,
  TakeQuoteRecord,
  TakeRequestRecord,
  TakeView,
} from "./types";

const DRAFT_SAVED = platformText("Draft saved on this Mac.");

export const REFRESH_MS = 5000;
const CLOCK_MS = 1000;
const QUIET_MS = 500;
const FRESH_PREVIEW_MS = 30_000;
const CLOCK_TRUST_MS = 30_000;
export const READ_FAILED = "Could not load custom requests; retrying. Last known state is kept.";

type Prices = Readonly<Record<string, string | number | null | undefined>>;

export interface TakeScreenProps {
  bridge: TakeBridge;
  scope: string;
  available: boolean;
  hasExposure: boolean;
  connected: boolean;
  /** The latest prices, read when a template is built. */
  prices(): Prices;
  noticeHost?: HTMLElement | null;
  notificationsEnabled: boolean;
  notifications?: DesktopNotifications;
  agentReady: boolean;
  onOpen(): void;
  /** Tells the shell whether this account's Take view reported requests. */
  onRequests?(present: boolean): void;
  initialText?: string;
  onTextChange?(text: string): void;
}

interface Preview {
  state: PreviewState;
  contract?: Contract;
  at?: number;
  text?: string;
}

/** A first draft: a call spread on the first listed asset, expiring on the minute an hour ahead. */
export function defaultDraft(assets: readonly TakeAssetView[], serverNow: number | null, prices: Prices): TakeDraft | undefined {
  const first = assets[0];
  if (!first) return undefined;
  const expiry = serverNow === null ? 0 : Math.ceil((serverNow + 3_600_000) / 60_000) * 60_000;
  return {
    description: "",
    side: "buy",
    quote_window_s: 120,
    limit_premium_usd: null,
    structure: {
      version: "structure/v1",
      size: "1",
      expiry,
      assets: [first.context],
      payoff: { sum: [blockTemplate("call_spread", first, undefined, prices)] },
    },
  };
}

function overListed(draft: TakeDraft | undefined, listed: readonly TakeAssetView[]): boolean {
  if (!draft) return false;
  const names = new Set(listed.map((view) => view.context.asset));
  const used = structureAssets(draft.structure.payoff.sum);
  return used.length > 0 && used.every((asset) => names.has(asset)) && draft.structure.assets.every((context) => names.has(context.asset));
}

export function requestStatusText(request: TakeRequestRecord, view: TakeView | undefined): string {
  if (view?.pending_accepts.includes(request.rfq_id)) {
    return view.queued_accepts.includes(request.rfq_id) ? "Accepted · queued (not filled)" : ACCEPT_UNCONFIRMED;
  }
  return request.status === "accepted" ? "Accepted · queued (not filled)" : request.status;
}

export const TakeScreen = memo(function TakeScreen(props: TakeScreenProps) {
  const { bridge, scope, available, hasExposure, connected, prices, onOpen } = props;
  const [view, setView] = useState<TakeView>();
  const [draft, setDraftState] = useState<TakeDraft>();
  const [edited, setEdited] = useState(false);
  const [saveState, setSaveState] = useState<"saved" | "saving" | "unsaved">("unsaved");
  const [preview, setPreview] = useState<Preview>({ state: "pending" });
  const [previewCounter, setPreviewCounter] = useState(0);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [readFailed, setReadFailed] = useState(false);
  const [selected, setSelected] = useState<string | null>(null);
  const [chosenQuote, setChosenQuote] = useState<string | null>(null);
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  const [anchor, setAnchor] = useState<{ server: number; at: number } | null>(null);
  const [clock, setClock] = useState(() => performance.now());

  const workingRef = useRef(false);
  const mounted = useRef(true);
  const draftRef = useRef(draft);
  draftRef.current = draft;
  const openerRef = useRef<HTMLButtonElement | null>(null);
  const requestsHeading = useRef<HTMLHeadingElement>(null);
  const keepReviewing = useRef<HTMLButtonElement>(null);
  const store = useMemo(() => new TakeQuoteNoticeStore(scope), [scope]);
  const settingsRef = useRef({ enabled: props.notificationsEnabled, notifications: props.notifications });
  settingsRef.current = { enabled: props.notificationsEnabled, notifications: props.notifications };
  const onRequestsRef = useRef(props.onRequests);
  onRequestsRef.current = props.onRequests;

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const savedAny = (view?.request_ids.length ?? 0) > 0 || (view?.pending_accepts.length ?? 0) > 0;
  const readingAllowed = connected && (available || hasExposure || savedAny);
  const actingAllowed = available && connected;
  const elapsed = anchor ? clock - anchor.at : Infinity;
  const serverNow = anchor && actingAllowed && elapsed < CLOCK_TRUST_MS ? anchor.server + elapsed : null;
  const listed = view?.assets ?? [];
  const listedKey = listed.map((asset) => asset.context.asset).join(",");

  const ctx = useRef({ available, prices, edited });
  ctx.current = { available, prices, edited };

  /** Takes a reply: the view, the server clock, the draft when none is held, and the notices. */
  const adopt = useCallback(
    (next: TakeView) => {
      if (!mounted.current) return;
      setView(next);
      const at = performance.now();
      setClock(at);
      if (typeof next.server_now === "number") setAnchor({ server: next.server_now, at });
      const now = typeof next.server_now === "number" ? next.server_now : null;
      setDraftState((held) => {
        if (!held) {
          if (next.draft) return next.draft;
          if (!ctx.current.available && now === null) return held;
          return defaultDraft(next.assets, now, ctx.current.prices()) ?? held;
        }
        if (held.structure.expiry === 0 && now !== null && !ctx.current.edited) {
          return { ...held, structure: { ...held.structure, expiry: Math.ceil((now + 3_600_000) / 60_000) * 60_000 } };
        }
        return held;
      });
      onRequestsRef.current?.(next.requests.length > 0 || next.request_ids.length > 0);
      const fresh = store.inspect(next.requests, next.pending_accepts, next.server_now);
      const { enabled, notifications } = settingsRef.current;
      if (enabled && notifications && fresh.length > 0) {
        void notifications.granted().then(
          (granted) => {
            if (!granted) return;
            const visible = new Set(store.visible.map((notice) => notice.id));
            for (const notice of fresh) if (visible.has(notice.id)) notifications.send(TAKE_QUOTE_NOTICE_TEXTS[notice.kind]);
          },
          () => undefined,
        );
      }
    },
    [store],
  );

  const reading = useRef(false);
  const pagedRefresh = useCallback(async () => {
    if (reading.current) return;
    reading.current = true;
    try {
      const next = await refreshTakeRequests((input) => bridge.act(input));
      if (!mounted.current) return;
      setReadFailed(false);
      adopt(next);
    } catch {
      if (!mounted.current) return;
      setReadFailed(true);
      setAnchor(null);
    } finally {
      reading.current = false;
    }
  }, [bridge, adopt]);

  // 1. Load whenever the bridge, availability, exposure or connection changes.
  useEffect(() => {
    let live = true;
    bridge.act({ action: "load" }).then(
      (next) => {
        if (!live) return;
        adopt(next);
        if (!available) {
          setConfirmation(null);
          setPreview({ state: "unavailable" });
        }
        const saved = next.request_ids.length > 0 || next.pending_accepts.length > 0;
        if (connected && (available || hasExposure || saved)) void pagedRefresh();
      },
      () => {
        if (live) setReadFailed(true);
      },
    );
    return () => {
      live = false;
    };
  }, [bridge, available, hasExposure, connected, adopt, pagedRefresh]);

  // 2. The paged refresh every 5 s while reading is allowed, and the clock every second.
  const hasView = !!view;
  useEffect(() => {
    if (!readingAllowed || !hasView) return undefined;
    const timer = setInterval(() => {
      if (!workingRef.current) void pagedRefresh();
    }, REFRESH_MS);
    return () => clearInterval(timer);
  }, [readingAllowed, hasView, pagedRefresh]);
  useEffect(() => {
    const timer = setInterval(() => setClock(performance.now()), CLOCK_MS);
    return () => clearInterval(timer);
  }, []);

  // 4. Autosave, then the exchange's bounds, after half a second of quiet.
  const draftListed = overListed(draft, listed);
  useEffect(() => {
    if (!draft || !available || !draftListed) return undefined;
    const sent = draft;
    const timer = setTimeout(() => {
      setSaveState("saving");
      bridge.act({ action: "save", draft: sent }).then(
        (reply) => {
          if (!mounted.current || draftRef.current !== sent) return;
          setSaveState("saved");
          if (typeof reply.server_now === "number") setAnchor({ server: reply.server_now, at: performance.now() });
          if (!connected) return;
          bridge.act({ action: "preview", draft: sent }).then(
            (answer) => {
              if (!mounted.current || draftRef.current !== sent) return;
              if (answer.preview?.contract) {
                setPreview({ state: "idle", contract: answer.preview.contract, at: performance.now() });
              } else {
                const text = answer.preview_error ? previewErrorText(answer.preview_error) : previewErrorText({ kind: "other" });
                setPreview({ state: "unavailable", text });
              }
            },
            (failure: unknown) => {
              if (!mounted.current || draftRef.current !== sent) return;
              setPreview({ state: "unavailable", text: errorText(failure) });
            },
          );
        },
        (failure: unknown) => {
          if (!mounted.current || draftRef.current !== sent) return;
          setSaveState("unsaved");
          setError(errorText(failure));
        },
      );
    }, QUIET_MS);
    return () => clearTimeout(timer);
    // The listed set is part of the key: a change of listed assets saves and asks again.
  }, [draft, previewCounter, listedKey, available, draftListed, connected, bridge]);

  // 5. Every edit closes the confirmation and asks for fresh bounds.
  const editDraft = useCallback((next: TakeDraft) => {
    setDraftState(next);
    setEdited(true);
    setConfirmation(null);
    setPreview({ state: "pending" });
    setSaveState("unsaved");
    setChosenQuote(null);
    setError(null);
  }, []);

  // 6. One action at a time; nothing is resent.
  const act = useCallback(
    async (input: TakeInput, opener?: HTMLButtonElement | null) => {
      const readOnly = input.action === "request" || input.action === "refresh";
      if (workingRef.current) return;
      if (readOnly ? !readingAllowed : !actingAllowed) return;
      if (input.action === "create" && !overListed(input.draft, listed)) return;
      workingRef.current = true;
      setWorking(true);
      setError(null);
      try {
        const reply = await bridge.act(input);
        if (!mounted.current) return;
        setReadFailed(false);
        adopt(reply);
        if (input.action === "prepare_accept") {
          if (reply.confirmation) {
            openerRef.current = opener ?? null;
            setChosenQuote(input.quote_id);
            setConfirmation(reply.confirmation);
          }
        }
        if (input.action === "create") {
          setSelected(reply.request_ids[reply.request_ids.length - 1] ?? null);
          setPreview((held) => ({ ...held, state: "idle" }));
        }
        if (input.action === "accept" || input.action === "cancel" || input.action === "create") {
          setConfirmation(null);
          await pagedRefresh();
        }
      } catch (failure) {
        if (!mounted.current) return;
        setError(errorText(failure));
        setConfirmation(null);
        if (input.action === "accept") {
          // The accept may have reached the exchange: learn its outcome, never send it again.
          try {
            adopt(await bridge.act({ action: "load" }));
          } catch {
            if (mounted.current) setError(ACCEPT_UNCONFIRMED);
          }
          await pagedRefresh();
        }
      } finally {
        workingRef.current = false;
        if (mounted.current) setWorking(false);
      }
    },
    [bridge, adopt, pagedRefresh, readingAllowed, actingAllowed, listed],
  );

  const refreshNow = useCallback(async () => {
    if (workingRef.current || !readingAllowed) return;
    workingRef.current = true;
    setWorking(true);
    try {
      await pagedRefresh();
    } finally {
      workingRef.current = false;
      if (mounted.current) setWorking(false);
    }
  }, [pagedRefresh, readingAllowed]);

  // 7. Focus follows the confirmation.
  const wasOpen = useRef(false);
  useEffect(() => {
    if (confirmation) {
      keepReviewing.current?.focus();
      wasOpen.current = true;
    } else if (wasOpen.current) {
      wasOpen.current = false;
      const opener = openerRef.current;
      if (opener && opener.isConnected && !opener.disabled) opener.focus();
      else requestsHeading.current?.focus();
    }
  }, [confirmation]);

  const runDescribe = useCallback(
    async (input: TakeInput) => {
      const reply = await bridge.act(input);
      if (mounted.current && typeof reply.server_now === "number") setAnchor({ server: reply.server_now, at: performance.now() });
      return reply;
    },
    [bridge],
  );
  const useCandidate = useCallback(
    (candidate: IntentCandidate, description: string) => {
      const held = draftRef.current;
      if (!held) return;
      const structure = JSON.parse(JSON.stringify(candidate.contract.structure)) as TakeDraft["structure"];
      editDraft({
        ...held,
        description,
        side: candidate.side,
        quote_window_s: candidate.quote_window_s,
        limit_premium_usd: candidate.limit_premium_usd ?? null,
        structure,
      });
    },
    [editDraft],
  );
  const reviewNotice = useCallback(
    (notice: TakeQuoteNotice) => {
      setConfirmation(null);
      setSelected(notice.requestId);
      onOpen();
    },
    [onOpen],
  );

  const previewFresh =
    preview.state === "idle" &&
    !!draft &&
    !!preview.contract &&
    canonical(preview.contract.structure) === canonical(draft.structure) &&
    preview.at !== undefined &&
    clock - preview.at < FRESH_PREVIEW_MS;
  const selectedRequest = view?.requests.find((request) => request.rfq_id === selected);
  const loadedIds = new Set(view?.requests.map((request) => request.rfq_id));
  const savedOnly = (view?.request_ids ?? []).filter((id) => !loadedIds.has(id));
  const nothing = !view || (view.requests.length === 0 && savedOnly.length === 0);

  return (
    <div className="take-body take-screen">
      <TakeQuoteNoticeList store={store} host={props.noticeHost} now={serverNow} onReview={reviewNotice} />
      <DescribePanel
        disabled={working || !available}
        connected={connected}
        draft={draft}
        compiler={view?.compiler}
        assets={listed}
        run={runDescribe}
        onUse={useCandidate}
        initialText={props.initialText}
        onTextChange={props.onTextChange}
      />
      {error ?? (preview.state === "unavailable" && preview.text) ? (
        <p className="notice error" role="alert">
          {error ?? preview.text}
        </p>
      ) : null}
      {readFailed ? <p className="notice">{READ_FAILED}</p> : null}
      {view?.notice ? <p className="notice">{view.notice}</p> : null}
      {!available ? (
        <p className="notice">
          Custom requests unavailable. Existing requests remain read-only while exchange status is checked. If a read fails, the last
          known status is unconfirmed. Nothing is resent automatically. Open requests expire on their own.
        </p>
      ) : !connected ? (
        <p className="notice">Exchange unreachable. Drafts are kept; reconnect to request or accept quotes. Time unavailable.</p>
      ) : null}

      {draft ? (
        <section className="take-draft" aria-label="Draft">
          <p className="hint" role="status">
            {!available ? "Saved draft · read-only" : saveState === "saved" ? DRAFT_SAVED : saveState === "saving" ? "Saving draft…" : ""}
          </p>
          <ManualStructureEditor
            draft={draft}
            listed={listed}
            prices={prices}
            maxBlocks={view?.capability.max_blocks ?? 16}
            disabled={working || !available}
            onChange={editDraft}
          />
          <StructureCard
            structure={draft.structure}
            side={draft.side}
            contract={preview.contract}
            previewState={preview.state}
            assets={listed}
          />
          <button
            type="button"
            disabled={working || !actingAllowed || !draftListed}
            onClick={() => {
              setPreview({ state: "pending" });
              setPreviewCounter((count) => count + 1);
            }}
          >
            Preview exchange bounds
          </button>
          <button
            type="button"
            className="primary"
            disabled={working || !actingAllowed || !previewFresh || !draftListed}
            onClick={() => void act({ action: "create", draft })}
          >
            Request quotes
          </button>
        </section>
      ) : null}

      <section className="take-requests" aria-label="My requests">
        <h3 ref={requestsHeading} tabIndex={-1}>
          My requests
        </h3>
        <button type="button" disabled={working || !readingAllowed} onClick={() => void refreshNow()}>
          Refresh My requests
        </button>
        {nothing ? <p>No requests yet. Request quotes only sends the structure; it never accepts a quote.</p> : null}
        <ul>
          {savedOnly.map((id) => (
            <li key={id}>
              Saved request {id} · {view?.pending_accepts.includes(id) ? (view.queued_accepts.includes(id) ? "Accepted · queued (not filled)" : ACCEPT_UNCONFIRMED) : "checking exchange status"}{" "}
              <button type="button" disabled={working || !readingAllowed} onClick={() => void act({ action: "request", rfq_id: id })}>
                Check request status {id}
              </button>
            </li>
          ))}
          {view?.requests.map((request) => (
            <li key={request.rfq_id}>
              <button
                type="button"
                aria-pressed={selected === request.rfq_id}
                onClick={() => {
                  setSelected(request.rfq_id);
                  setChosenQuote(null);
                }}
              >
                {request.rfq_id} · {requestStatusText(request, view)} · {timeLeftText(request.window_ends_at, serverNow)}
              </button>
            </li>
          ))}
        </ul>
        {view?.next_cursor ? (
          <button type="button" disabled={working || !readingAllowed} onClick={() => void act({ action: "refresh", cursor: view.next_cursor ?? null })}>
            More requests
          </button>
        ) : null}
      </section>

      {selectedRequest ? (
        <RequestQuotes
          request={selectedRequest}
          view={view!}
          now={serverNow}
          actingAllowed={actingAllowed}
          working={working}
          chosenQuote={chosenQuote}
          assets={listed}
          onAccept={(quote, button) =>
            void act({ action: "prepare_accept", rfq_id: selectedRequest.rfq_id, quote_id: quote.quote_id, quote_version: quote.version }, button)
          }
          onCancel={() => void act({ action: "cancel", rfq_id: selectedRequest.rfq_id })}
        />
      ) : null}

      {confirmation ? (
        <TakeConfirmation
          confirmation={confirmation}
          now={serverNow}
          actingAllowed={actingAllowed}
          working={working}
          assets={listed}
          keepReviewingRef={keepReviewing}
          onConfirm={() => void act({ action: "accept", confirmation: confirmation.token })}
          onClose={() => setConfirmation(null)}
        />
      ) : null}
    </div>
  );
});

function RequestQuotes({
  request,
  view,
  now,
  actingAllowed,
  working,
  chosenQuote,
  assets,
  onAccept,
  onCancel,
}: {
  request: TakeRequestRecord;
  view: TakeView;
  now: number | null;
  actingAllowed: boolean;
  working: boolean;
  chosenQuote: string | null;
  assets: readonly TakeAssetView[];
  onAccept(quote: TakeQuoteRecord, button: HTMLButtonElement): void;
  onCancel(): void;
}) {
  const chosen = request.quotes.find((quote) => quote.quote_id === chosenQuote);
  const pending = view.pending_accepts.includes(request.rfq_id);
  return (
    <section className="take-request" aria-label="Request quotes">
      <h3>Quotes · {timeLeftText(request.window_ends_at, now)}</h3>
      <p>
        Request {request.rfq_id} · {requestStatusText(request, view)}
      </p>
      <StructureCard structure={request.contract.structure} side={request.side} contract={request.contract} quote={chosen} assets={assets} />
      {request.quotes.length === 0 ? (
        <p>No quotes yet. Consider a wider range, smaller size or longer quote window in a new request.</p>
      ) : null}
      {request.reason?.rule ? <p>{request.reason.rule.replaceAll("_", " ")}</p> : null}
      <table>
        <caption>Quotes for the whole size</caption>
        <thead>
          <tr>
            <th scope="col">Maker</th>
            <th scope="col">Total premium</th>
            <th scope="col">Validity</th>
            <th scope="col">Status</th>
            <th scope="col">Action</th>
          </tr>
        </thead>
        <tbody>
          {request.quotes.map((quote) => {
            const enabled =
              actingAllowed &&
              now !== null &&
              now < quote.valid_until &&
              now < request.window_ends_at &&
              quote.status === "live" &&
              request.status === "open" &&
              !pending;
            return (
              <tr key={quote.quote_id}>
                <td>{quote.maker_label ?? "—"}</td>
                <td>{formatUsdText(quote.premium_usd)}</td>
                <td>{timeLeftText(quote.valid_until, now)}</td>
                <td>
                  {quote.status} · version {quote.version}
                </td>
                <td>
                  <button type="button" disabled={!enabled || working} onClick={(event) => onAccept(quote, event.currentTarget)}>
                    Accept quote {quote.quote_id} v{quote.version}
                  </button>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {request.status === "open" || request.status === "accepted" ? (
        <button type="button" disabled={working || !actingAllowed} onClick={onCancel}>
          Cancel request
        </button>
      ) : null}
    </section>
  );
}

export function TakeConfirmation({
  confirmation,
  now,
  actingAllowed,
  working,
  assets,
  keepReviewingRef,
  onConfirm,
  onClose,
}: {
  confirmation: Confirmation;
  now: number | null;
  actingAllowed: boolean;
  working: boolean;
  assets: readonly TakeAssetView[];
  keepReviewingRef: React.RefObject<HTMLButtonElement | null>;
  onConfirm(): void;
  onClose(): void;
}) {
  const { request, quote } = confirmation;
  const zone = useTimeZone();
  const enabled = actingAllowed && now !== null && now < quote.valid_until && now < request.window_ends_at && !working;
  const limit = request.limit_premium_usd;
  const tickOf = (asset: string) => assets.find((view) => view.context.asset === asset)?.tick_size ?? undefined;
  return (
    <div
      role="dialog"
      aria-label="Confirm exact quote"
      className="take-confirmation"
      onKeyDown={(event) => {
        if (event.key === "Escape" && !working) {
          event.stopPropagation();
          onClose();
        }
      }}
    >
      <h3>Confirm exact quote</h3>
      <p>
        Quote {quote.quote_id} · version {quote.version} · {request.side}
      </p>
      <p>
        Total premium {formatUsdText(quote.premium_usd)} · requester fees {formatUsdText(confirmation.fee_usd)} · collateral{" "}
        {formatUsdText(confirmation.collateral_usd)}
      </p>
      <p>
        Quote expires {formatRecordTime(quote.valid_until, zone)} · request window ends{" "}
        {formatRecordTime(request.window_ends_at, zone)}.
      </p>
      <ul>
        {(quote.bands ?? []).map((band) => (
          <li key={band.asset}>
            {shortName(band.asset)} reference {formatOnTick(band.ref_price, tickOf(band.asset))} · maximum move {band.max_move_bps} bps (inclusive)
          </li>
        ))}
      </ul>
      {limit ? (
        <p>
          {request.side === "sell" ? "Minimum" : "Maximum"} total premium {formatUsdText(limit)}
        </p>
      ) : null}
      <p>
        Settlement {formatRecordTime(request.contract.structure.expiry, "utc")}. Every asset uses the source and settlement rule below. If any required
        candle is missing, the whole structure may void.
      </p>
      <StructureCard structure={request.contract.structure} side={request.side} contract={request.contract} quote={quote} assets={assets} />
      <p className="hint">
        Accept is queued for the shared exchange batch. Price bands, expiry or balance checks may reject it. It is filled only after
        exchange confirmation.
      </p>
      <button type="button" className="primary" disabled={!enabled} onClick={onConfirm}>
        Confirm accept quote
      </button>
      <button type="button" ref={keepReviewingRef} disabled={working} onClick={onClose}>
        Keep reviewing
      </button>
    </div>
  );
}

