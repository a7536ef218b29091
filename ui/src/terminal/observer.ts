// What the terminal accumulates itself because no read provides it: the previous sheet, the fill
// ids already seen and the fills freshly arrived, one-minute candles from the observed prices, and
// the session's exposure and estimated-open P&L samples. One observer lives as long as the sheets
// screen; leaving the screen discards it.
import { ExactDecimal } from "../format/decimal";
import type { SheetRow } from "./inputs";
import type { PnlView, TerminalView } from "./views";

export const SERIES_CAP = 500;
export const SEEN_CAP = 22_000;
export const FRESH_WINDOW_MS = 5_000;
export const FRESH_FOR_MS = 1_500;
export const SAMPLE_SPACING_MS = 1_000;
const MINUTE_MS = 60_000;

export interface Candle {
  /** The minute's start, ms. */
  time: number;
  open: string;
  high: string;
  low: string;
  close: string;
  source: "observed-ticks";
}

export interface ExposureSample {
  time: number;
  dollarDelta: number;
  vega01: number;
}

export interface PnlSample {
  time: number;
  value: number;
}

export interface BeforeInputs {
  view: TerminalView | undefined;
  pnl: PnlView | undefined;
  tradable: readonly string[];
  serverTimeMs: number | undefined;
  /** The page's monotonic clock. */
  pageNowMs: number;
  liveVersion: number | undefined;
  sheets: readonly SheetRow[];
}

export interface AfterInputs {
  pageNowMs: number;
  serverTimeMs: number | undefined;
  selectedAsset: string | undefined;
  /** The selected asset's complete portfolio figures, or undefined. */
  exposure: { dollarDelta: number; vega01: number } | undefined;
  /** The estimated open P&L, or undefined. */
  openPnl: number | undefined;
}

function push<T>(series: T[], item: T): T[] {
  const next = series.length >= SERIES_CAP ? series.slice(series.length - SERIES_CAP + 1) : series.slice();
  next.push(item);
  return next;
}

export class TerminalObserver {
  private liveVersion: number | undefined;
  private currentSheets: readonly SheetRow[] = [];
  private previousSheets: readonly SheetRow[] = [];
  private previousVersionSeen: number | undefined;
  private seen = new Set<number>();
  private fresh = new Map<number, number>();
  private primed = false;
  private generation: number | undefined;
  private candleSeries = new Map<string, Candle[]>();
  private lastObservation = new Map<string, number>();
  private exposureSeries = new Map<string, ExposureSample[]>();
  private openSeries: PnlSample[] = [];
  private changes = 0;
  private samples = 0;

  /** Counts every change a model could show but the samples; equal counts mean nothing moved. */
  revision(): number {
    return this.changes;
  }

  /**
   * Counts the exposure and open P&L samples, taken once a second of server time: like the server
   * clock they may wait for the next snapshot to be shown.
   */
  sampleRevision(): number {
    return this.samples;
  }

  /** Steps taken on every tick before the model is built. */
  before(inputs: BeforeInputs): void {
    const { view, pnl } = inputs;
    if (view) {
      if (this.generation !== view.connectionGeneration) {
        this.changes++;
        this.generation = view.connectionGeneration;
        this.seen.clear();
        this.fresh.clear();
        this.primed = false;
      }
      if (pnl && pnl.connectionGeneration === view.connectionGeneration && !pnl.historyComplete) {
        if (this.fresh.size > 0) this.changes++;
        this.primed = false;
        this.fresh.clear();
      }
      const server = inputs.serverTimeMs;
      for (const fill of view.fills) {
        if (this.seen.has(fill.displayId)) continue;
        if (this.primed && server !== undefined) {
          const age = server - fill.filledAtMs;
          if (age >= 0 && age <= FRESH_WINDOW_MS) {
            this.fresh.set(fill.displayId, inputs.pageNowMs + FRESH_FOR_MS);
            this.changes++;
          }
        }
        this.seen.add(fill.displayId);
      }
      if (pnl && pnl.connectionGeneration === view.connectionGeneration && pnl.historyComplete) this.primed = true;
      if (this.seen.size > SEEN_CAP) this.seen = new Set(view.fills.map((fill) => fill.displayId));
    }

    if (inputs.liveVersion !== this.liveVersion) {
      this.changes++;
      if (this.liveVersion !== undefined && inputs.liveVersion !== undefined) {
        this.previousSheets = this.currentSheets;
        this.previousVersionSeen = this.liveVersion;
      } else {
        this.previousSheets = [];
        this.previousVersionSeen = undefined;
      }
      this.liveVersion = inputs.liveVersion;
    }
    if (inputs.sheets.length > 0 && JSON.stringify(inputs.sheets) !== JSON.stringify(this.currentSheets)) {
      this.currentSheets = inputs.sheets;
      this.changes++;
    }

    const tradable = new Set(inputs.tradable);
    for (const price of view?.prices ?? []) {
      if (tradable.has(price.asset)) this.observe(price.asset, price.observedAtMs, price.price);
    }
    for (const map of [this.candleSeries, this.lastObservation, this.exposureSeries] as Map<string, unknown>[]) {
      for (const asset of [...map.keys()]) {
        if (!tradable.has(asset)) {
          map.delete(asset);
          this.changes++;
        }
      }
    }
  }

