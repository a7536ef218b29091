import { describe, expect, it } from "vitest";
import { ExactDecimal } from "../format/decimal";
import { blockPayoff, maxPayout, scenarioGrid, scenarioRows, structurePayoff, type Tie } from "./payoff";
import { blockTemplate, gridStrike, levelsFor } from "./templates";
import { codePoints, DESCRIBE_LIMIT, refreshTakeRequests, REPEATED_CURSOR } from "./requests";
import type { Block, Structure, TakeInput, TakeRequestRecord, TakeView } from "./types";

const d = (text: string) => ExactDecimal.parse(text);
const at = (price: string, asset = "BTCUSDT") => new Map([[asset, d(price)]]);
const ctx = (asset: string) => ({ asset, source: "binance-spot", settlement: "spot_1m_candle_close_ending_at_T" });

function structure(blocks: Block[], size = "1", assets?: string[]): Structure {
  const used = assets ?? [...new Set(blocks.flatMap((b) => (b.kind === "condition" ? b.ranges!.map((r) => r.asset) : [b.asset!])))];
  return { version: "structure/v1", size, expiry: 0, assets: used.map(ctx), payoff: { sum: blocks } };
}

const B = "BTCUSDT";
const above: Block = { kind: "digital", asset: B, direction: "above", strike: "100", payout_usd: "10" };
const below: Block = { kind: "digital", asset: B, direction: "below", strike: "100", payout_usd: "10" };
const range: Block = { kind: "digital", asset: B, direction: "range", lower: "90", upper: "110", payout_usd: "10" };
const call: Block = { kind: "call_spread", asset: B, lower: "90", upper: "110", payout_usd: "10" };
const put: Block = { kind: "put_spread", asset: B, lower: "90", upper: "110", payout_usd: "10" };
const fly: Block = { kind: "butterfly", asset: B, lower: "90", peak: "100", upper: "110", payout_usd: "10" };
const condor: Block = { kind: "condor", asset: B, lower: "90", lower_inner: "95", upper_inner: "105", upper: "110", payout_usd: "10" };
const iron: Block = { ...condor, kind: "iron_condor" };
const linear: Block = { kind: "capped_linear", asset: B, floor: "90", cap: "110", usd_per_price_unit: "0.5" };
const both: Block = {
  kind: "condition",
  operator: "and",
  ranges: [
    { asset: B, lower: "100" },
    { asset: "ETHUSDT", upper: "50" },
  ],
  payout_usd: "7",
};
const either: Block = { ...both, operator: "or" };

