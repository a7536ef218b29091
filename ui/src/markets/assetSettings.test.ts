import { describe, expect, it } from "vitest";
import type { SavedAssetSettings } from "../model/limits";
import { LISTED, assetReview, entry, savedSettings, subscription } from "../test/marketsFixtures";
import {
  NO_EXTRA_LIMIT,
  capFieldValue,
  capInvalid,
  chooseRoutingSubscription,
  customChanged,
  editCap,
  effectiveEntry,
  exchangeStates,
  needsWholeContract,
  reviewLines,
  routingChanged,
  setAllListed,
  toggleLane,
  validCap,
  type Lane,
} from "./assetSettings";

type ToggleCase = [
  name: string,
  saved: SavedAssetSettings,
  symbol: string,
  lane: Lane,
  on: boolean,
  expected: (after: SavedAssetSettings) => void,
];

const TOGGLES: ToggleCase[] = [
  [
    "switching on an unlisted symbol changes nothing",
    savedSettings(),
    "DOGEUSDT",
    "customQuotes",
    true,
    (after) => expect(after).toEqual(savedSettings()),
  ],
  [
    "a delisted symbol switched on leaves the delisted set and its size review",
    savedSettings({ delistedAssets: ["ETHUSDT"], needsCapReview: ["ETHUSDT"], assets: { ETHUSDT: entry() } }),
    "ETHUSDT",
    "quoteSheets",
    true,
    (after) => {
      expect(after.delistedAssets).toEqual([]);
      expect(after.needsCapReview).toEqual([]);
      expect(after.assets.ETHUSDT).toMatchObject({ quoteSheets: true, maxSize: "10" });
    },
  ],
  [
    "custom quotes on with a pre-migration cap of 5 under a shared 10 lowers the cap to 5",
    savedSettings({ assets: { BTCUSDT: entry({ quoteSheets: true, preMigrationCustomCap: "5" }) } }),
    "BTCUSDT",
    "customQuotes",
    true,
    (after) => expect(after.assets.BTCUSDT).toMatchObject({ customQuotes: true, maxSize: "5" }),
  ],
  [
    "a larger or equal pre-migration cap leaves the shared cap, compared on its digits",
    savedSettings({ assets: { BTCUSDT: entry({ maxSize: "10", preMigrationCustomCap: "10.000" }) } }),
    "BTCUSDT",
    "customQuotes",
    true,
    (after) => expect(after.assets.BTCUSDT.maxSize).toBe("10"),
  ],
  [
    "quote sheets on never lowers the cap to an unlimited pre-migration sheet cap",
    savedSettings({ assets: { ETHUSDT: entry({ maxSize: "3" }) } }),
    "ETHUSDT",
    "quoteSheets",
    true,
    (after) => expect(after.assets.ETHUSDT).toMatchObject({ quoteSheets: true, maxSize: "3" }),
  ],
  [
    "a lane switched off under size review takes the other lane's old cap and ends the review",
    savedSettings({
      needsCapReview: ["BTCUSDT"],
      assets: {
        BTCUSDT: entry({ quoteSheets: true, customQuotes: true, maxSize: "7", preMigrationSheetCap: "3", preMigrationCustomCap: "5" }),
      },
    }),
    "BTCUSDT",
    "customQuotes",
    false,
    (after) => {
      expect(after.assets.BTCUSDT).toMatchObject({ quoteSheets: true, customQuotes: false, maxSize: "3" });
      expect(after.needsCapReview).toEqual([]);
    },
  ],
  [
    "touching quote sheets in the all-listed mode writes every known or listed symbol explicitly",
    savedSettings({ quoteSheetsMode: "allListed", assets: { BTCUSDT: entry(), XRPUSDT: entry({ customQuotes: true }) } }),
    "ETHUSDT",
    "quoteSheets",
    false,
    (after) => {
      expect(after.quoteSheetsMode).toBe("selected");
      expect(Object.fromEntries(Object.entries(after.assets).map(([symbol, each]) => [symbol, each.quoteSheets]))).toEqual({
        BTCUSDT: true,
        ETHUSDT: false,
        SOLUSDT: true,
        XRPUSDT: false,
      });
      expect(after.assets.XRPUSDT.customQuotes).toBe(true);
    },
  ],
];

describe("toggleLane", () => {
  it.each(TOGGLES)("%s", (_name, saved, symbol, lane, on, expected) => {
    const before = JSON.stringify(saved);
    expected(toggleLane(saved, symbol, lane, on, LISTED));
    expect(JSON.stringify(saved)).toBe(before);
  });

  it("unticking all listed keeps every listed symbol on, explicitly, in the selected mode", () => {
    const after = setAllListed(savedSettings({ quoteSheetsMode: "allListed", assets: {} }), false, LISTED);
    expect(after.quoteSheetsMode).toBe("selected");
    expect(LISTED.map((symbol) => after.assets[symbol]?.quoteSheets)).toEqual([true, true, true]);
  });

  it("a symbol without an entry takes the defaults; in the all-listed mode its sheets are on", () => {
    const saved = savedSettings({ newAssetMaxSize: "4", newCustomAssetMaxSize: "2", quoteSheetsMode: "allListed" });
    expect(effectiveEntry(saved, "SOLUSDT")).toEqual({
      quoteSheets: true,
      customQuotes: false,
      maxSize: "4",
      preMigrationSheetCap: NO_EXTRA_LIMIT,
      preMigrationCustomCap: "2",
    });
    expect(effectiveEntry({ ...saved, delistedAssets: ["SOLUSDT"] }, "SOLUSDT").quoteSheets).toBe(false);
  });
});

