import { describe, expect, it, vi } from "vitest";
import { makeSnapshot, subscription } from "../test/marketsFixtures";
import { testRoot } from "../test/dom";
import { allowedAssetsText } from "./AllowedAssetsSummary";
import { createMakeBridge, describeErrorText, makeErrorText, type MakeTransport } from "./MakeBridge";
import { SubscriptionDraftReview } from "./SubscriptionDraft";
import type { MakeRequest } from "./types";

describe("makeErrorText", () => {
  it.each([
    [{ code: "signedOut", message: "x" }, "Sign in to view Make settings."],
    [{ code: "accountChanged", message: "x" }, "The account changed. Refresh Make before continuing."],
    [{ code: "staleRevision", message: "x" }, "Make changed. Refresh before applying this action."],
    [{ code: "corruptStore", message: "x" }, "Saved Make settings could not be read. Reset to start fresh."],
    [{ code: "storageUnavailable", message: "x" }, "Make settings could not be saved. Nothing was sent to the exchange."],
    [{ code: "invalidInput", message: "x" }, "Review the Make settings and try again."],
    [{ code: "notFound", message: "x" }, "The local Make item no longer exists. Refresh and try again."],
    [{ code: "liveQuoteLimit", message: "x" }, "Max live quotes reached; new requests wait."],
    [{ code: "capacity", message: "x" }, "The local Make limit is reached. No new request was admitted."],
    [{ code: "conflictingOffer", message: "x" }, "The RFQ arrived with changed terms. No pricing was started."],
    [{ code: "choiceRequired", message: "x" }, "Choose a matching reviewed subscription for this RFQ."],
    [{ code: "unavailable", message: "x" }, "Make is unavailable. Check exchange access and reconciliation."],
    [{ code: "toString", message: "x" }, "Make is unavailable. Check exchange access and reconciliation."],
    ["Command make_action not found", "Make is unavailable. Check exchange access and reconciliation."],
    [new Error("boom"), "Make is unavailable. Check exchange access and reconciliation."],
    [null, "Make is unavailable. Check exchange access and reconciliation."],
  ])("%j reads %j", (error, text) => {
    expect(makeErrorText(error)).toBe(text);
  });
});

describe("describeErrorText", () => {
  const setup = "Make setup unavailable. Select a certified signed-in CLI, or wait for the active run.";
  const incomplete = "Setup did not complete. Nothing was applied.";
  it.each([
    [{ code: "unavailable", message: setup }, setup],
    [{ code: "unavailable", message: incomplete }, incomplete],
    [
      { code: "unavailable", message: "Make is unavailable. Check exchange access and reconciliation." },
      "Make is unavailable. Check exchange access and reconciliation.",
    ],
    // Only the describe's own sentences are shown; anything else reads as the lane says it.
    [{ code: "unavailable", message: "CLI crashed: exit 137" }, "Make is unavailable. Check exchange access and reconciliation."],
    [{ code: "unavailable" }, "Make is unavailable. Check exchange access and reconciliation."],
    [{ code: "invalidInput", message: setup }, "Review the Make settings and try again."],
    [
      { code: "staleRevision", message: "Make changed. Refresh before describing setup." },
      "Make changed. Refresh before applying this action.",
    ],
    [setup, "Make is unavailable. Check exchange access and reconciliation."],
  ])("%j reads %j", (error, text) => {
    expect(describeErrorText(error)).toBe(text);
  });
});

describe("the Make bridge", () => {
  function transport() {
    const sent: MakeRequest[] = [];
    let handler: ((payload: unknown) => void) | undefined;
    const fake: MakeTransport = {
      send: (request) => {
        sent.push(request);
        return Promise.resolve(makeSnapshot());
      },
      listen: (next) => {
        handler = next;
        return Promise.resolve(() => undefined);
      },
    };
    return { fake, sent, push: (payload: unknown) => handler?.(payload) };
  }

  it("sends the account and the action, with the expected revision first", async () => {
    const { fake, sent } = transport();
    const bridge = createMakeBridge("acct-1", fake);
    await bridge.snapshot();
    await bridge.discardSettings(20, 21);
    await bridge.stageSubscription(20, "sub-1", {
      assetMode: "selected",
      description: "d",
      modeOverride: null,
      filters: subscription().reviewed!.filters,
    });
    expect(sent.map((request) => request.accountId)).toEqual(["acct-1", "acct-1", "acct-1"]);
    expect(sent.map((request) => Object.keys(request.input))).toEqual([
      ["action"],
      ["action", "expectedRevision", "draftVersion"],
      ["action", "expectedRevision", "id", "draft"],
    ]);
    expect(sent[1].input).toEqual({ action: "discardSettings", expectedRevision: 20, draftVersion: 21 });
  });

  it("passes on only this account's snapshots of contract 1", async () => {
    const { fake, push } = transport();
    const handler = vi.fn();
    await createMakeBridge("acct-1", fake).subscribe(handler);
    push(makeSnapshot({ accountId: "acct-2" }));
    push(makeSnapshot({ contractVersion: 2 }));
    push({ accountId: "acct-1" });
    push(makeSnapshot({ revision: 30 }));
    expect(handler.mock.calls.map(([snapshot]) => snapshot.revision)).toEqual([30]);
  });
});

describe("the allowed-assets summary", () => {
  const listed = ["BTCUSDT", "ETHUSDT", "DOGEUSDT"];
  it.each([
    ["all listed", [], true, false, "All listed assets (3)", "BTC, ETH, DOGEUSDT"],
    ["the allowed listed names", ["ETHUSDT", "BTCUSDT", "XRPUSDT"], false, false, "Allowed: BTC, ETH", "BTC, ETH"],
    ["none", [], false, false, "Allowed: None", "No allowed assets"],
    ["the count form", ["ETHUSDT"], false, true, "1 of 3 assets", "ETH"],
  ])("%s", (_name, allowed, allListed, countForm, text, tooltip) => {
    expect(allowedAssetsText(listed, allowed, allListed, countForm)).toEqual({ text, tooltip });
  });
});

describe("the subscription draft review", () => {
  const root = testRoot();
  const staged = subscription({
    draftRevision: 9,
    draft: { ...subscription().reviewed!, description: "BTC and ETH spreads", modeOverride: "approveQuotes" },
  });

  it("shows the exact draft and applies that revision", () => {
    const onApply = vi.fn();
    const onDiscard = vi.fn();
    root.render(
      <SubscriptionDraftReview
        subscription={staged}
        globalMode="automatic"
        transport={false}
        disabled={false}
        onApply={onApply}
        onDiscard={onDiscard}
      />,
    );
    const text = root.host.textContent ?? "";
    expect(text).toContain("Review subscription draft 9");
    expect(text).toContain("Apply exact draft 9 · local only · no routing");
    expect(text).toContain("15–1440 minutes");
    expect(text).toContain("Override: Approve quotes");
    expect(text).toContain("$100.00");
    const buttons = [...root.host.querySelectorAll("button")];
    buttons.find((button) => button.textContent === "Apply local subscription")!.click();
    buttons.find((button) => button.textContent === "Discard subscription draft")!.click();
    expect(onApply).toHaveBeenCalledWith(staged, 9);
    expect(onDiscard).toHaveBeenCalledWith(staged, 9);
  });

  it("shows nothing without a draft", () => {
    root.render(
      <SubscriptionDraftReview
        subscription={subscription()}
        globalMode="automatic"
        transport
        disabled={false}
        onApply={() => undefined}
        onDiscard={() => undefined}
      />,
    );
    expect(root.host.textContent).toBe("");
  });
});