describe("blockPayoff", () => {
  it.each<[string, Block, string, Tie, string]>([
    ["above below its strike", above, "99.99", 0, "0"],
    ["above at its strike", above, "100", 0, "10"],
    ["above at its strike, just below", above, "100", -1, "0"],
    ["above at its strike, just above", above, "100", 1, "10"],
    ["below at its strike", below, "100", 0, "10"],
    ["below at its strike, just above", below, "100", 1, "0"],
    ["below beside its strike", below, "100.01", 0, "0"],
    ["range at lower", range, "90", 0, "10"],
    ["range at lower, just below", range, "90", -1, "0"],
    ["range at upper", range, "110", 0, "10"],
    ["range at upper, just above", range, "110", 1, "0"],
    ["range beside upper", range, "110.5", 0, "0"],
    ["call spread at lower", call, "90", 0, "0"],
    ["call spread inside", call, "95", 0, "2.5"],
    ["call spread at upper and beyond", call, "120", 0, "10"],
    ["put spread at lower", put, "90", 0, "10"],
    ["put spread inside", put, "105", 0, "2.5"],
    ["put spread at upper", put, "110", 0, "0"],
    ["butterfly at its peak", fly, "100", 0, "10"],
    ["butterfly halfway up", fly, "95", 0, "5"],
    ["butterfly halfway down", fly, "107.5", 0, "2.5"],
    ["butterfly outside", fly, "89", 0, "0"],
    ["condor on its plateau", condor, "100", 0, "10"],
    ["condor on the lower slope", condor, "92", 0, "4"],
    ["condor at the inner upper strike", condor, "105", 0, "10"],
    ["condor beyond", condor, "111", 0, "0"],
    ["iron condor on the plateau", iron, "100", 0, "0"],
    ["iron condor on the lower slope", iron, "92", 0, "6"],
    ["iron condor beyond", iron, "80", 0, "10"],
    ["capped linear under the floor", linear, "10", 0, "45"],
    ["capped linear inside", linear, "101", 0, "50.5"],
    ["capped linear over the cap", linear, "500", 0, "55"],
    ["capped linear at price zero", linear, "0", 0, "45"],
  ])("%s", (_name, block, price, tie, expected) => {
    expect(blockPayoff(block, at(price), tie).text(6)).toBe(expected);
  });

  it.each<[string, Block, Record<string, string>, string]>([
    ["and, both hold at their bounds", both, { BTCUSDT: "100", ETHUSDT: "50" }, "7"],
    ["and, one fails", both, { BTCUSDT: "99", ETHUSDT: "50" }, "0"],
    ["or, one holds", either, { BTCUSDT: "99", ETHUSDT: "50" }, "7"],
    ["or, none holds", either, { BTCUSDT: "99", ETHUSDT: "51" }, "0"],
  ])("condition: %s", (_name, block, prices, expected) => {
    const map = new Map(Object.entries(prices).map(([asset, price]) => [asset, d(price)]));
    expect(blockPayoff(block, map).text(6)).toBe(expected);
  });

  it.each<[string, Block, string]>([
    ["condition ranges on one asset", { ...both, ranges: [{ asset: B, lower: "1" }, { asset: B, upper: "2" }] }, "Use distinct condition assets"],
    ["a condition range without bounds", { ...both, ranges: [{ asset: B }, { asset: "ETHUSDT", upper: "2" }] }, "Incomplete condition"],
    ["reversed condition range", { ...both, ranges: [{ asset: B, lower: "5", upper: "2" }, { asset: "ETHUSDT", upper: "2" }] }, "Check range order"],
    ["a zero strike", { ...above, strike: "0" }, "Use positive values"],
    ["a strike that is not a decimal", { ...above, strike: "1e3" }, "Use positive values"],
    ["equal spread strikes", { ...call, upper: "90" }, "Check strike order"],
    ["a peak outside", { ...fly, peak: "110" }, "Check strike order"],
    ["crossed inner strikes", { ...condor, lower_inner: "106", upper_inner: "105", upper: "110" }, "Check inner strike order"],
    ["floor at cap", { ...linear, cap: "90" }, "Check strike order"],
    ["reversed digital range", { ...range, lower: "120" }, "Check range order"],
    ["an unknown kind", { kind: "ladder", asset: B }, "Unsupported block"],
  ])("%s fails", (_name, block, message) => {
    expect(() => blockPayoff(block, new Map([[B, d("100")], ["ETHUSDT", d("10")]]))).toThrow(message);
  });

  it("needs the block asset's price", () => {
    expect(() => blockPayoff(above, at("100", "ETHUSDT"))).toThrow("Missing scenario price");
  });
});

