// Draws a chart plan with the chart library: created while active and its host exists, fed every
// new plan, destroyed when inactive or gone. A failure while creating or updating destroys the
// chart and shows the sentence in its place; the data table beside it stays.
import { CandlestickSeries, createChart, createSeriesMarkers, LineSeries, type IChartApi, type ISeriesApi, type SeriesType } from "lightweight-charts";
import { useLayoutEffect, useRef, useState } from "react";
import { CHART_UNAVAILABLE, type ChartPlan, type SeriesPlan } from "./chartPlan";

export interface ChartClick {
  /** The pseudo-time or time (seconds) at the click. */
  time: number | undefined;
  /** The id of the hovered series, if any. */
  seriesId: string | undefined;
  /** The id of the marker clicked, if any. */
  objectId: string | undefined;
}

export interface HeldSeries {
  api: ISeriesApi<SeriesType>;
  type: SeriesPlan["type"];
  lines: unknown[];
  markers?: { setMarkers(m: unknown[]): void };
  /** What was last handed to the library for this series. */
  shown?: SeriesPlan;
}

interface Drawn {
  chart: IChartApi;
  series: Map<string, HeldSeries>;
  fitted: boolean;
  /** The chart options last applied. */
  options?: Record<string, unknown>;
}

/**
 * Whether two plan values are the same: plain data compared by value, functions by identity (a
 * formatter made anew may say something else, so it is applied again).
 */
export function samePlanValue(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const other = b as unknown[];
    return a.length === other.length && a.every((item, i) => samePlanValue(item, other[i]));
  }
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  const keys = Object.keys(left);
  return keys.length === Object.keys(right).length && keys.every((key) => key in right && samePlanValue(left[key], right[key]));
}

/**
 * Hands a series its new points: nothing when they are the same, the changed tail through the
 * library's update when only the last point moved or points were added after it (far cheaper than
 * setting every point again), else the whole list.
 */
export function feedSeries(held: Pick<HeldSeries, "api" | "shown">, data: SeriesPlan["data"]) {
  const before = held.shown?.data;
  if (before && before.length > 0 && data.length >= before.length) {
    const last = before.length - 1;
    let prefixSame = true;
    for (let i = 0; i < last && prefixSame; i++) prefixSame = samePlanValue(before[i], data[i]);
    if (prefixSame && data[last].time === before[last].time) {
      for (let i = samePlanValue(before[last], data[last]) ? before.length : last; i < data.length; i++) {
        held.api.update(data[i] as never);
      }
      return;
    }
  }
  held.api.setData(data as never);
}

function apply(drawn: Drawn, plan: ChartPlan, size: { width: number; height: number }) {
  const { chart } = drawn;
  if (!samePlanValue(drawn.options, plan.options)) {
    chart.applyOptions(plan.options);
    drawn.options = plan.options;
  }
  const wanted = new Set(plan.series.map((series) => series.id));
  for (const [id, held] of drawn.series) {
    if (!wanted.has(id)) {
      chart.removeSeries(held.api);
      drawn.series.delete(id);
    }
  }
  for (const series of plan.series) {
    let held = drawn.series.get(series.id);
    if (held && held.type !== series.type) {
      chart.removeSeries(held.api);
      held = undefined;
    }
    if (!held) {
      const api = chart.addSeries((series.type === "line" ? LineSeries : CandlestickSeries) as never, series.options as never) as ISeriesApi<SeriesType>;
      held = { api, type: series.type, lines: [] };
      drawn.series.set(series.id, held);
    } else if (!samePlanValue(held.shown?.options, series.options)) {
      held.api.applyOptions(series.options as never);
    }
    const shown = held.shown;
    feedSeries(held, series.data);
    if (!shown || !samePlanValue(shown.priceLines ?? [], series.priceLines ?? [])) {
      for (const line of held.lines) held.api.removePriceLine(line as never);
      const api = held.api;
      held.lines = (series.priceLines ?? []).map((line) => api.createPriceLine(line as never));
    }
    if ((series.markers || held.markers) && !(shown && samePlanValue(shown.markers ?? [], series.markers ?? []))) {
      if (!held.markers) held.markers = createSeriesMarkers(held.api, []) as unknown as { setMarkers(m: unknown[]): void };
      held.markers.setMarkers((series.markers ?? []) as unknown[]);
    }
    held.shown = series;
  }
  const hasData = plan.series.some((series) => series.data.length > 0);
  if (!drawn.fitted && hasData && size.width > 1 && size.height > 1) {
    drawn.fitted = true;
    if (plan.firstFit) chart.timeScale().setVisibleLogicalRange(plan.firstFit);
    else chart.timeScale().fitContent();
  }
}

/** A tag that follows one price of one series (the selected strike line). */
export interface FloatingTag {
  seriesId: string;
  price: number;
  text: string;
}

export const TAG_EVERY_MS = 250;

/** The tag's top: clamped between 4 px and the height less 24 px; none off scale. */
export function tagTop(y: number | null, height: number): number | undefined {
  if (y === null || !Number.isFinite(y) || y < 0 || y > height) return undefined;
  return Math.min(Math.max(y, 4), height - 24);
}