  private observe(asset: string, at: number, price: string): void {
    const last = this.lastObservation.get(asset);
    if (last !== undefined && at <= last) return;
    const value = ExactDecimal.tryParse(price);
    if (!value) return;
    this.lastObservation.set(asset, at);
    this.changes++;
    const minute = Math.floor(at / MINUTE_MS) * MINUTE_MS;
    const series = this.candleSeries.get(asset) ?? [];
    const newest = series.at(-1);
    if (newest && newest.time === minute) {
      const updated: Candle = {
        ...newest,
        close: price,
        high: value.cmp(ExactDecimal.parse(newest.high)) > 0 ? price : newest.high,
        low: value.cmp(ExactDecimal.parse(newest.low)) < 0 ? price : newest.low,
      };
      this.candleSeries.set(asset, [...series.slice(0, -1), updated]);
    } else if (!newest || minute > newest.time) {
      this.candleSeries.set(asset, push(series, { time: minute, open: price, high: price, low: price, close: price, source: "observed-ticks" }));
    }
  }

  /** Steps taken on every tick after the model is built. */
  after(inputs: AfterInputs): void {
    const time = inputs.serverTimeMs;
    if (time !== undefined && inputs.selectedAsset && inputs.exposure) {
      const series = this.exposureSeries.get(inputs.selectedAsset) ?? [];
      const last = series.at(-1);
      if (!last || time - last.time >= SAMPLE_SPACING_MS) {
        this.exposureSeries.set(inputs.selectedAsset, push(series, { time, ...inputs.exposure }));
        this.samples++;
      }
    }
    if (time !== undefined && inputs.openPnl !== undefined) {
      const last = this.openSeries.at(-1);
      if (!last || time - last.time >= SAMPLE_SPACING_MS) {
        this.openSeries = push(this.openSeries, { time, value: inputs.openPnl });
        this.samples++;
      }
    }
    for (const [id, until] of this.fresh) {
      if (until <= inputs.pageNowMs) {
        this.fresh.delete(id);
        this.changes++;
      }
    }
  }

  /** Whether a fill stops being fresh by the page time `pageNowMs`. */
  freshEndsBy(pageNowMs: number): boolean {
    for (const until of this.fresh.values()) if (until <= pageNowMs) return true;
    return false;
  }

  isFresh(displayId: number): boolean {
    return this.fresh.has(displayId);
  }

  /** The previous sheet and its version (undefined when that version is not known). */
  previous(): { sheets: readonly SheetRow[]; version: number | undefined } {
    return { sheets: this.previousSheets, version: this.previousVersionSeen };
  }

  /** The last sheet the market listed. */
  lastAccepted(): readonly SheetRow[] {
    return this.currentSheets;
  }

  candles(asset: string): readonly Candle[] {
    return this.candleSeries.get(asset) ?? [];
  }

  exposure(asset: string): readonly ExposureSample[] {
    return this.exposureSeries.get(asset) ?? [];
  }

  openPnl(): readonly PnlSample[] {
    return this.openSeries;
  }

  seenCount(): number {
    return this.seen.size;
  }
}