describe("structurePayoff and maxPayout", () => {
  it("sums the blocks times the size", () => {
    expect(structurePayoff(structure([call, above], "2"), at("100")).text(6)).toBe("30");
  });

  it.each<[string, Structure]>([
    ["17 blocks", structure(Array.from({ length: 17 }, () => call))],
    ["a condition naming one asset twice", structure([{ ...both, ranges: [{ asset: B, lower: "1" }, { asset: B, upper: "9" }] }])],
    ["assets other than the blocks use", structure([call], "1", [B, "ETHUSDT"])],
    ["a repeated asset", structure([call], "1", [B, B])],
    ["a zero size", structure([call], "0")],
  ])("has no bound with %s", (_name, s) => {
    expect(maxPayout(s)).toBeUndefined();
  });

  it("covers a digital above at its strike", () => {
    expect(maxPayout(structure([above]))).toEqual(expect.objectContaining({ text: "10.000000", conservative: false }));
    // A digital paying at the strike and a put spread worth most just below it: the bound is the
    // larger of the two sides, never their sum.
    const s = structure([{ ...above, strike: "110" }, put]);
    expect(maxPayout(s)?.text).toBe("10.000000");
  });

  it("rounds up at six decimals and calls the bound conservative", () => {
    const third: Block = { ...call, payout_usd: "1" };
    const bound = maxPayout(structure([third], "0.0000001"));
    expect(bound).toEqual(expect.objectContaining({ text: "0.000001", conservative: true }));
    expect(maxPayout(structure([third], "0.000001"))?.conservative).toBe(false);
  });

  it("adds every condition's full payout and is conservative", () => {
    expect(maxPayout(structure([both, call], "2"))).toEqual(expect.objectContaining({ text: "34.000000", conservative: true }));
  });
});

describe("scenario grids", () => {
  const texts = (values: ExactDecimal[]) => values.map((value) => value.text(6));

  it("puts midpoints between breakpoints and one point beyond", () => {
    expect(texts(scenarioGrid(structure([fly]), B))).toEqual(["0", "45", "90", "95", "100", "105", "110", "132"]);
    expect(texts(scenarioGrid(structure([{ ...above, strike: "0.5" }]), B))).toEqual(["0", "0.25", "0.5", "1.5"]);
  });

  it("lists every point for one asset", () => {
    expect(scenarioRows(structure([fly])).map((row) => row[0].text(6))).toEqual(["0", "45", "90", "95", "100", "105", "110", "132"]);
  });

  it("picks seven points of each grid for two assets, the second as rows", () => {
    const rows = scenarioRows(structure([both]));
    // BTC grid 0, 50, 100, 120; ETH grid 0, 25, 50, 60.
    expect(rows).toHaveLength(16);
    expect(rows.slice(0, 4).map((row) => texts(row))).toEqual([
      ["0", "0"],
      ["50", "0"],
      ["100", "0"],
      ["120", "0"],
    ]);
    const long = structure([fly, { kind: "digital", asset: "ETHUSDT", direction: "above", strike: "10", payout_usd: "1" }]);
    const wide = scenarioRows(long);
    expect(wide).toHaveLength(7 * 4);
    expect([...new Set(wide.map((row) => row[0].text(6)))]).toEqual(["0", "45", "90", "100", "105", "110", "132"]);
  });

  it("takes lowest, middle, highest, then each asset high alone for three assets", () => {
    const s = structure([
      { ...above, strike: "10" },
      { kind: "digital", asset: "ETHUSDT", direction: "above", strike: "20", payout_usd: "1" },
      { kind: "digital", asset: "SOLUSDT", direction: "above", strike: "30", payout_usd: "1" },
    ]);
    expect(scenarioRows(s).map(texts)).toEqual([
      ["0", "0", "0"],
      ["10", "20", "30"],
      ["12", "24", "36"],
      ["12", "0", "0"],
      ["0", "24", "0"],
      ["0", "0", "36"],
    ]);
  });
});

