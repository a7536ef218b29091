import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import type { AgentSnapshot, AppSnapshot } from "../model/snapshots";
import { testRoot } from "../test/dom";
import { CATALOG } from "../test/fixtures";
import { LIVE_STATUS, TURN_ID, btcRow, readyTurn, reviewAgent, reviewSnapshot } from "../test/reviewFixtures";
import { APPLY_FAILED, BINDING_CHANGED, freezeReview } from "./reviewModel";
import { StrategyReviewPage, type StrategyReviewPageProps } from "./StrategyReviewPage";

const dom = testRoot();

/** The page's inputs; the review is frozen on the snapshots given. */
function props(overrides: Partial<StrategyReviewPageProps> = {}, turnId: number | null = TURN_ID): StrategyReviewPageProps {
  const snapshot = overrides.snapshot ?? reviewSnapshot();
  const agent = "agent" in overrides ? overrides.agent : reviewAgent();
  return {
    snapshot,
    agent,
    frozen: freezeReview(snapshot, agent, turnId),
    tradable: CATALOG,
    riskStatus: LIVE_STATUS,
    exchangeLabel: "Exchange limits: not active yet",
    blockedReason: null,
    applyPlan: vi.fn(async () => reviewAgent(readyTurn({ state: "applying" }))),
    onSnapshot: vi.fn(),
    onAllowAsset: vi.fn(),
    onEditWithAgent: vi.fn(),
    onBack: vi.fn(),
    ...overrides,
  };
}

const button = (name: string) =>
  [...dom.host.querySelectorAll("button")].find((candidate) => candidate.textContent === name);
const page = () => dom.host.querySelector("[data-testid=strategy-review-page]")!;
const text = () => page().textContent ?? "";

async function press(name: string) {
  await act(async () => {
    button(name)!.click();
    for (let i = 0; i < 5; i += 1) await Promise.resolve();
  });
}