export function PlannedChart({
  plan,
  active,
  label,
  onClick,
  height = 260,
  tag,
}: {
  plan: ChartPlan;
  active: boolean;
  label: string;
  onClick?: (click: ChartClick) => void;
  height?: number;
  tag?: FloatingTag;
}) {
  const host = useRef<HTMLDivElement>(null);
  const drawn = useRef<Drawn | undefined>(undefined);
  const size = useRef({ width: 0, height: 0 });
  const clickRef = useRef(onClick);
  clickRef.current = onClick;
  const [failed, setFailed] = useState(false);
  const [tagAt, setTagPosition] = useState<number | undefined>(undefined);
  // The tag's place is set only when it moves: a plan fed as the page commits then adds no commit.
  const placed = useRef<number | undefined>(undefined);
  const setTagAt = (top: number | undefined) => {
    if (Object.is(top, placed.current)) return;
    placed.current = top;
    setTagPosition(top);
  };
  const tagRef = useRef(tag);
  tagRef.current = tag;
  const tagTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const placeTag = () => {
    const held = drawn.current;
    const wanted = tagRef.current;
    const series = wanted ? held?.series.get(wanted.seriesId) : undefined;
    if (!series || !wanted) return setTagAt(undefined);
    try {
      setTagAt(tagTop(series.api.priceToCoordinate(wanted.price), size.current.height));
    } catch {
      setTagAt(undefined);
    }
  };
  // Refreshed at most every 250 ms after pointer moves, wheel turns and range changes.
  const scheduleTag = () => {
    if (tagTimer.current) return;
    tagTimer.current = setTimeout(() => {
      tagTimer.current = undefined;
      placeTag();
    }, TAG_EVERY_MS);
  };

  const destroy = () => {
    const held = drawn.current;
    drawn.current = undefined;
    try {
      held?.chart.remove();
    } catch {
      // Already broken: nothing more to release.
    }
  };

  // Create while active; destroy when inactive or unmounted. Both this and the feeding below run
  // as the page commits, so a new plan reaches the canvas in the same frame as the page around it
  // rather than in one more frame after it.
  useLayoutEffect(() => {
    if (!active || failed || !host.current) return;
    const element = host.current;
    try {
      const width = Math.max(1, Math.floor(element.clientWidth));
      const initialHeight = Math.max(1, Math.floor(element.clientHeight || height));
      size.current = { width, height: initialHeight };
      const chart = createChart(element, { ...plan.options, width, height: initialHeight } as never);
      drawn.current = { chart, series: new Map(), fitted: false };
      chart.subscribeCrosshairMove(scheduleTag);
      chart.timeScale().subscribeVisibleLogicalRangeChange(scheduleTag);
      chart.subscribeClick((param) => {
        const series = param.hoveredSeries;
        let seriesId: string | undefined;
        for (const [id, held] of drawn.current?.series ?? []) if (held.api === series) seriesId = id;
        clickRef.current?.({
          time: typeof param.time === "number" ? param.time : undefined,
          seriesId,
          objectId: typeof param.hoveredObjectId === "string" ? param.hoveredObjectId : undefined,
        });
      });
    } catch {
      destroy();
      setFailed(true);
      return;
    }
    let frame = 0;
    const observer =
      typeof ResizeObserver === "undefined"
        ? undefined
        : new ResizeObserver(() => {
            if (frame) return;
            frame = requestAnimationFrame(() => {
              frame = 0;
              const width = Math.max(1, Math.floor(element.clientWidth));
              const nextHeight = Math.max(1, Math.floor(element.clientHeight || height));
              size.current = { width, height: nextHeight };
              try {
                drawn.current?.chart.resize(width, nextHeight);
              } catch {
                destroy();
                setFailed(true);
              }
            });
          });
    observer?.observe(element);
    element.addEventListener("wheel", scheduleTag, { passive: true });
    return () => {
      observer?.disconnect();
      element.removeEventListener("wheel", scheduleTag);
      if (frame) cancelAnimationFrame(frame);
      if (tagTimer.current) clearTimeout(tagTimer.current);
      tagTimer.current = undefined;
      destroy();
    };
    // The plan arrives through the update effect below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active, failed]);

  useLayoutEffect(() => {
    if (!drawn.current) return;
    try {
      apply(drawn.current, plan, size.current);
      placeTag();
    } catch {
      destroy();
      setFailed(true);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [plan, active, failed, tag?.seriesId, tag?.price]);

  return (
    <div className="chart-plot" style={{ height }}>
      {failed ? (
        <p className="chart-failure" role="status">
          {CHART_UNAVAILABLE}
        </p>
      ) : (
        <>
          <div ref={host} className="chart-host" role="img" aria-label={label} style={{ height }} />
          {tag && tagAt !== undefined ? (
            <span className="chart-tag" style={{ top: tagAt }}>
              {tag.text}
            </span>
          ) : null}
        </>
      )}
    </div>
  );
}
