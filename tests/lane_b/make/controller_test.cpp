// The exchange action controller against the simulated exchange: one journaled mutation sent and
// settled from every kind of answer, and the withdraw-all. A journal per test in a temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "lane_b/make/controller_fixture.hpp"

namespace lane_b::make::controller {
namespace {

using ControllerTest = ControllerFixture;

// Every case sends a first submit for a new request, then compares what the caller gets with what
// the journal keeps. The two can differ: a proven refusal returns an error to the caller but still
// leaves a receipt in the entry.
TEST_F(ControllerTest, SettlesEachMutationFromTheExchangesAnswer) {
  const MakeError unavailable(ErrorCode::unavailable, "Make is unavailable. Check exchange access and reconciliation.");
  const json limit_body = {{"code", "forbidden"}, {"detail", "Full."}, {"rule", "maker_live_quote_limit"}};
  const json other_403 = {{"code", "forbidden"}, {"detail", "No."}, {"rule", "maker_disabled"}};
  const MakeError refused(ErrorCode::staleRevision, "Make changed. Refresh before applying this action.");
  // The status and code are set separately from the rule, so one case can pair a proving rule with
  // the wrong status and show that the rule alone is not enough.
  const auto refusal = [](int status, std::string code, std::string rule) {
    json body = {{"code", code}, {"detail", "Refused."}, {"rule", rule}};
    if (code == "validation") body["field"] = "quote_id";
    return json{{"status", status}, {"body", body}};
  };
  struct Case {
    std::string name;
    json plan;  // for the next request on the quote route; null: the market's own answer
    OperationPhase phase;
    // An error acknowledgment belongs to the "none" group: the exchange did answer properly, so
    // the caller receives the acknowledgment with status "error" while the phase is failed.
    std::optional<MakeError> error;  // none: the acknowledgment comes back
    bool receipt;
  } cases[] = {
      {"accepted", nullptr, OperationPhase::confirmed, std::nullopt, true},
      {"error acknowledgment", {{"mode", "error_ack"}, {"rule", "not_routed"}}, OperationPhase::failed, std::nullopt, true},
      {"live-quote limit", {{"status", 403}, {"body", limit_body}}, OperationPhase::failed,
       MakeError(ErrorCode::liveQuoteLimit, "Max live quotes reached; new requests wait."), false},
      {"another 403", {{"status", 403}, {"body", other_403}}, OperationPhase::unknown, unavailable, false},
      // A refusal that proves the quote never took effect settles a first sending as it would a
      // resent one; anything short of that proof leaves it uncertain.
      {"request closed", refusal(409, "conflict", "request_closed"), OperationPhase::failed, refused, true},
      {"quote no longer live", refusal(422, "validation", "quote_not_live"), OperationPhase::failed, refused, true},
      {"window expired", refusal(422, "validation", "window_expired"), OperationPhase::failed, refused, true},
      {"a proving rule under another status", refusal(400, "validation", "request_closed"), OperationPhase::unknown,
       unavailable, false},
      {"rate limited", {{"status", 429}, {"body", {{"code", "rate_limited"}, {"detail", "Slow down."}}}},
       OperationPhase::unknown, unavailable, false},
      {"applied then dropped", {{"mode", "drop_after_apply"}}, OperationPhase::unknown, unavailable, false},
      {"wrong echo", {{"mode", "wrong_echo"}}, OperationPhase::unknown, unavailable, false},
      {"over 2 MiB", {{"mode", "oversized"}}, OperationPhase::unknown, unavailable, false},
      {"not JSON", {{"status", 200}, {"body", "{not json"}}, OperationPhase::unknown, unavailable, false},
      {"failing its schema",
       {{"status", 200}, {"body", {{"update_id", 0}, {"operation", "custom_quote_submit"}, {"status", "accepted"}}}},
       OperationPhase::unknown, unavailable, false},
  };
  // One journal collects the entries of all cases, so each needs its own update id; the first one
  // used is 101.
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    ++id;
    // A new request per case keeps the planned route and the recorded capacity refusal from
    // touching another case.
    const auto rfq_id = sim.offer();
    if (!c.plan.is_null()) plan("POST", "/v1/custom-rfqs/" + rfq_id + "/quotes", c.plan);
    auto sent = sim.run(insert_and_send(*controller, *bearer, submit(id, rfq_id)));
    if (c.error) {
      ASSERT_FALSE(sent.has_value()) << c.name;
      EXPECT_EQ(sent.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(sent.has_value()) << c.name << ": " << sent.error().message;
      EXPECT_EQ(sent->status, c.phase == OperationPhase::failed ? "error" : "accepted") << c.name;
      EXPECT_EQ(*entry(id).receipt, util::json::to_value(*sent)) << c.name;
    }
    EXPECT_EQ(entry(id).phase, c.phase) << c.name;
    EXPECT_EQ(entry(id).receipt != nullptr, c.receipt) << c.name;
    const auto& refusals = journal().content().capacity_refusals;
    // Being refused for lack of room is remembered per request. Other failures must not leave this
    // mark, even when they are final or also arrive as a 403.
    EXPECT_EQ(refusals.contains(rfq_id), c.name == "live-quote limit") << c.name;
  }
  // Reopened from the file, every settled phase stands.
  auto reread = journal::Journal::open(dir.path() / "make" / "acct.wire").value();
  // Covers all cases at once: if a settlement had changed only the copy in memory, the reopened
  // file would still show the earlier phase.
  EXPECT_EQ(reread.mutations(), journal().mutations());
}

TEST_F(ControllerTest, ASendOfAMovedBindingLeavesNothingAndEndsUnknown) {
  const auto rfq_id = sim.offer();
  // Made before the generation moves on, so this bearer belongs to the binding that the next line
  // makes outdated.
  auto stale = std::make_shared<transport::Bearer>(transport::Bearer::recovery(*bearer));
  sim.generation.send(2);
  const auto before = sim.last_request();
  auto sent = sim.run(insert_and_send(*controller, *stale, submit(7, rfq_id)));
  EXPECT_EQ(sent.error().message, "Make is unavailable. Check exchange access and reconciliation.");
  EXPECT_EQ(entry(7).phase, OperationPhase::unknown);
  // Nothing reached the exchange, yet the entry is unknown and not removed, because it was
  // journaled before the send was attempted.
  EXPECT_TRUE(sim.requests(before).empty());
}

TEST_F(ControllerTest, AJournalThatCannotBeWrittenAfterTheSendLeavesTheEntryUncertain) {
  const auto rfq_id = sim.offer();
  const auto folder = dir.path() / "make";
  // The entry is written, then a file takes the folder's place: the settlement cannot be.
  auto sent = sim.run([](Controller& c, const Transport& t, custom::gateway::Submit s,
                         std::filesystem::path folder) -> asio::awaitable<std::expected<custom::Ack, MakeError>> {
    // Repeats the steps of `insert_and_send` by hand, since the folder has to disappear between
    // the insert, which must be saved, and the settlement, which must not.
    auto locked = co_await c.lock_journal();
    if (auto at = locked.journal.insert(t.account(), t.key_id(), s, {}, {}); !at) {
      co_return std::unexpected(at.error());
    }
    std::filesystem::remove_all(folder);
    // The temporary stream closes at the end of this statement, leaving a plain file under the
    // folder's name.
    std::ofstream(folder) << "in the way";  // no folder can be made here again
    co_return co_await send(locked.journal, t, s, s.update_id);
  }(*controller, *bearer, submit(8, rfq_id), folder));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), MakeError(ErrorCode::unavailable, "Make is unavailable. Check exchange access and reconciliation."));
  // The exchange accepted the quote, but the entry is not shown as confirmed when that could not
  // be saved. It stays in flight and so still has to be reconciled.
  EXPECT_EQ(entry(8).phase, OperationPhase::inFlight);
  ASSERT_EQ(sim.mutations().size(), 1u);  // the exchange did take it
  EXPECT_EQ(sim.mutations().at(0).at("status"), 200);
}

