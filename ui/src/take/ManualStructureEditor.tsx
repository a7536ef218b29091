// The manual structure editor: side, size, expiry, quote window, premium limit and the payoff blocks,
// each shape starting from a template around the asset's spot.
import { memo } from "react";
import { shortName } from "../format/assets";
import { structureAssets } from "./payoff";
import { BLOCK_FIELDS, FIELD_LABELS, kindLabel } from "./StructureCard";
import { blockTemplate, gridStrike, type TemplateKind } from "./templates";
import type { Block, ConditionRange, TakeAssetView, TakeDraft } from "./types";

export const SHAPES: readonly TemplateKind[] = [
  "above",
  "below",
  "range",
  "call_spread",
  "put_spread",
  "butterfly",
  "condor",
  "iron_condor",
  "capped_linear",
  "condition",
];

const MAX_AMOUNT = 128;
type Prices = Readonly<Record<string, string | number | null | undefined>>;

/** The draft with its blocks replaced and its assets recomputed from what the blocks use. */
export function withBlocks(draft: TakeDraft, blocks: Block[], listed: readonly TakeAssetView[]): TakeDraft {
  const assets = structureAssets(blocks).map(
    (asset) =>
      listed.find((view) => view.context.asset === asset)?.context ??
      draft.structure.assets.find((context) => context.asset === asset) ?? { asset, source: "", settlement: "" },
  );
  return { ...draft, structure: { ...draft.structure, assets, payoff: { sum: blocks } } };
}

/** Minutes of an instant as the UTC value of a date-and-minute field. */
export function expiryInput(expiry: number): string {
  if (!(expiry > 0)) return "";
  const date = new Date(expiry);
  return Number.isNaN(date.getTime()) ? "" : date.toISOString().slice(0, 16);
}

export function expiryFromInput(text: string): number {
  if (!text) return 0;
  const time = Date.parse(`${text}:00.000Z`);
  return Number.isFinite(time) ? time : 0;
}

export interface ManualStructureEditorProps {
  draft: TakeDraft;
  listed: readonly TakeAssetView[];
  prices(): Prices;
  maxBlocks: number;
  disabled: boolean;
  onChange(draft: TakeDraft): void;
}

export const ManualStructureEditor = memo(function ManualStructureEditor({
  draft,
  listed,
  prices,
  maxBlocks,
  disabled,
  onChange,
}: ManualStructureEditorProps) {
  const blocks = draft.structure.payoff.sum;
  const atLimit = blocks.length >= maxBlocks;
  const setBlocks = (next: Block[]) => onChange(withBlocks(draft, next, listed));
  const setBlock = (index: number, block: Block) => setBlocks(blocks.map((old, at) => (at === index ? block : old)));
  const viewOf = (asset: string | undefined) => listed.find((view) => view.context.asset === asset);
  const template = (kind: TemplateKind, first: TakeAssetView, second?: TakeAssetView) => blockTemplate(kind, first, second, prices());

  const addShape = (kind: TemplateKind) => {
    if (!listed[0] || atLimit) return;
    // A condition pairs the first listed asset with the second.
    const second = kind === "condition" ? listed[1] : undefined;
    if (kind === "condition" && !second) return;
    setBlocks([...blocks, template(kind, listed[0], second)]);
  };
  const used = new Set(structureAssets(blocks));
  const nextAsset = listed.find((view) => !used.has(view.context.asset));
  const limitLabel = draft.side === "sell" ? "Minimum total premium (USD, optional)" : "Maximum total premium (USD, optional)";

  return (
    <fieldset className="take-editor" disabled={disabled}>
      <legend>Manual structure</legend>
      <p className="hint">Starting levels are suggestions. Review every strike, size and settlement before requesting quotes.</p>
      <label>
        Side
        <select value={draft.side} onChange={(event) => onChange({ ...draft, side: event.target.value === "sell" ? "sell" : "buy" })}>
          <option value="buy">Buy</option>
          <option value="sell">Sell</option>
        </select>
      </label>
      <label>
        Size
        <input
          value={draft.structure.size}
          maxLength={MAX_AMOUNT}
          onChange={(event) => onChange({ ...draft, structure: { ...draft.structure, size: event.target.value } })}
        />
      </label>
      <label>
        Expiry (UTC)
        <input
          type="datetime-local"
          value={expiryInput(draft.structure.expiry)}
          onChange={(event) => onChange({ ...draft, structure: { ...draft.structure, expiry: expiryFromInput(event.target.value) } })}
        />
      </label>
      <label>
        Quote window (seconds)
        <input
          type="number"
          min={10}
          max={600}
          step={1}
          value={draft.quote_window_s}
          onChange={(event) => {
            // An emptied field reads as 0, which the save refuses with its own sentence.
            const seconds = Number(event.target.value);
            onChange({ ...draft, quote_window_s: Number.isFinite(seconds) ? Math.trunc(seconds) : 0 });
          }}
        />
      </label>
      <label>
        {limitLabel}
        <input
          value={draft.limit_premium_usd ?? ""}
          maxLength={MAX_AMOUNT}
          onChange={(event) => onChange({ ...draft, limit_premium_usd: event.target.value === "" ? null : event.target.value })}
        />
      </label>

      <div role="group" aria-label="Add a shape" className="take-shapes">
        {SHAPES.map((kind) => (
          <button
            key={kind}
            type="button"
            disabled={atLimit || !listed[0] || (kind === "condition" && listed.length < 2)}
            onClick={() => addShape(kind)}
          >
            {kindLabel(kind)}
          </button>
        ))}
        <button
          type="button"
          disabled={atLimit || !nextAsset}
          onClick={() => nextAsset && setBlocks([...blocks, template("above", nextAsset)])}
        >
          + another asset
        </button>
      </div>

      {blocks.map((block, index) => {
        const n = index + 1;
        return (
          <fieldset key={index} className="take-editor-block">
            <legend>
              Block {n} · {block.kind}
            </legend>
            {blocks.length > 1 ? (
              <button type="button" onClick={() => setBlocks(blocks.filter((_, at) => at !== index))}>
                Remove block {n}
              </button>
            ) : null}
            {block.kind === "condition" ? (
              <ConditionEditor block={block} listed={listed} prices={prices} onChange={(next) => setBlock(index, next)} />
            ) : (
              <>
                <label>
                  Asset for block {n}
                  <select
                    value={block.asset}
                    onChange={(event) => setBlock(index, { ...block, asset: event.target.value })}
                  >
                    {listed.map((view) => (
                      <option key={view.context.asset} value={view.context.asset}>
                        {shortName(view.context.asset)} · {view.context.source}
                      </option>
                    ))}
                  </select>
                </label>
                {block.kind === "digital" ? (
                  <label>
                    Digital direction
                    <select
                      value={block.direction}
                      onChange={(event) => {
                        const view = viewOf(block.asset) ?? listed[0];
                        if (view) setBlock(index, template(event.target.value as TemplateKind, view));
                      }}
                    >
                      <option value="above">Above</option>
                      <option value="below">Below</option>
                      <option value="range">Range</option>
                    </select>
                  </label>
                ) : null}
              </>
            )}
            {BLOCK_FIELDS.filter((field) => typeof block[field] === "string").map((field) => (
              <label key={field}>
                {field === "payout_usd" ? "Payout per unit (USD)" : FIELD_LABELS[field]} · block {n}
                <input
                  value={block[field] as string}
                  maxLength={MAX_AMOUNT}
                  onChange={(event) => setBlock(index, { ...block, [field]: event.target.value })}
                />
              </label>
            ))}
          </fieldset>
        );
      })}
    </fieldset>
  );
});

