/*
 * Checks how quote slots are counted against a fixed time, without an exchange or a real clock.
 * `occupants` turns inbox items, and optionally the runtime state, into the set of request ids
 * that hold a slot. `used_count` merges that set with the exchange's own reading, and `snapshot`
 * turns an inbox, limits and facts into the figures that are shown. Each test builds its inbox
 * through `item()` and shares nothing with the others but the two time constants.
 */
#include "lane_b/make/capacity.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "lane_b/make/runtime/state.hpp"
#include "util/json/json.hpp"

namespace lane_b::make::capacity {
namespace {

using types::InboxStatus;

constexpr std::int64_t kNow = 1'767'199'980'000;  // a whole minute
// Fifty minutes after kNow. `item()` gives its offers an expiry another 600'000 ms later, and the
// cases below expect the quoting window to be over at exactly this instant, ten minutes before
// that expiry.
constexpr std::int64_t kWindowEnd = kNow + 3'000'000;

// Without `quote_status` the item carries no quote, and the last two arguments are ignored. The
// quote id is always "q-" plus the request id, which the maps of published quotes further down
// rely on.
types::InboxItem item(const std::string& rfq_id, InboxStatus status,
                      std::optional<std::string> quote_status = std::nullopt,
                      std::int64_t valid_until = kNow + 60'000, bool accepted_pending = false) {
  types::InboxItem out;
  out.rfq_id = rfq_id;
  // A whole-minute expiry and a breakpoint row, as the offer schema asks of a pricing scope.
  out.offer = fixture::routed(rfq_id, kWindowEnd + 600'000);
  out.status = status;
  out.request_token = std::string(64, 'a');
  if (quote_status) {
    types::MakeQuote q;
    q.quote_id = "q-" + rfq_id;
    q.status = *quote_status;
    q.valid_until = valid_until;
    q.accepted_pending = accepted_pending;
    out.quote = q;
  }
  return out;
}

TEST(Capacity, WhoOccupiesASlot) {
  struct Case {
    const char* name;
    types::InboxItem item;
    std::int64_t now;
    bool occupies;
  };
  // The expiry cases probe boundaries. A live quote frees its slot once both its validity and the
  // window are past, unless an acceptance is pending. A declined request holds on only while its
  // quote is valid: `valid_until` equal to `now` already frees it, though the window is still
  // open.
  const Case cases[] = {
      {"received, nothing started", item("r", InboxStatus::received), kNow, false},
      {"pricing", item("r", InboxStatus::pricing), kNow, true},
      {"live quote", item("r", InboxStatus::live, "live"), kNow, true},
      {"unknown quote after a restart", item("r", InboxStatus::restored, "unknown"), kNow, true},
      {"withdrawn quote", item("r", InboxStatus::live, "withdrawn"), kNow, false},
      {"live quote past validity and window", item("r", InboxStatus::live, "live", kNow - 1),
       kWindowEnd, false},
      {"accepted pending past both", item("r", InboxStatus::live, "live", kNow - 1, true),
       kWindowEnd + 10, true},
      {"closed with a live quote", item("r", InboxStatus::closed, "live"), kNow, false},
      {"declined with a live quote", item("r", InboxStatus::declined, "live"), kNow, true},
      {"declined, quote expired", item("r", InboxStatus::declined, "live", kNow), kNow, false},
      {"pricing after the window ended", item("r", InboxStatus::pricing), kWindowEnd, false},
  };
  // The null runtime state leaves the decision to the stored item alone.
  for (const auto& c : cases) {
    const std::vector<types::InboxItem> items{c.item};
    EXPECT_EQ(occupants(items, 3, c.now, nullptr).contains("r"), c.occupies) << c.name;
  }

  // A received item holds nothing by itself, as the first case shows, so the slot counted here
  // comes from the draft.
  auto draft = item("r", InboxStatus::received);
  draft.draft_quote = types::QuoteDraft{};
  EXPECT_EQ(occupants(std::vector{draft}, 3, kNow, nullptr).size(), 1u);
}

TEST(Capacity, RuntimeWorkOccupiesWhileItsApprovalStillMatches) {
  const auto received = item("r", InboxStatus::received);
  types::Inbox inbox{{"r", received}};
  runtime::State state;
  EXPECT_TRUE(occupants(inbox, 3, kNow, &state).empty());

  // The approval is tied to the offer, the number 3 and the request token. Changing either of the
  // last two below makes it stop matching, and the slot is given up.
  const auto scope =
      agent::rfq::orchestration::Scope::create(received.offer, 9, 3, received.request_token);
  ASSERT_TRUE(scope);
  state.approvals.emplace("r", agent::rfq::orchestration::RequestApproval::approve(*scope));
  EXPECT_TRUE(occupants(inbox, 3, kNow, &state).contains("r"));
  EXPECT_FALSE(occupants(inbox, 4, kNow, &state).contains("r"));  // configuration moved on
  inbox.at("r").request_token = std::string(64, 'b');
  EXPECT_FALSE(occupants(inbox, 3, kNow, &state).contains("r"));  // token changed

  // Jobs and claimed slots count without any approval, so "r" is back despite its changed token.
  // "other" counts although the inbox has no such item: the result is a union, not a filter over
  // the inbox.
  runtime::State running;
  running.jobs.emplace("r", runtime::RunningJob{});
  running.claimed_slots.emplace("other", 4);
  EXPECT_EQ(occupants(inbox, 3, kNow, &running), (std::set<std::string>{"other", "r"}));
}

TEST(Capacity, UsedCountsTheExchangeOnceAndAddsLocalWork) {
  // Three live on the exchange, two of them ours and confirmed; one of ours still pricing.
  const types::Inbox inbox{{"a", item("a", InboxStatus::live, "live")},
                           {"b", item("b", InboxStatus::live, "live")},
                           {"c", item("c", InboxStatus::pricing)}};
  const auto occupied = occupants(inbox, 3, kNow, nullptr);
  ASSERT_EQ(occupied.size(), 3u);
  const std::map<std::string, std::string> published{{"a", "q-a"}, {"b", "q-b"}};
  // The reading's 3 already includes a and b, whose quote ids match the published ones, so only c
  // is added: 3 + 1 = 4. With no reading, the next line falls back to the three occupied slots.
  EXPECT_EQ(used_count(inbox, occupied, kNow, capacity_sync::Reading{10, 3}, published), 4u);
  EXPECT_EQ(used_count(inbox, occupied, kNow, std::nullopt, published), 3u);
  // A quote id the exchange reports differently is not confirmed: counted as local work.
  const std::map<std::string, std::string> other{{"a", "q-a"}, {"b", "q-x"}};
  // Here b and c are both local, and adding them to a reported 0 would give 2. The expected 3
  // shows that a low reading does not pull the count below the slots we know to be occupied.
  EXPECT_EQ(used_count(inbox, occupied, kNow, capacity_sync::Reading{10, 0}, other), 3u);
  // Adding c to the largest value would wrap round to 0 and make a full exchange look empty, so
  // the sum has to stop at the maximum.
  EXPECT_EQ(used_count(inbox, occupied, kNow, capacity_sync::Reading{10, UINT64_MAX}, published),
            UINT64_MAX);
}

TEST(Capacity, SnapshotLimitAndWaiting) {
  Facts facts;
  facts.server_now = kNow;
  types::MakeLimits limits;
  struct Case {
    std::uint64_t max_live;
    std::optional<std::uint64_t> cap;
    // The smallest of the setting, the exchange's cap if there is one, and 100. A setting of 500
    // with a cap of 300 gives 100, while 50 with a cap of 20 gives 20.
    std::uint64_t limit;
  } limits_cases[] = {{500, std::nullopt, 100}, {500, 300, 100}, {7, std::nullopt, 7}, {50, 20, 20}};
  for (const auto& c : limits_cases) {
    limits.max_live_quotes = c.max_live;
    // Cleared in each round, or the cap of 300 from the second case would still be there in the
    // third, which expects none.
    facts.capabilities.reset();
    if (c.cap) {
      facts.capabilities.emplace();
      facts.capabilities->max_live_quotes_cap = c.cap;
    }
    const auto shown = snapshot({}, limits, facts);
    EXPECT_EQ(shown.limit, c.limit);
    EXPECT_EQ(shown.server_cap, c.cap);
    EXPECT_EQ(shown.sync_status, types::SyncStatus::localOnly);
  }

  facts.capabilities.reset();
  limits.max_live_quotes = 1;
  auto eligible = item("e", InboxStatus::received);
  eligible.matching_subscription_ids = {"s1"};
  auto unmatched = item("u", InboxStatus::received);
  types::Inbox inbox{{"e", eligible}, {"u", unmatched}};
  EXPECT_EQ(snapshot(inbox, limits, facts).waiting, 0u);  // nothing used yet
  // This item takes the only slot, so used (1) reaches the limit (1) and requests begin to wait.
  // Only "e" is counted: "u" matches no subscription, so a free slot would not help it.
  inbox.emplace("p", item("p", InboxStatus::pricing));
  const auto full = snapshot(inbox, limits, facts);
  EXPECT_EQ(full.used, 1u);
  EXPECT_EQ(full.waiting, 1u);
}

}  // namespace
}  // namespace lane_b::make::capacity