describe("cap edits", () => {
  it.each([
    // name, custom quotes, quote sheets, typed, stored, shown, invalid
    ["a cleared cap with custom quotes off", false, true, "", NO_EXTRA_LIMIT, "", false],
    ["a cleared cap with custom quotes on", true, true, "", "", "", true],
    ["a cap below one contract with quote sheets on", false, true, "0.5", "0.5", "0.5", true],
    ["a cap below one contract with quote sheets off", true, false, "0.5", "0.5", "0.5", false],
    ["a zero cap", false, false, "0.00", "0.00", "0.00", true],
    ["an exact cap", true, true, "12.25", "12.25", "12.25", false],
  ] as const)("%s", (_name, customQuotes, quoteSheets, typed, stored, shown, invalid) => {
    const saved = savedSettings({
      needsCapReview: ["BTCUSDT"],
      assets: { BTCUSDT: entry({ customQuotes, quoteSheets }) },
    });
    const after = editCap(saved, "BTCUSDT", typed);
    expect(after.assets.BTCUSDT.maxSize).toBe(stored);
    expect(capFieldValue(after, "BTCUSDT")).toBe(shown);
    expect(capInvalid(after, "BTCUSDT")).toBe(invalid);
    expect(after.needsCapReview).toEqual([]);
  });

  it("under size review a fractional cap is not yet held against quote sheets", () => {
    const saved = savedSettings({ needsCapReview: ["BTCUSDT"], assets: { BTCUSDT: entry({ quoteSheets: true, maxSize: "0.5" }) } });
    expect(capInvalid(saved, "BTCUSDT")).toBe(false);
    expect(needsWholeContract(saved, "BTCUSDT")).toBe(false);
  });

  it.each([
    ["1", true],
    ["0.01", true],
    ["007", true],
    ["0", false],
    ["0.000", false],
    ["1.", false],
    [".5", false],
    ["-1", false],
    ["1e3", false],
    [" 1", false],
    ["9".repeat(32), true],
    ["9".repeat(33), false],
  ])("the cap %j is valid: %s", (text, valid) => {
    expect(validCap(text)).toBe(valid);
  });
});

describe("what the screen derives", () => {
  it("custom changed compares the symbols with custom quotes on, not their caps", () => {
    const saved = savedSettings({ assets: { BTCUSDT: entry({ customQuotes: true }) } });
    expect(customChanged(saved, editCap(saved, "BTCUSDT", "3"), LISTED)).toBe(false);
    expect(customChanged(saved, toggleLane(saved, "ETHUSDT", "customQuotes", true, LISTED), LISTED)).toBe(true);
  });

  it("routing: the one routable subscription is chosen and a changed asset set counts", () => {
    const only = subscription();
    const archived = subscription({ id: "sub-2", archived: true });
    expect(chooseRoutingSubscription([only, archived])).toBe("sub-1");
    expect(chooseRoutingSubscription([only, subscription({ id: "sub-3" })])).toBeNull();
    expect(chooseRoutingSubscription([only, subscription({ id: "sub-3" })], "sub-3")).toBe("sub-3");
    expect(routingChanged(only, ["BTCUSDT"])).toBe(false);
    expect(routingChanged(only, ["ETHUSDT", "BTCUSDT"])).toBe(true);
  });

  it("names each reviewed subscription's exchange state once", () => {
    const states = [
      subscription({ remoteState: "confirmed" }),
      subscription({ id: "b", remoteState: "confirmed" }),
      subscription({ id: "c", remoteState: "uncertain" }),
    ];
    expect(exchangeStates(states, "BTCUSDT")).toBe("Exchange confirmed · Exchange unconfirmed");
    expect(exchangeStates(states, "ETHUSDT")).toBe("No reviewed subscription");
  });

  it("reviews each changed symbol with the review's sheet limit", () => {
    const saved = savedSettings({ needsCapReview: ["SOLUSDT"], assets: { BTCUSDT: entry({ quoteSheets: true }), SOLUSDT: entry() } });
    let draft = toggleLane(saved, "BTCUSDT", "customQuotes", true, LISTED);
    draft = toggleLane(draft, "ETHUSDT", "quoteSheets", true, LISTED);
    draft = editCap(draft, "SOLUSDT", "10");
    const review = assetReview(draft, {
      sheetLimits: { allowedAssets: ["BTCUSDT", "ETHUSDT"], maxSizes: { BTCUSDT: 10, ETHUSDT: 9007199254740991 } },
    });
    expect(reviewLines(saved, review, LISTED)).toEqual([
      "BTC · Quote sheets 10 → 10 · Custom quotes off → 10",
      "ETH · Quote sheets off → No extra limit · Custom quotes off → off",
      "SOL · Quote sheets off → off · Custom quotes off → off",
    ]);
  });
});