describe("the strategy review page", () => {
  it("shows the plan against the live sheet and passes a size equal to the saved maximum", () => {
    dom.render(<StrategyReviewPage {...props()} />);
    expect(page().querySelector("h1")?.textContent).toBe("Start quoting BTC");
    expect(text()).toContain("Review the effective quotes below. Your saved limits stay unchanged.");
    const row = [...page().querySelectorAll("table[aria-label='Per-asset strategy plan'] tbody tr")].map((tr) =>
      [...tr.children].map((cell) => cell.textContent),
    );
    expect(row).toEqual([
      [
        "BTC Bitcoin",
        "New → 50%",
        "New → 52%",
        "New → 55%",
        "New → 60%",
        "New → 65%",
        "New → 70%",
        "New → 2.0¢",
        "New → 1,000 contracts",
        "Up 52.0¢ Down 52.1¢ Strike $65,000.51",
      ],
    ]);
    expect(text()).toContain("Passes your limits");
    expect(text()).toContain("BTC max size: 1,000 contracts");
    expect(text()).toContain("Exchange limits: not active yet");
    expect(text()).toContain("This plan takes effect only when you click Go live. STOP withdraws its offers.");
    expect(button("Go live")?.disabled).toBe(false);
  });

  it("sends the frozen turn once, hands the snapshot on and shows the plan approved", async () => {
    const p = props();
    dom.render(<StrategyReviewPage {...p} />);
    await press("Go live");
    expect(p.applyPlan).toHaveBeenCalledExactlyOnceWith(TURN_ID);
    expect(p.onSnapshot).toHaveBeenCalledOnce();
    expect(text()).toContain("Plan approved");
    expect(text()).toContain("Plan approved. Check Sheets for the exchange’s live status.");
    expect(button("Go live")?.disabled).toBe(true);
  });

  it.each([
    ["a string rejection unchanged", "Exchange refused the plan.", "Exchange refused the plan."],
    ["any other rejection as its own sentence", new Error("boom"), APPLY_FAILED],
  ])("shows %s and never sends again", async (_, rejection, sentence) => {
    const applyPlan = vi.fn(() => Promise.reject(rejection));
    dom.render(<StrategyReviewPage {...props({ applyPlan })} />);
    await press("Go live");
    expect(page().querySelector(".review-check p")?.textContent).toBe(sentence);
    expect(text()).toContain("Resolve the blocking check, then review again.");
    expect(button("Go live")?.disabled).toBe(true);
    await press("Go live");
    expect(applyPlan).toHaveBeenCalledOnce();
  });

  it("a second press while applying sends nothing more", async () => {
    let settle: (agent: AgentSnapshot) => void = () => {};
    const applyPlan = vi.fn(() => new Promise<AgentSnapshot>((resolve) => (settle = resolve)));
    dom.render(<StrategyReviewPage {...props({ applyPlan })} />);
    await press("Go live");
    expect(button("Going live…")?.disabled).toBe(true);
    expect(text()).toContain("Applying the plan you reviewed…");
    await act(async () => button("Going live…")!.click());
    await act(async () => settle(reviewAgent()));
    expect(applyPlan).toHaveBeenCalledOnce();
  });

  it("keeps showing the frozen turn when the conversation changes, and blocks", () => {
    const p = props();
    dom.render(<StrategyReviewPage {...p} />);
    const other = reviewAgent(readyTurn({ id: 9, conversationId: 2, preview: { assets: [btcRow({ symbol: "ETHUSDT", size: 1 })], reason: "" } }));
    other.workflow!.conversationId = 2;
    dom.render(<StrategyReviewPage {...p} agent={other} />);
    expect(page().querySelector("h1")?.textContent).toBe("Start quoting BTC");
    expect(page().querySelector(".review-check p")?.textContent).toBe(BINDING_CHANGED);
    expect(button("Go live")?.disabled).toBe(true);
  });

  it("says there is nothing to change when the live sheet already matches", () => {
    const snapshot = reviewSnapshot();
    snapshot.market.sheets = [btcRow()];
    const agent = reviewAgent(readyTurn({ mandateText: null }));
    dom.render(<StrategyReviewPage {...props({ snapshot, agent })} />);
    expect(page().querySelector("h1")?.textContent).toBe("Keep current quotes for BTC");
    expect(text()).toContain("Your live quotes already match this plan. Ask your agent for a new preview to change them.");
    expect(button("No changes")?.disabled).toBe(true);
  });

  it("blocks on the shell's reason and without an apply operation", () => {
    dom.render(<StrategyReviewPage {...props({ blockedReason: "STOP is active · Resume before previewing" })} />);
    expect(page().querySelector(".review-check p")?.textContent).toBe("STOP is active · Resume before previewing");
    dom.render(<StrategyReviewPage {...props({ applyPlan: undefined })} />);
    expect(page().querySelector(".review-check p")?.textContent).toBe("Going live is unavailable for this connection.");
    expect(button("Go live")?.disabled).toBe(true);
  });

  it("draws the rationale's Markdown table as a table and names re-enabled assets", () => {
    const reason = "| Asset | Edge |\n| --- | --- |\n| BTC | 2.0¢ |";
    const agent = reviewAgent(readyTurn({ preview: { assets: [btcRow()], reason } }));
    agent.workflow!.withdrawnByYou = ["BTCUSDT"];
    dom.render(<StrategyReviewPage {...props({ agent })} />);
    const cells = [...page().querySelectorAll(".review-rationale td")].map((cell) => cell.textContent);
    expect(cells).toEqual(["BTC", "2.0¢"]);
    expect(text()).toContain("Going live re-enables BTC, which you withdrew.");
    expect(text()).toContain("Mandate to save");
  });

  it("offers to allow a tradable asset the limits leave out", async () => {
    const p = props();
    dom.render(<StrategyReviewPage {...p} />);
    expect(page().querySelector(".review-allow-row")?.textContent).toBe("SOL Not allowed by your limits Allow SOL…");
    await press("Allow SOL…");
    expect(p.onAllowAsset).toHaveBeenCalledWith("SOLUSDT");
  });

  it("notes where the saved limits adjusted the agent's proposal", () => {
    const preview = { assets: [btcRow()], proposedAssets: [btcRow({ size: 5_000 })], reason: "" };
    dom.render(<StrategyReviewPage {...props({ agent: reviewAgent(readyTurn({ preview })) })} />);
    expect(text()).toContain(" Your saved quote constraints adjusted the agent’s proposal. These are the effective values that will be applied.");
  });

  it("without a preview asks for one", () => {
    const agent = reviewAgent();
    agent.workflow!.turns = [];
    dom.render(<StrategyReviewPage {...props({ agent }, null)} />);
    expect(page().querySelector("h1")?.textContent).toBe("No plan to review yet");
    expect(text()).toContain("Ask your agent for a strategy preview, then review it here.");
    expect(text()).toContain("The agent’s rationale appears with your next preview.");
    expect(page().querySelector(".review-check p")?.textContent).toBe("Preview a strategy with your agent before going live.");
  });
});

describe("the estimates", () => {
  it("follow the price of each new snapshot", () => {
    const p = props();
    dom.render(<StrategyReviewPage {...p} />);
    const estimate = () => page().querySelector(".review-estimate")?.textContent;
    expect(estimate()).toBe("Up 52.0¢ Down 52.1¢ Strike $65,000.51");
    const moved: AppSnapshot = { ...p.snapshot, revision: p.snapshot.revision + 1 };
    moved.market = { ...moved.market, prices: [{ symbol: "BTCUSDT", price: "65100.25" }] };
    dom.render(<StrategyReviewPage {...p} snapshot={moved} />);
    expect(estimate()).toBe("Up 52.0¢ Down 52.1¢ Strike $65,100.26");
  });
});
