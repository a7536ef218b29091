// Admission of inbox items to pricing: which items are due, the live-quote slot claim and its
// limits, the start of a job and its refusals, and the observation step's scheduling with its
// retries, over the simulated exchange with the session's waits on a manual clock.

#include <future>
#include <thread>

#include "lane_b/make/jobs_fixture.hpp"

namespace lane_b::make::pipeline_test {
namespace admission_test {

using namespace std::chrono_literals;
using dispatcher::StartReason;
using types::ErrorCode;
using types::InboxStatus;
using types::MakeError;

// The refusals these tests expect, code and message together. A full limit, an RFQ already taken
// and used-up claim numbers are kept apart from the general kUnavailable.
const MakeError kUnavailable(ErrorCode::unavailable, "Make is unavailable. Check exchange access and reconciliation.");
const MakeError kLimit(ErrorCode::liveQuoteLimit, "Max live quotes reached; new requests wait.");
const MakeError kAlreadyPriced(ErrorCode::capacity, "This RFQ is already being priced.");
const MakeError kExhausted(ErrorCode::invalidInput, "Review the Make settings and try again.");

// Server time in milliseconds. The cases give their times as offsets from it.
constexpr std::int64_t t0 = 1'800'000'000'000;

TEST(Ready, ItemsAreDueByStatusWindowAndTheirLiveQuotesRefreshWindow) {
  // Due as it stands at t0, with 120 s of window left, so a case that changes one thing shows what
  // that thing does.
  const auto base = [&] {
    types::InboxItem item;
    item.rfq_id = "r1";
    item.offer.rfq_id = "r1";
    item.offer.window_ends_at = t0 + 120'000;
    item.status = InboxStatus::received;
    item.matching_subscription_ids = {"sub-1"};
    item.mode = types::HandlingMode::automatic;
    return item;
  };
  // Live with a quote valid for `valid_for` ms from t0, published at t0 unless told otherwise.
  const auto live = [&](std::int64_t valid_for, std::optional<std::int64_t> published = t0) {
    auto item = base();
    item.status = InboxStatus::live;
    types::MakeQuote quote;
    quote.published_at = published;
    quote.quote_id = "q-1";
    quote.valid_until = t0 + valid_for;
    quote.status = "live";
    item.quote = quote;
    return item;
  };
  // Takes the item by value, so a change made for one case cannot reach another.
  const auto with = [](types::InboxItem item, const std::function<void(types::InboxItem&)>& change) {
    change(item);
    return item;
  };
  // Live with a quote valid to the window's end, t0 + 40 s, banded at 60,000 ± 50 bps.
  const auto capped = [&](std::int64_t valid_until) {
    // live(0) only supplies the quote; its end is replaced below. At t0 + 36,000 a quote valid to
    // t0 + 40,000 has 4 s left, well inside its refresh window, so what holds it back there is the
    // end of the request's window.
    auto item = live(0);
    item.offer.window_ends_at = t0 + 40'000;
    item.quote->valid_until = valid_until;
    item.quote->bands = {exchange::custom::Band{"BTCUSDT", "60000", "50"}};
    return item;
  };
  // 50 bps of 60,000 is 300, so the band runs from 59,700 to 60,300. This price lies 0.01 above
  // it, while the next one sits exactly on the lower edge and still counts as inside.
  const std::map<std::string, std::string, std::less<>> moved{{"BTCUSDT", "60300.01"}};
  const std::map<std::string, std::string, std::less<>> at_edge{{"BTCUSDT", "59700"}};
  // Same RFQ id, another size: the exchange now routes terms that the stored item does not have.
  auto other_terms = base().offer;
  other_terms.contract.structure.size = "3";
  // The renewal cases fit a refresh window of a quarter of the quote's life, but at least 5 s.
  // Valid for 30 s: 30,000 / 4 = 7,500 ms, so due from 22,500. Valid for 12 s: a quarter is 3,000,
  // so 5,000 applies and it is due from 7,000. Without a publication time the life is unknown and
  // the 5 s stand alone. A price outside its band lifts the hold at the window's end, but does not
  // make a quote due before its refresh window.
  const struct {
    std::string name;
    types::InboxItem item;
    std::int64_t now;
    std::vector<exchange::custom::Offer> routed;
    bool ready;
    std::map<std::string, std::string, std::less<>> prices = {};
  } cases[] = {
      {"received", base(), t0, {}, true},
      {"needing a choice", with(base(), [](auto& i) { i.status = InboxStatus::needsChoice; }), t0, {}, true},
      {"awaiting the request's approval",
       with(base(), [](auto& i) { i.status = InboxStatus::awaitingRequestApproval; }), t0, {}, true},
      {"being priced", with(base(), [](auto& i) { i.status = InboxStatus::pricing; }), t0, {}, false},
      {"awaiting quote approval", with(base(), [](auto& i) { i.status = InboxStatus::awaitingQuoteApproval; }), t0, {},
       false},
      {"declined", with(base(), [](auto& i) { i.status = InboxStatus::declined; }), t0, {}, false},
      {"closed", with(base(), [](auto& i) { i.status = InboxStatus::closed; }), t0, {}, false},
      {"restored", with(base(), [](auto& i) { i.status = InboxStatus::restored; }), t0, {}, false},
      {"a choice pending", with(base(), [](auto& i) { i.mode_choice_required = true; }), t0, {}, false},
      {"no match", with(base(), [](auto& i) { i.matching_subscription_ids.clear(); }), t0, {}, false},
      {"window ends now", base(), t0 + 120'000, {}, false},
      {"window ends 1 ms later", base(), t0 + 119'999, {}, true},
      {"routed with the same terms", base(), t0, {base().offer}, true},
      {"routed with changed terms", base(), t0, {other_terms}, false},
      {"valid 30 s, 22,499 ms on", live(30'000), t0 + 22'499, {}, false},
      {"valid 30 s, 22,500 ms on", live(30'000), t0 + 22'500, {}, true},
      {"valid 12 s, 6,999 ms on", live(12'000), t0 + 6'999, {}, false},
      {"valid 12 s, 7,000 ms on", live(12'000), t0 + 7'000, {}, true},
      {"no publication time, 5,001 ms before the end", live(30'000, std::nullopt), t0 + 24'999, {}, false},
      {"no publication time, 5,000 ms before the end", live(30'000, std::nullopt), t0 + 25'000, {}, true},
      // A new quote could last no longer than the one live: it is left until the window ends,
      // unless the price has left one of its bands.
      {"the window ends before the quote", with(live(200'000), [&](auto& i) { i.offer.window_ends_at = t0 + 40'000; }),
       t0 + 30'000, {}, false},
      {"valid to the window's end, its last 5 s", capped(t0 + 40'000), t0 + 36'000, {}, false},
      {"valid to 1 ms before the window's end", capped(t0 + 39'999), t0 + 36'000, {}, true},
      {"valid to the window's end, the price at its band's edge", capped(t0 + 40'000), t0 + 36'000, {}, false,
       at_edge},
      {"valid to the window's end, the price beyond its band", capped(t0 + 40'000), t0 + 36'000, {}, true, moved},
      {"valid to the window's end, the price beyond its band too early", capped(t0 + 40'000), t0 + 10'000, {}, false,
       moved},
      {"approveQuotes at once", with(live(30'000), [](auto& i) { i.mode = types::HandlingMode::approveQuotes; }), t0,
       {}, true},
      {"live without a quote", with(live(30'000), [](auto& i) { i.quote.reset(); }), t0, {}, true},
      {"a quote no longer live", with(live(30'000), [](auto& i) { i.quote->status = "expired"; }), t0, {}, true},
      {"a quote the user withdrew", with(live(30'000), [](auto& i) { i.quote->status = "withdrawn"; }), t0, {}, false},
      {"a quote the user withdrew, approveQuotes", with(live(30'000), [](auto& i) {
         // Withdrawal outweighs the mode: approveQuotes makes an untouched live quote due at once,
         // yet not one the user took back.
         i.quote->status = "withdrawn";
         i.mode = types::HandlingMode::approveQuotes;
       }),
       t0, {}, false},
      {"a withdrawn quote, the request's terms new since", with(live(30'000), [](auto& i) {
         i.quote->status = "withdrawn";
         // Back at received, the item is judged as a new request, so the old quote's withdrawal no
         // longer holds it.
         i.status = InboxStatus::received;
       }),
       t0, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Offers and prices are empty in most cases. An RFQ missing from the routed offers can still
    // be due, and without a price no band counts as left.
    Facts facts;
    facts.server_now = c.now;
    facts.offers = c.routed;
    facts.prices = c.prices;
    EXPECT_EQ(dispatcher::ready(c.item, facts), c.ready);
  }
}

TEST(Renewal, SubtractionsSaturate) {
  types::MakeQuote quote;
  // With these extremes valid_until - published_at does not fit in 64 bits, and signed overflow is
  // undefined in C++. The life has to stop at the largest value instead.
  quote.valid_until = std::numeric_limits<std::int64_t>::max();
  quote.published_at = std::numeric_limits<std::int64_t>::min();
  // At time 0 the whole maximum remains, far more than a quarter of the life, so the quote is not
  // due. At the maximum time nothing remains and it is.
  EXPECT_FALSE(dispatcher::due_for_renewal(quote, std::numeric_limits<std::int64_t>::max(), 0));
  EXPECT_TRUE(dispatcher::due_for_renewal(quote, std::numeric_limits<std::int64_t>::max(),
                                          std::numeric_limits<std::int64_t>::max()));
}

class Admission : public Jobs {};

TEST_F(Admission, TheLayeredLimitsRefuseAClaimWithoutAFreeSlot) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    // Empty means that the claim must succeed.
    std::optional<MakeError> refusal;
  };
  const std::vector<Case> cases = {
      {"a reading {3, 3} under a saved limit of 5, nothing held locally",
       [&] {
         // The saved limit of 5 would leave room, so the refusal has to come from the reading,
         // whose 3 places are all in use.
         rewrite([](store::Saved& s) { s.settings.limits.max_live_quotes = 5; });
         set_reading(3, 3);
       },
       kLimit},
      {"a reading {3, 2}", [&] { set_reading(3, 2); }, std::nullopt},
      {"a reading {3, 3} and the RFQ's own live quote",
       [&] {
         // The same full reading as in the first case, but one of the three live quotes belongs to
         // this RFQ. Its replacement needs no further place, so the claim passes.
         set_reading(3, 3);
         rewrite([&](store::Saved& s) {
           types::MakeQuote quote;
           quote.quote_id = "q-1";
           quote.status = "live";
           quote.valid_until = clock->server + 30'000;
           s.inbox.at(rfq_id).quote = quote;
           s.inbox.at(rfq_id).status = InboxStatus::live;
         });
       },
       std::nullopt},
      {"a pending limit of 2 with two other RFQs claimed",
       [&] {
         // The reading leaves ten places free, so the pending limit of 2, filled by the two claims
         // below, is what refuses.
         set_reading(10, 0);
         with_state([](runtime::State& s) {
           s.capacity.pending_limit = 2;
           s.claimed_slots = {{"other-1", 1}, {"other-2", 2}};
           return 0;
         });
       },
       kLimit},
      {"100 other RFQs claimed under a saved limit of 500 and a cap of 250",
       [&] {
         // Both the saved limit and the cap lie far above 100, and still 100 claims are refused
         // while the next case passes with 99. A ceiling of 100 holds whatever the two settings
         // allow.
         facts.capabilities->max_live_quotes_cap = 250;
         rewrite([](store::Saved& s) { s.settings.limits.max_live_quotes = 500; });
         set_reading(500, 0);
         with_state([](runtime::State& s) {
           // The exchange reports nothing live here; claims held locally count against the limit
           // by themselves.
           for (int i = 0; i < 100; ++i) s.claimed_slots.emplace("other-" + std::to_string(i), i + 1);
           return 0;
         });
       },
       kLimit},
      {"99 other RFQs claimed under a saved limit of 500 and a cap of 250",
       [&] {
         facts.capabilities->max_live_quotes_cap = 250;
         rewrite([](store::Saved& s) { s.settings.limits.max_live_quotes = 500; });
         set_reading(500, 0);
         with_state([](runtime::State& s) {
           for (int i = 0; i < 99; ++i) s.claimed_slots.emplace("other-" + std::to_string(i), i + 1);
           return 0;
         });
       },
       std::nullopt},
      {"the RFQ closed here",
       [&] {
         with_state([&](runtime::State& s) { return s.closed_rfq_ids.insert(rfq_id); });
       },
       MakeError(ErrorCode::unavailable, "Request closed")},
      {"the RFQ already claimed",
       [&] { with_state([&](runtime::State& s) { return s.claimed_slots.emplace(rfq_id, 1); }); }, kAlreadyPriced},
      {"the RFQ already priced",
       [&] { with_state([&](runtime::State& s) { return s.jobs.emplace(rfq_id, runtime::RunningJob{}); }); },
       kAlreadyPriced},
      {"a corrupt store", [&] { session.shared().bound->corrupt = true; }, kUnavailable},
      {"the claim numbers used up",
       [&] { with_state([](runtime::State& s) { return s.claim_counter = dispatcher::kMaxClaim; }); }, kExhausted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = bound();
    c.arrange();
    {
      // Lives until the inner block ends, so a granted slot gives its claim back before the state
      // is reset below.
      const auto claimed = claim(rfq_id);
      if (c.refusal) {
        ASSERT_FALSE(claimed);
        EXPECT_EQ(claimed.error(), *c.refusal);
      } else {
        ASSERT_TRUE(claimed) << claimed.error().message;
      }
    }
    // Back to the fixture's state.
    with_state([](runtime::State& s) {
      s.capacity = capacity_sync::State{};
      s.claimed_slots.clear();
      s.jobs.clear();
      s.closed_rfq_ids.clear();
      s.claim_counter = 0;
      return 0;
    });
    // Two cases changed the cap in the shared facts, which neither the runtime state nor the saved
    // store covers, so it is put back separately.
    facts.capabilities = local_test::open_capabilities();
    session.shared().bound->corrupt = false;
    rewrite([&](store::Saved& s) { s = before; });
  }
}

TEST_F(Admission, UnknownServerTimeOrAnotherFlavourRefusesTheClaim) {
  auto unknown = now_facts();
  // Zero stands for a server time not yet known. Without it no window or quote end can be judged,
  // so the claim is refused although the other facts are in order.
  unknown.server_now = 0;
  EXPECT_EQ(sim.run(session.claim_rfq_slot(sim.runtime, unknown, rfq_id)).error(), kUnavailable);
  auto demo = now_facts();
  demo.flavor = types::Flavor::mock;
  EXPECT_EQ(sim.run(session.claim_rfq_slot(sim.runtime, demo, rfq_id)).error(), kUnavailable);
}

TEST_F(Admission, ClaimNumbersRunToTheLargestExactInteger) {
  // One number is left. The next claim takes 2^53 - 1, up to which a double holds every integer
  // exactly, so the number survives a reader that parses JSON numbers as doubles.
  with_state([](runtime::State& s) { return s.claim_counter = dispatcher::kMaxClaim - 1; });
  {
    const auto last = claim(rfq_id);
    ASSERT_TRUE(last) << last.error().message;
    EXPECT_EQ(last->claim(), 9'007'199'254'740'991u);
  }
  // The last slot was released when its block ended, so the RFQ is free again and the refusal is
  // about the numbers. They do not wrap or get reused, and the second RFQ meets the same end
  // because the counter is shared.
  EXPECT_EQ(claim(rfq_id).error(), kExhausted);
  EXPECT_EQ(claim("another").error(), kExhausted);
}

TEST_F(Admission, AnOldSlotLeavesTheNewerClaimOfItsRfq) {
  // Held in an optional so that the test can choose the moment the old slot is destroyed.
  std::optional<dispatcher::Slot> old(claim(rfq_id).value());
  session.latch();  // forgets every claim
  auto newer = claim(rfq_id).value();
  EXPECT_GT(newer.claim(), old->claim());
  // The old slot's release finds a claim under the same RFQ id, but with another number, and must
  // leave it. Erasing by id alone would free a place that the newer claim still holds.
  old.reset();
  EXPECT_EQ(with_state([&](const runtime::State& s) { return s.claimed_slots.at(rfq_id); }), newer.claim());
  { auto gone = std::move(newer); }
  EXPECT_FALSE(with_state([&](const runtime::State& s) { return s.claimed_slots.contains(rfq_id); }));
}

TEST_F(Admission, OfTwoConcurrentStartsOfOneRfqOnePasses) {
  std::vector<std::future<std::expected<void, MakeError>>> starts;
  {
    // Both starts queue for the bound state, which the first claim then takes first.
    auto held = sim.run(session.shared().bound_lock.lock());
    // The async policy forces two real threads; a deferred start would run only inside get(), one
    // after the other, and nothing would compete.
    for (int i = 0; i < 2; ++i) starts.push_back(std::async(std::launch::async, [&] { return start(); }));
    // Time for both threads to reach the held lock. It is released when this block ends, after the
    // sleep.
    std::this_thread::sleep_for(300ms);
  }
  int passed = 0;
  for (auto& s : starts) {
    const auto started = s.get();
    if (started) {
      ++passed;
    } else {
      EXPECT_EQ(started.error(), kAlreadyPriced);
    }
  }
  EXPECT_EQ(passed, 1);
}

TEST_F(Admission, AStartMovesTheItemToPricingSavedThenTheJobMovesItOn) {
  // Marks the exchange's mutations so far, so that the last check sees those made from here on.
  const auto since = sim.last_mutation();
  ASSERT_TRUE(start());
  ASSERT_TRUE(job_ended());
  // Neither a policy nor a program: the RFQ is declined here, and nothing waits to retry it.
  const auto done = cached_item();
  EXPECT_EQ(done.status, InboxStatus::declined);
  EXPECT_EQ(done.reason, "Declined locally: no supported signed-in CLI is available.");
  EXPECT_FALSE(retry());
  // The slot went with the job: a finished RFQ must not keep a place from others.
  EXPECT_TRUE(with_state([](const runtime::State& s) { return s.claimed_slots.empty(); }));
  EXPECT_TRUE(saved_as_cached());
  // The decline is local, so the exchange received no mutation for it.
  EXPECT_TRUE(sim.mutations(since).empty());
}

TEST_F(Admission, RefusedStartsLeaveTheItemAndTheFileAsTheyWere) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    StartReason reason;
    std::string token;
    MakeError refusal;
  };
  const std::vector<Case> cases = {
      {"approveRequests without an approval",
       [&] { rewrite([&](store::Saved& s) { s.inbox.at(rfq_id).mode = types::HandlingMode::approveRequests; }); },
       StartReason::scheduled, kToken, MakeError(ErrorCode::choiceRequired, "Approve this RFQ before pricing.")},
      {"an approval of the request in another mode", [] {}, StartReason::requestApproval, kToken, kUnavailable},
      {"another request token", [] {}, StartReason::scheduled, std::string(64, 'b'), kUnavailable},
      {"the gate closed", [&] { controller->gate().latch(); }, StartReason::scheduled, kToken, kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = bound();
    c.arrange();
    // Read after the case is arranged, since rewriting the store for a case may change the file
    // itself.
    const auto file = read_bytes(store_path());
    EXPECT_EQ(start(c.reason, c.token).error(), c.refusal);
    EXPECT_EQ(read_bytes(store_path()), file);
    EXPECT_EQ(item().status, InboxStatus::received);
    EXPECT_FALSE(job_running());
    // A refused start must not leave its claim behind, or the RFQ would count as being priced with
    // no job to end it.
    EXPECT_TRUE(with_state([](const runtime::State& s) { return s.claimed_slots.empty(); }));
    rewrite([&](store::Saved& s) { s = before; });
    if (!controller->gate().enabled()) open_gate();
  }
}

TEST_F(Admission, AnApprovalRecordedForTheRequestLetsApproveRequestsPrice) {
  rewrite([&](store::Saved& s) { s.inbox.at(rfq_id).mode = types::HandlingMode::approveRequests; });
  // Starting for this reason records the approval itself; the scheduled start in the case above,
  // with none on record, was refused.
  ASSERT_TRUE(start(StartReason::requestApproval));
  EXPECT_TRUE(with_state([&](const runtime::State& s) { return s.approvals.contains(rfq_id); }));
  ASSERT_TRUE(job_ended());
  EXPECT_EQ(cached_item().status, InboxStatus::declined);  // priced on, refused for want of a program
}

TEST_F(Admission, AnApprovalOfAnEarlierRequestTokenHoldsTheItemBackForFiveSeconds) {
  // The approval is bound to kToken. The item's token changes below, so an approval is on record
  // but does not cover the request as it now stands.
  const auto approved = orchestration::Scope::create(item().offer, 1, kConfiguration, kToken).value();
  with_state([&](runtime::State& s) {
    return s.approvals.insert_or_assign(rfq_id, orchestration::RequestApproval::approve(approved));
  });
  const std::string changed(64, 'b');
  rewrite([&](store::Saved& s) {
    s.inbox.at(rfq_id).mode = types::HandlingMode::approveRequests;
    s.inbox.at(rfq_id).request_token = changed;
  });
  const auto file = read_bytes(store_path());
  EXPECT_EQ(start(StartReason::scheduled, changed).error(),
            MakeError(ErrorCode::choiceRequired, "Approve this RFQ before pricing."));
  // With some approval on record the step does try the item, is refused, and notes a retry. An
  // approveRequests item with no approval at all is passed over without one.
  ASSERT_TRUE(schedule());
  const auto waiting = retry();
  ASSERT_TRUE(waiting);
  // The retry remembers the token that was refused, so a later change of the request is not made
  // to wait for it.
  EXPECT_EQ(waiting->request_token, changed);
  EXPECT_EQ(waiting->until, monotonic.now() + 5s);
  EXPECT_EQ(read_bytes(store_path()), file);
  EXPECT_EQ(item().status, InboxStatus::received);
}

TEST_F(Admission, AFailedSaveGivesTheItemItsStatusBackAndItIsStartedAgainLater) {
  const auto file = read_bytes(store_path());
  // A directory in the file's place makes the save fail while the cached state stays usable. The
  // bytes were read first, to be put back later.
  std::filesystem::remove(store_path());
  std::filesystem::create_directory(store_path());
  EXPECT_EQ(start().error().code, ErrorCode::storageUnavailable);
  // The move to pricing is undone in memory as well; left there, the item would not be due again.
  EXPECT_EQ(item().status, InboxStatus::received);
  EXPECT_FALSE(job_running());

  // The observation step holds it back for five seconds, then starts it once the file can be written.
  ASSERT_TRUE(schedule());
  const auto waiting = retry();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->until, monotonic.now() + 5s);
  std::filesystem::remove(store_path());
  { std::ofstream(store_path()) << file; }
  // The file can be written again, but the clock has not moved, so the item is still held back.
  ASSERT_TRUE(schedule());
  EXPECT_EQ(item().status, InboxStatus::received);
  // Exactly five seconds is enough: the wait is over at its end time, not after it.
  monotonic.advance(5s);
  ASSERT_TRUE(schedule());
  ASSERT_TRUE(job_ended());
  EXPECT_EQ(cached_item().status, InboxStatus::declined);
  EXPECT_TRUE(saved_as_cached());
}

TEST_F(Admission, AJobThatCannotBeRegisteredNeverRunsAndTheItemGetsItsStatusBack) {
  struct Case {
    std::string name;
    std::function<void()> meanwhile;
  };
  const std::vector<Case> cases = {
      {"the gate latched", [&] { controller->gate().latch(); }},
      {"the RFQ closed here", [&] { with_state([&](runtime::State& s) { return s.closed_rfq_ids.insert(rfq_id); }); }},
      {"the claim dropped, as a decline does",
       [&] { with_state([&](runtime::State& s) { return s.claimed_slots.erase(rfq_id); }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool saved_pricing = false;
    // The hook runs after the pricing status is saved and before the job is registered, which is
    // the gap this test needs. Each case breaks one condition for registering inside it.
    programs->on_select = [&] {
      saved_pricing = read_bytes(store_path()).find(R"("status":"pricing")") != std::string::npos;
      c.meanwhile();
    };
    EXPECT_EQ(start().error(), kUnavailable);
    // The hook refers to this iteration's saved_pricing and case, so it is removed before they go
    // out of scope.
    programs->on_select = nullptr;
    EXPECT_TRUE(saved_pricing);
    EXPECT_FALSE(job_running());
    EXPECT_TRUE(with_state([](const runtime::State& s) { return s.claimed_slots.empty(); }));
    // Nothing signals that a job did not run, so the test leaves time for a wrongly started one to
    // show itself.
    std::this_thread::sleep_for(200ms);
    // The job never priced: it would have declined the item for want of a program.
    EXPECT_EQ(cached_item().status, InboxStatus::received);
    EXPECT_FALSE(cached_item().reason);
    // The file held pricing for a moment, so the restored status has to be saved too; otherwise a
    // reload would find an item being priced with no job.
    EXPECT_TRUE(saved_as_cached());
    with_state([](runtime::State& s) { return s.closed_rfq_ids.clear(), 0; });
    if (!controller->gate().enabled()) open_gate();
  }
}

TEST_F(Admission, TheStepStartsNothingWhileTheGateIsClosedOrTheExchangeStopped) {
  controller->gate().latch();
  ASSERT_TRUE(schedule());
  EXPECT_EQ(item().status, InboxStatus::received);
  // A closed gate is not a failed attempt: no retry is noted, so reopening brings no five-second
  // wait.
  EXPECT_FALSE(retry());
  open_gate();
  auto stopped = now_facts();
  // The gate is open again here, so the stopped exchange alone keeps the item from starting.
  stopped.stopped = true;
  ASSERT_TRUE(schedule(stopped));
  EXPECT_EQ(item().status, InboxStatus::received);
}

TEST_F(Admission, TheStepLeavesApproveRequestsAndChangedTermsAloneAndRetriesNothingAfterTheLimit) {
  // approveRequests without an approval is never started.
  rewrite([&](store::Saved& s) { s.inbox.at(rfq_id).mode = types::HandlingMode::approveRequests; });
  ASSERT_TRUE(schedule());
  EXPECT_EQ(item().status, InboxStatus::received);
  EXPECT_FALSE(retry());
  rewrite([&](store::Saved& s) { s.inbox.at(rfq_id).mode = types::HandlingMode::automatic; });

  // The exchange routes the RFQ with other terms: the item keeps its own and is not started.
  auto changed = now_facts();
  auto offer = item().offer;
  // Changed in the routed copy only; the stored item keeps its size, and the mismatch makes it not
  // due.
  offer.contract.structure.size = "0.5";
  changed.offers = {offer};
  ASSERT_TRUE(schedule(changed));
  EXPECT_EQ(item().status, InboxStatus::received);

  // A full exchange: refused each step, never held back.
  set_reading(3, 3);
  ASSERT_TRUE(schedule());
  EXPECT_EQ(item().status, InboxStatus::received);
  // Unlike a failed save, a full limit notes no retry. Once the reading shows free places, the
  // very next step starts the item, without the clock being moved.
  EXPECT_FALSE(retry());
  set_reading(3, 0);
  ASSERT_TRUE(schedule());
  ASSERT_TRUE(job_ended());
  EXPECT_EQ(cached_item().status, InboxStatus::declined);
}

TEST_F(Admission, ARetryWaitsFiveSecondsUnlessTheTokenOrQuoteChanges) {
  types::InboxItem item;
  item.request_token = kToken;
  // Made for an item with no quote and with this token. It holds the item back only while both are
  // unchanged and the time has not come.
  const dispatcher::Retry retry{std::nullopt, kToken, monotonic.now() + 5s};
  EXPECT_TRUE(retry.waiting(item, monotonic.now() + 4999ms));
  EXPECT_FALSE(retry.waiting(item, monotonic.now() + 5s));
  auto other = item;
  other.request_token = std::string(64, 'b');
  EXPECT_FALSE(retry.waiting(other, monotonic.now()));
  auto quoted = item;
  // Having a quote at all already differs from the none the retry was made with, so the wait ends
  // at once.
  quoted.quote = types::MakeQuote{};
  EXPECT_FALSE(retry.waiting(quoted, monotonic.now()));
}

}  // namespace admission_test
}  // namespace lane_b::make::pipeline_test
