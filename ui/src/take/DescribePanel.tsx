// Describe a view in words and get draft suggestions, from the exchange or from the user's own CLI.
// Suggestions only load the manual editor; nothing here requests quotes or accepts one.
import { memo, useEffect, useRef, useState } from "react";
import { formatRecordTime } from "../activity/activityModel";
import { useTimeZone } from "../settings/SettingsProvider";
import { StructureCard } from "./StructureCard";
import { canonical, codePoints, DESCRIBE_LIMIT, describeErrorIsStatus, describeErrorText } from "./requests";
import type { IntentCandidate, TakeAssetView, TakeDraft, TakeInput, TakeView } from "./types";

export const DESCRIBE_WAIT_MS = 300;
export const DESCRIBE_COOLDOWN_MS = 6000;
const TICK_MS = 250;
const MAX_TEXT = 1000;

type Source = "exchange" | "cli";

interface Suggestions {
  source: Source;
  text: string;
  draftKey: string;
  now: number;
  candidates: IntentCandidate[];
}

export interface DescribePanelProps {
  disabled: boolean;
  connected: boolean;
  draft: TakeDraft | undefined;
  compiler: TakeView["compiler"];
  assets: readonly TakeAssetView[];
  /** Sends a describe input; resolves to the reply's view. */
  run(input: TakeInput): Promise<TakeView>;
  onUse(candidate: IntentCandidate, description: string): void;
  initialText?: string;
  onTextChange?(text: string): void;
}

/** Whether the draft takes the candidate's side, window, limit and structure. */
export function draftMatches(draft: TakeDraft | undefined, candidate: IntentCandidate): boolean {
  return (
    !!draft &&
    draft.side === candidate.side &&
    draft.quote_window_s === candidate.quote_window_s &&
    (draft.limit_premium_usd ?? null) === (candidate.limit_premium_usd ?? null) &&
    canonical(draft.structure) === canonical(candidate.contract.structure)
  );
}