function ConditionEditor({
  block,
  listed,
  prices,
  onChange,
}: {
  block: Block;
  listed: readonly TakeAssetView[];
  prices(): Prices;
  onChange(block: Block): void;
}) {
  const ranges = block.ranges ?? [];
  const setRange = (index: number, range: ConditionRange) => onChange({ ...block, ranges: ranges.map((old, at) => (at === index ? range : old)) });
  const inCondition = new Set(ranges.map((range) => range.asset));
  const next = listed.find((view) => !inCondition.has(view.context.asset));
  const addRange = () => {
    if (!next) return;
    const spot = prices()[next.context.asset];
    let lower: string;
    try {
      lower = gridStrike(spot !== undefined && spot !== null && Number(spot) > 0 ? String(spot) : "100", next.tick_size ?? "1", "up");
    } catch {
      lower = gridStrike("100", "1", "up");
    }
    onChange({ ...block, ranges: [...ranges, { asset: next.context.asset, lower }] });
  };
  return (
    <>
      <label>
        Condition operator
        <select value={block.operator} onChange={(event) => onChange({ ...block, operator: event.target.value })}>
          <option value="and">AND</option>
          <option value="or">OR</option>
        </select>
      </label>
      {ranges.map((range, index) => {
        const n = index + 1;
        const bound = (key: "lower" | "upper", label: string) => (
          <label>
            {label} condition {n} (optional)
            <input
              value={range[key] ?? ""}
              maxLength={MAX_AMOUNT}
              onChange={(event) => {
                const copy: ConditionRange = { ...range };
                if (event.target.value === "") delete copy[key];
                else copy[key] = event.target.value;
                setRange(index, copy);
              }}
            />
          </label>
        );
        return (
          <div key={index} className="take-condition-range">
            <label>
              Condition asset {n}
              <select value={range.asset} onChange={(event) => setRange(index, { ...range, asset: event.target.value })}>
                {listed.map((view) => (
                  <option key={view.context.asset} value={view.context.asset}>
                    {shortName(view.context.asset)} · {view.context.source}
                  </option>
                ))}
              </select>
            </label>
            {bound("lower", "Lower")}
            {bound("upper", "Upper")}
            {ranges.length > 2 ? (
              <button type="button" onClick={() => onChange({ ...block, ranges: ranges.filter((_, at) => at !== index) })}>
                Remove condition {n}
              </button>
            ) : null}
          </div>
        );
      })}
      <button type="button" disabled={!next} onClick={addRange}>
        Add condition asset
      </button>
    </>
  );
}
