// The card every terminal chart sits in: title, legend, an information panel with the summary,
// the notes and the chart library's attribution, the plot, and the data table under "View chart
// data" so every value stays readable without the drawing. Also the throttle that passes a chart's
// input on at most every 250 ms while it is active.
import { useEffect, useId, useRef, useState, type ReactNode, type RefObject } from "react";

export const INPUT_EVERY_MS = 250;
export const LIBRARY_NAME = "TradingView Lightweight Charts™";
export const LIBRARY_NOTICE = "Copyright (c) 2025 TradingView, Inc.";
export const LIBRARY_SITE = "https://www.tradingview.com/";

/**
 * The value passed on at most every 250 ms while active, the latest winning; an inactive chart
 * keeps its last input.
 */
export function useThrottledInput<T>(value: T, active: boolean, every = INPUT_EVERY_MS): T {
  const [passed, setPassed] = useState({ value, at: Number.NEGATIVE_INFINITY });
  const pending = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const latest = useRef(value);
  latest.current = value;
  // A value that is due passes in the render that brings it, so the chart draws in the same commit
  // as the rest of the screen instead of a second one right after.
  const due = active && !Object.is(value, passed.value) && Date.now() - passed.at >= every;
  if (due) setPassed({ value, at: Date.now() });
  // Otherwise the latest value passes once the interval is over.
  useEffect(() => {
    if (!active || Object.is(value, passed.value)) {
      clearTimeout(pending.current);
      pending.current = undefined;
      return;
    }
    if (pending.current) return;
    pending.current = setTimeout(
      () => {
        pending.current = undefined;
        setPassed((held) => (Object.is(held.value, latest.current) ? held : { value: latest.current, at: Date.now() }));
      },
      Math.max(0, passed.at + every - Date.now()),
    );
  }, [value, active, passed, every]);
  useEffect(
    () => () => {
      if (pending.current) clearTimeout(pending.current);
    },
    [],
  );
  return passed.value;
}

/**
 * Whether the element shows within the window (scrolled out of its panel's view, it does not);
 * true until observed, and where it cannot be observed.
 */
function useOnScreen(ref: RefObject<Element | null>): boolean {
  const [onScreen, setOnScreen] = useState(true);
  useEffect(() => {
    const element = ref.current;
    if (!element || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver((entries) => {
      const last = entries.at(-1);
      if (last) setOnScreen(last.isIntersecting);
    });
    observer.observe(element);
    return () => {
      observer.disconnect();
      setOnScreen(true);
    };
  }, [ref]);
  return onScreen;
}

/**
 * A chart's input as `useThrottledInput` passes it on, and the ref of the element the chart sits
 * in: while that element is scrolled out of view the chart takes no new input (drawing it would
 * show nothing), and it takes the latest once it shows again.
 */
export function useShownInput<T>(value: T, active: boolean): { input: T; ref: RefObject<HTMLElement | null> } {
  const ref = useRef<HTMLElement>(null);
  const onScreen = useOnScreen(ref);
  return { input: useThrottledInput(value, active && onScreen), ref };
}

export function Attribution() {
  return (
    <span className="chart-attribution">
      {LIBRARY_NAME} · {LIBRARY_NOTICE}{" "}
      {/* The window opens no other origin: the link names the maker's site and opens nothing. */}
      <a href={LIBRARY_SITE} onClick={(event) => event.preventDefault()}>
        {LIBRARY_SITE}
      </a>
    </span>
  );
}

/**
 * A chart's data behind its disclosure. The rows exist only while it is open: closed, a chart's
 * new input changes nothing on the page beyond the chart itself.
 */
export function DataDisclosure({ summary, note, children }: { summary: string; note?: ReactNode; children: ReactNode | (() => ReactNode) }) {
  const [open, setOpen] = useState(false);
  return (
    <details className="chart-data" onToggle={(event) => setOpen(event.currentTarget.open)}>
      <summary>{summary}</summary>
      {note}
      {open ? (typeof children === "function" ? children() : children) : null}
    </details>
  );
}

export interface ChartCardProps {
  title: string;
  summary: string;
  notes?: readonly string[];
  legend?: ReactNode;
  /** The data table, made only while "View chart data" is open. */
  table: () => ReactNode;
  estimated?: boolean;
  attribution?: boolean;
  footnote?: boolean;
  /** The card's element, for whoever watches whether it shows. */
  ref?: RefObject<HTMLElement | null>;
  children: ReactNode;
}

export function ChartCard({ title, summary, notes = [], legend, table, estimated, attribution = true, footnote, ref, children }: ChartCardProps) {
  const [open, setOpen] = useState(false);
  const panelId = useId();
  const description = [summary, ...notes].join(". ");
  useEffect(() => {
    if (!open) return;
    const close = (event: KeyboardEvent) => {
      if (event.key === "Escape") setOpen(false);
    };
    document.addEventListener("keydown", close);
    return () => document.removeEventListener("keydown", close);
  }, [open]);
  return (
    <section ref={ref} className="chart-card" aria-label={title} aria-description={description}>
      <header className="chart-card-header">
        <h4>
          {title}
          {estimated ? <span className="chart-est"> Est.</span> : null}
        </h4>
        {legend ? <div className="chart-legend">{legend}</div> : null}
        <button
          type="button"
          className="chart-info-button"
          aria-label={`${title} information`}
          title="Chart information"
          aria-expanded={open}
          aria-controls={panelId}
          onClick={() => setOpen((value) => !value)}
        >
          ⓘ
        </button>
      </header>
      {open ? (
        <div id={panelId} className="chart-info-panel">
          <p>{summary}</p>
          {notes.map((note) => (
            <p key={note}>{note}</p>
          ))}
          {attribution && !footnote ? <Attribution /> : null}
        </div>
      ) : null}
      {children}
      {attribution && footnote ? (
        <p className="chart-footnote">
          <Attribution />
        </p>
      ) : null}
      <DataDisclosure summary="View chart data">{table}</DataDisclosure>
    </section>
  );
}