export const DescribePanel = memo(function DescribePanel(props: DescribePanelProps) {
  const { disabled, connected, draft, compiler, assets } = props;
  const zone = useTimeZone();
  const [text, setText] = useState(props.initialText ?? "");
  const [running, setRunning] = useState(false);
  const [cooldownUntil, setCooldownUntil] = useState(0);
  const [clock, setClock] = useState(() => performance.now());
  const [suggestions, setSuggestions] = useState<Suggestions | null>(null);
  const [errorKind, setErrorKind] = useState<string | null>(null);
  const pending = useRef<ReturnType<typeof setTimeout> | null>(null);
  const textRef = useRef(text);
  const draftKeyRef = useRef("");
  const draftKey = draft ? canonical(draft) : "";
  textRef.current = text;
  draftKeyRef.current = draftKey;

  const cooling = cooldownUntil > clock;
  useEffect(() => {
    if (!cooling) return undefined;
    const timer = setInterval(() => setClock(performance.now()), TICK_MS);
    return () => clearInterval(timer);
  }, [cooling]);
  useEffect(() => () => {
    if (pending.current) clearTimeout(pending.current);
  }, []);

  const count = codePoints(text);
  const baseBlocked = running || disabled || !connected || !draft || text.trim() === "" || count > DESCRIBE_LIMIT || cooling || !!pending.current;
  const ready = compiler?.ready === true;

  const start = (source: Source) => {
    if (baseBlocked || (source === "cli" && !ready)) return;
    const sentText = text;
    const sentDraft = draft!;
    const sentKey = draftKey;
    pending.current = setTimeout(() => {
      pending.current = null;
      if (textRef.current !== sentText || (source === "cli" && draftKeyRef.current !== sentKey)) return;
      const began = performance.now();
      setCooldownUntil(began + DESCRIBE_COOLDOWN_MS);
      setClock(began);
      setRunning(true);
      const input: TakeInput = source === "cli" ? { action: "describe_agent", draft: sentDraft } : { action: "describe", text: sentText };
      props.run(input).then(
        (view) => {
          setRunning(false);
          if (textRef.current !== sentText || (source === "cli" && draftKeyRef.current !== sentKey)) return;
          if (view.described) {
            setSuggestions({ source, text: sentText, draftKey: sentKey, now: view.described.now, candidates: view.described.candidates });
            setErrorKind(null);
            return;
          }
          const kind = view.describe_error?.kind ?? "invalid_response";
          setSuggestions(null);
          setErrorKind(kind);
          if (kind === "throttled" && typeof view.describe_error?.retry_after_ms === "number") {
            const now = performance.now();
            setCooldownUntil(now + view.describe_error.retry_after_ms);
            setClock(now);
          }
        },
        () => {
          setRunning(false);
          if (textRef.current !== sentText) return;
          setSuggestions(null);
          setErrorKind("unavailable");
        },
      );
    }, DESCRIBE_WAIT_MS);
    setClock(performance.now());
  };

  const edit = (next: string) => {
    if (pending.current) {
      clearTimeout(pending.current);
      pending.current = null;
    }
    setText(next);
    setSuggestions(null);
    setErrorKind(null);
    props.onTextChange?.(next);
  };

  const shown = suggestions && suggestions.text === text ? suggestions : null;
  const secondsLeft = Math.ceil((cooldownUntil - clock) / 1000);
  return (
    <section className="take-describe" aria-label="Describe your view">
      <h3>Describe your view</h3>
      <p className="hint">
        The exchange suggests drafts for review. Describe never requests quotes or accepts an offer. Manual building works without a CLI.
      </p>
      <label>
        Your view
        <textarea rows={3} maxLength={MAX_TEXT} value={text} onChange={(event) => edit(event.target.value)} />
      </label>
      <p className="hint">{count}/280 characters · include side, size, expiry and payout scale.</p>
      <div className="take-describe-actions">
        <button type="button" disabled={baseBlocked} onClick={() => start("exchange")}>
          {running ? "Describing…" : "Describe structure"}
        </button>
        {ready ? (
          <button type="button" disabled={baseBlocked} onClick={() => start("cli")}>
            Describe with my CLI
          </button>
        ) : (
          <p className="hint">
            Describe unavailable for your CLI. {compiler?.reason || "Select a supported, signed-in CLI and complete its readiness check."}
          </p>
        )}
      </div>
      <p className="hint">
        Your CLI can suggest a draft using public market data. Review the terms before requesting quotes; it cannot trade for you.
      </p>
      {/* The countdown's line keeps its height when it ends, so that nothing below it moves under a
          pointer on its way to a candidate or to the editor. */}
      <p role="status" className="take-describe-countdown">
        {cooling ? `Describe available in ${secondsLeft} s. Manual building is available now.` : ""}
      </p>
      {errorKind ? (
        describeErrorIsStatus(errorKind) ? (
          <p role="status">{describeErrorText(errorKind)}</p>
        ) : (
          <p role="alert">{describeErrorText(errorKind)}</p>
        )
      ) : null}
      {shown ? (
        <section aria-label="Suggested structures" className="take-suggestions">
          <h4>Review {shown.source === "cli" ? "CLI" : "exchange"} suggestions</h4>
          <p className="hint">
            {shown.source === "cli" ? "CLI draft validated by the exchange" : "Exchange interpretation"} at {formatRecordTime(shown.now, zone)}.
            Selecting a candidate only loads the manual editor. Fresh preview is still required before Request quotes.
          </p>
          {shown.candidates.map((candidate, index) => {
            const n = index + 1;
            const limit = candidate.limit_premium_usd;
            return (
              <section key={index} aria-label={`Candidate ${n}`} data-selected={draftMatches(draft, candidate) || undefined}>
                {candidate.echo ? <blockquote>{candidate.echo}</blockquote> : null}
                <p>
                  Quote window {candidate.quote_window_s} s
                  {limit
                    ? ` · ${candidate.side === "sell" ? "minimum" : "maximum"} total premium $${limit}`
                    : " · no premium limit"}
                </p>
                <StructureCard structure={candidate.contract.structure} side={candidate.side} assets={assets} />
                <button type="button" disabled={disabled} onClick={() => props.onUse(candidate, shown.text)}>
                  Use candidate {n}
                </button>
              </section>
            );
          })}
        </section>
      ) : null}
    </section>
  );
});