TEST_F(ControllerTest, AWithdrawAllIsConfirmedOnlyByItsOwnUpdateId) {
  // The controller picks the update id itself, so the test learns it from the acknowledgment and
  // uses it to find the entry.
  auto ack = sim.run(controller->withdraw_all_latched(*bearer));
  ASSERT_TRUE(ack.has_value()) << ack.error().message;
  EXPECT_EQ(entry(ack->update_id).phase, OperationPhase::confirmed);
  EXPECT_EQ(entry(ack->update_id).kind, "custom_quotes_withdraw_all");

  plan("POST", "/v1/custom-quotes/withdraw-all", {{"mode", "wrong_echo"}});
  auto wrong = sim.run(controller->withdraw_all_latched(*bearer));
  EXPECT_EQ(wrong.error().message, "Make is unavailable. Check exchange access and reconciliation.");
  // No acknowledgment comes back here to name the id, so the entry is taken as the latest in the
  // journal. An answer for a different update proves nothing about this one, hence unknown.
  EXPECT_EQ(journal().mutations().back().phase, OperationPhase::unknown);

  auto other = sim.create_key();  // another key of the same account, not the controller's credential check
  auto foreign = Controller::create(sim.runtime, "another-account", dir.path() / "other" / "b.wire").value();
  // The bearer's account is not the one this controller was created for, so the withdraw-all is
  // refused with its own error code and not with the general unavailable one.
  EXPECT_EQ(sim.run(foreign->withdraw_all_latched(*bearer)).error().code, ErrorCode::accountChanged);
  EXPECT_TRUE(controller->bound(*sim.bearer(other)).has_value());
  // `active` asks for more than `bound`: a bearer of the right account is not enough while
  // publication is paused, and nothing in this test has resumed it.
  EXPECT_EQ(controller->active(*bearer).error().message,
            "Make publication is paused. Complete exchange sync and explicitly Resume.");
}

}  // namespace
}  // namespace lane_b::make::controller