describe("templates", () => {
  const btc = { context: ctx(B), tick_size: "1" };
  it("gives 90, 95, 101, 105, 110 at spot 100 on tick 1, and uses that spot when prices are missing", () => {
    expect(levelsFor(btc, { [B]: "100" })).toEqual(["90", "95", "101", "105", "110"]);
    expect(levelsFor({ context: ctx(B), tick_size: null }, {})).toEqual(["90", "95", "101", "105", "110"]);
  });

  it("keeps levels a tick apart and off the spot on a coarse grid", () => {
    expect(levelsFor({ context: ctx(B), tick_size: "0.5" }, { [B]: "1.2" })).toEqual(["1.0", "1.5", "2.0", "2.5", "3.0"]);
  });

  it.each<[string, string, "up" | "down", string]>([
    ["100", "1", "up", "101"],
    ["100", "1", "down", "99"],
    ["65000.5", "0.25", "up", "65000.75"],
    ["65000.5", "0.25", "down", "65000.25"],
  ])("gridStrike %s on %s %s", (spot, grid, direction, expected) => {
    expect(gridStrike(spot, grid, direction)).toBe(expected);
  });

  it("refuses a missing grid and a strike below the first tick", () => {
    expect(() => gridStrike("100", "0", "up")).toThrow("A positive price and strike grid are required");
    expect(() => gridStrike("1", "1", "down")).toThrow("No positive strike exists below spot");
  });

  it("builds each shape's starting block", () => {
    const eth = { context: ctx("ETHUSDT"), tick_size: "0.1" };
    const prices = { [B]: "100", ETHUSDT: "20" };
    expect(blockTemplate("below", btc, undefined, prices)).toEqual({ kind: "digital", asset: B, direction: "below", strike: "99", payout_usd: "1" });
    expect(blockTemplate("condition", btc, eth, prices)).toEqual({
      kind: "condition",
      operator: "and",
      ranges: [{ asset: B, lower: "90" }, { asset: "ETHUSDT", lower: "20.1" }],
      payout_usd: "1",
    });
    expect(blockTemplate("iron_condor", btc, undefined, prices)).toEqual({
      kind: "iron_condor", asset: B, lower: "90", lower_inner: "95", upper_inner: "105", upper: "110", payout_usd: "1",
    });
    expect(blockTemplate("capped_linear", btc, undefined, prices)).toEqual({ kind: "capped_linear", asset: B, floor: "90", cap: "110", usd_per_price_unit: "0.01" });
  });
});

describe("refreshTakeRequests", () => {
  const NOW = 10_000_000;
  const request = (index: number, ageMs: number): TakeRequestRecord => ({
    rfq_id: `r${index}`,
    status: "open",
    side: "buy",
    created_at: NOW - ageMs,
    window_ends_at: NOW,
    contract: { structure: structure([call]) },
    quotes: [],
  });
  const view = (requests: TakeRequestRecord[], cursor: string | null): TakeView => ({
    request_ids: [],
    requests,
    assets: [],
    capability: { max_blocks: 16, max_quote_window_s: 600 },
    server_now: NOW,
    next_cursor: cursor,
    pending_accepts: [],
    queued_accepts: [],
  });

  it("stops at the first 50th newest request older than the quote window", async () => {
    const pages = [
      view(Array.from({ length: 50 }, (_, i) => request(i, 1000 * i)), "c1"),
      // The 100th newest is older than 600 s: no third page.
      view(Array.from({ length: 100 }, (_, i) => request(i, i < 99 ? 1000 * i : 600_001)), "c2"),
      view([], null),
    ];
    const sent: TakeInput[] = [];
    const result = await refreshTakeRequests(async (input) => {
      sent.push(input);
      return pages[sent.length - 1];
    });
    expect(sent).toEqual([{ action: "refresh", cursor: null }, { action: "refresh", cursor: "c1" }]);
    expect(result).toBe(pages[1]);
  });

  it("treats a first page without server time as final", async () => {
    const sent: TakeInput[] = [];
    await refreshTakeRequests(async (input) => {
      sent.push(input);
      return { ...view([], "c1"), server_now: null };
    });
    expect(sent).toHaveLength(1);
  });

  it("fails on a repeated cursor", async () => {
    await expect(refreshTakeRequests(async () => view([], "same"))).rejects.toThrow(REPEATED_CURSOR);
  });
});

describe("describe limit", () => {
  it("counts code points: 280 characters outside the basic plane describe, 281 do not", () => {
    const text = "😀".repeat(280);
    expect(text.length).toBe(560);
    expect(codePoints(text) <= DESCRIBE_LIMIT).toBe(true);
    expect(codePoints(text + "😀") <= DESCRIBE_LIMIT).toBe(false);
  });
});
