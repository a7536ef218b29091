// The two custom-market workspaces under a price stream: with three RFQs in the Make inbox (one
// opened, its structure card and quote payoff drawn) and open Take requests, a push that moves only
// prices commits nothing in either workspace. Each is measured where the shell hands it over.
import { act, memo, Profiler, type ReactElement, type ReactNode } from "react";
import { expect, it, vi } from "vitest";
import type { AgentSnapshot, AppSnapshot } from "../model/snapshots";
import { TakeWorkspace, useTakeInputs, type TakeInputs } from "../take/TakeWorkspace";
import type { TakeBridge, TakeRequestRecord, TakeView } from "../take/types";
import { testRoot } from "../test/dom";
import { appSnapshot } from "../test/fixtures";
import { armedSnapshot, inboxItem, NOW } from "../test/inboxFixtures";
import { createMakeBridge } from "./MakeBridge";
import { MAKE_TABS } from "./MakeTabs";
import { useMakingPage } from "./MakingPage";

const root = testRoot();
const listed = ["BTCUSDT"];
const agent = { selected: null } as unknown as AgentSnapshot;

const offer = inboxItem().offer;
const make = armedSnapshot({
  inbox: [
    inboxItem(),
    inboxItem({ rfqId: "rfq-2", offer: { ...offer, rfq_id: "rfq-2", side: "sell" }, draftQuote: null, quoteReview: null }),
    inboxItem({ rfqId: "rfq-3", offer: { ...offer, rfq_id: "rfq-3" }, status: "received", draftQuote: null, quoteReview: null }),
  ],
});
const bridgeFor = (accountId: string) =>
  createMakeBridge(accountId, { send: () => Promise.resolve(make), listen: () => Promise.resolve(() => undefined) });

const request = (rfqId: string): TakeRequestRecord => ({
  rfq_id: rfqId,
  status: "open",
  side: "buy",
  created_at: NOW - 10_000,
  window_ends_at: NOW + 110_000,
  contract: offer.contract as unknown as TakeRequestRecord["contract"],
  quotes: [
    {
      quote_id: `q-${rfqId}`,
      version: 1,
      status: "live",
      premium_usd: "60.000000",
      valid_until: NOW + 20_000,
      maker_label: "Maker A",
      losses: { buyer_max_loss_usd: "60.000000", seller_max_loss_usd: "140.000000" },
      bands: [{ asset: "BTCUSDT", ref_price: "65000.5", max_move_bps: 50 }],
    },
  ],
});
const view: TakeView = {
  draft: null,
  compiler: null,
  request_ids: ["rfq-t1", "rfq-t2"],
  requests: [request("rfq-t1"), request("rfq-t2")],
  assets: [{ context: offer.contract.structure.assets[0], tick_size: "0.01" }],
  capability: { max_blocks: 16, max_quote_window_s: 600 },
  server_now: NOW,
  next_cursor: null,
  pending_accepts: [],
  queued_accepts: [],
};
const takeBridge: TakeBridge = { act: vi.fn(async () => view) };

const app = (revision: number, price: string): AppSnapshot =>
  appSnapshot(
    { revision, signedIn: true, accountId: "acct-1" },
    {
      connection: "connected",
      prices: [{ symbol: "BTCUSDT", price }],
      custom: { capability: { available: true, take_allowed: true, make_allowed: true } },
    } as Partial<AppSnapshot["market"]>,
  );

const commits: string[] = [];
const onRender = (id: string) => commits.push(id);
const MeasuredMake = memo(function MeasuredMake({ workspace }: { workspace: ReactNode }) {
  return (
    <Profiler id="make" onRender={onRender}>
      {workspace}
    </Profiler>
  );
});
const noop = () => {};
const MeasuredTake = memo(function MeasuredTake({ inputs }: { inputs: TakeInputs }) {
  return (
    <Profiler id="take" onRender={onRender}>
      <TakeWorkspace
        active
        bridge={takeBridge}
        accountId="acct-1"
        inputs={inputs}
        notificationsEnabled={false}
        agentReady={false}
        onOpen={noop}
        text=""
        onText={noop}
      />
    </Profiler>
  );
});

// What the shell builds from each push, handed to the two measured workspaces.
function Shell({ snapshot }: { snapshot: AppSnapshot }) {
  const page = useMakingPage({ snapshot, agent, shown: true, makeSeen: true, listed, bridgeFor, tabs: MAKE_TABS });
  const inputs = useTakeInputs(snapshot);
  return (
    <>
      <MeasuredMake workspace={(page as ReactElement<{ workspace: ReactNode }>).props.workspace} />
      <MeasuredTake inputs={inputs} />
    </>
  );
}

it("commits nothing in either workspace for a price-only push", async () => {
  root.render(<Shell snapshot={app(1, "65000")} />);
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 50));
  });
  const click = (selector: string) => act(() => root.host.querySelector<HTMLButtonElement>(selector)!.click());
  click("#make-tab-inbox");
  click("[aria-label='Open RFQ rfq-1']");
  const text = root.host.textContent ?? "";
  expect(text).toContain("Inbox (3)");
  expect(text).toContain("Exchange bounds · exact");
  expect(text).toContain("Net P&L · sell");
  expect(text).toContain("rfq-t2 · open");

  commits.length = 0;
  for (const [revision, price] of [[2, "65001"], [3, "65002.5"], [4, "64990"]] as const) {
    root.render(<Shell snapshot={app(revision, price)} />);
  }
  expect(commits).toEqual([]);
});

// The lane pushes its snapshot every second while its clock runs, the server time alone moving.
it("commits nothing in a hidden Make workspace for a push that only moves the server time", async () => {
  let push: (payload: unknown) => void = () => {};
  const pushing = (accountId: string) =>
    createMakeBridge(accountId, {
      send: () => Promise.resolve(make),
      listen: (handler) => {
        push = handler;
        return Promise.resolve(() => undefined);
      },
    });
  function Hidden({ snapshot }: { snapshot: AppSnapshot }) {
    const page = useMakingPage({ snapshot, agent, shown: false, makeSeen: true, listed, bridgeFor: pushing, tabs: MAKE_TABS });
    return <MeasuredMake workspace={(page as ReactElement<{ workspace: ReactNode }>).props.workspace} />;
  }
  root.render(<Hidden snapshot={app(1, "65000")} />);
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 50));
  });
  expect(root.host.textContent).toContain("Inbox (3)");

  // React may render a component once more to find that a state set to its own value changed
  // nothing: the first push after the mount is left out of the count.
  act(() => push({ ...make, serverNow: NOW + 500 }));
  commits.length = 0;
  for (const seconds of [1, 2, 3]) act(() => push({ ...make, serverNow: NOW + seconds * 1000 }));
  expect(commits).toEqual([]);

  const fourth = inboxItem({ rfqId: "rfq-4", offer: { ...offer, rfq_id: "rfq-4" }, status: "received", draftQuote: null, quoteReview: null });
  act(() => push({ ...make, revision: make.revision + 1, serverNow: NOW + 4000, inbox: [...make.inbox, fourth] }));
  expect(commits).not.toEqual([]);
  expect(root.host.textContent).toContain("Inbox (4)");
});
