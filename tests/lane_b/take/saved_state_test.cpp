// The Take session's saved state: binding to the account's file (what it reads, what it refuses),
// the writer with its size cap, the draft checks, the acceptability of a quote and the
// acknowledgment sentence.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exchange/custom/support/fixture.hpp"
#include "lane_b/support/files.hpp"
#include "lane_b/take/take_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using lane_b::take::Draft;
using lane_b::take::Input;
using lane_b::take::Saved;
namespace action = lane_b::take::action;

// The gateway address has no listener, so what these tests show comes from the file, the session's
// state and the manual clock alone. They write files by hand, restart or rebind the session, and
// compare the returned sentence with what is on disk afterwards.
class TakeSavedState : public ::testing::Test {
 protected:
  util::async::ManualClock clock;
  util::async::Runtime runtime;
  util_test::TempDir dir;
  take_test::Lane lane{runtime, "http://127.0.0.1:1/v1", clock, dir.path() / "lane-b-take" / "real"};

  // Empty on success, so a table row can state a good file and a refused one in the same field.
  std::string load_error() {
    auto view = lane.act(action::Load{});
    return view ? std::string() : view.error();
  }
};

// The smallest saved text, with one request id of `length` characters.
std::string saved_with_id(std::size_t length) {
  // The id is plain ASCII, so each character adds exactly one byte, and the size of the whole text
  // can be set through `length`.
  return R"({"draft":null,"request_ids":[")" + std::string(length, 'r') +
         R"("],"creation":null,"pending_accepts":{}})";
}

TEST_F(TakeSavedState, NoFileBindsAnEmptyStateAndWritesNothing) {
  auto view = lane.act(action::Load{});
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_FALSE(view->draft.has_value());
  EXPECT_TRUE(view->request_ids.empty());
  EXPECT_TRUE(view->pending_accepts.empty());
  EXPECT_FALSE(view->server_now.has_value());
  EXPECT_FALSE(view->compiler.has_value());
  // Loading does not even create the folder; the disk is touched only when there is something to
  // save.
  EXPECT_FALSE(fs::exists(dir.path() / "lane-b-take"));
  // Binding starts the draft revision at 1 and gives the draft an id of 32 characters, even when
  // there is no draft.
  EXPECT_EQ(lane.session->state().draft_revision, 1u);
  EXPECT_EQ(lane.session->state().draft_id.size(), 32u);
}

TEST_F(TakeSavedState, ReadsOnlyAWholeValidFileOfAtMostTheCap) {
  // The size of the text around the id. Adding 65,536 - base characters gives a file of exactly
  // 65,536 bytes, the largest that reads.
  const std::size_t base = saved_with_id(0).size();
  const std::string accept = R"({"update_id":7,"rfq_id":"r1","quote_id":"q1","quote_version":2})";
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // Missing draft or creation counts as null, but request_ids and pending_accepts must be there.
  // Unknown keys are refused both at the top and inside an accept, and so is anything after the
  // closing brace.
  const std::vector<Case> cases = {
      {"exactly the cap", saved_with_id(65'536 - base), ""},
      {"one byte over", saved_with_id(65'537 - base), "Saved Take state too large"},
      {"an extra key", R"({"draft":null,"request_ids":[],"creation":null,"pending_accepts":{},"x":1})",
       "Saved Take state is invalid"},
      {"no request ids", R"({"draft":null,"creation":null,"pending_accepts":{}})", "Saved Take state is invalid"},
      {"no pending accepts", R"({"draft":null,"request_ids":[],"creation":null})", "Saved Take state is invalid"},
      {"text after the object", saved_with_id(3) + " {}", "Saved Take state is invalid"},
      {"garbage", "\x01\xff not json", "Saved Take state is invalid"},
      {"an extra key in an accept",
       R"({"request_ids":[],"pending_accepts":{"r1":{"update_id":7,"rfq_id":"r1","quote_id":"q1","quote_version":2,"x":0}}})",
       "Saved Take state is invalid"},
      {"no draft and no creation", R"({"request_ids":["a"],"pending_accepts":{"r1":)" + accept + "}}", ""},
  };
  for (const auto& c : cases) {
    lane_b_test::write(lane.file(), c.text);
    lane.restart();
    EXPECT_EQ(load_error(), c.error) << c.name;
    if (c.error.empty()) continue;
    // A refused file is left byte for byte as found, so its content is not lost to a later write.
    EXPECT_EQ(lane_b_test::read(lane.file()), c.text) << c.name << ": the file stays as it was";
  }
  // A creation ignores keys of its own that it does not know.
  const std::string draft = util::json::to_text(take_test::draft(1767225600000));
  // The key `later` sits inside the creation, the one place where unknown keys are let through.
  lane_b_test::write(lane.file(), R"({"request_ids":[],"creation":{"client_id":"c1","draft":)" + draft +
                                      R"(,"later":true},"pending_accepts":{}})");
  lane.restart();
  ASSERT_EQ(load_error(), "");
  EXPECT_EQ(lane.session->state().saved.creation->client_id, "c1");
}

TEST_F(TakeSavedState, AnUnreadableFileIsNeverTakenForAnEmptyOne) {
  const std::string text =
      R"({"draft":null,"request_ids":["r1"],"creation":null,"pending_accepts":{"r1":{"update_id":7,"rfq_id":"r1","quote_id":"q1","quote_version":2}}})";
  lane_b_test::write(lane.file(), text);
  const fs::path aside = lane.file().string() + ".aside";
  fs::rename(lane.file(), aside);
  // The name exists but cannot be opened, because following it leads back to itself. This keeps
  // "cannot be read" apart from "is not there", which would bind an empty state.
  fs::create_symlink(lane.file().filename(), lane.file());  // a link to itself

  EXPECT_EQ(load_error(), "Saved Take state unavailable");
  // Saving has to fail as well: writing from an empty state would drop the pending accept held in
  // the real file.
  auto saved = lane.act(action::Save{take_test::draft(1767225600000)});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Saved Take state unavailable");
  EXPECT_TRUE(fs::is_symlink(lane.file())) << "nothing was written over it";

  fs::remove(lane.file());
  fs::rename(aside, lane.file());
  // The same session recovers as soon as the file reads again, since a failed load leaves it
  // unbound and the next action tries once more.
  auto view = lane.act(action::Load{});
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_EQ(view->pending_accepts, std::vector<std::string>{"r1"});
}

TEST_F(TakeSavedState, DraftsAreCheckedCountedAndSaved) {
  Draft draft = take_test::draft(1767225600000);
  std::string thousand;
  // 2,000 bytes but 1,000 characters: this is accepted and one more character is refused, so the
  // limit counts characters.
  for (int i = 0; i < 1000; ++i) thousand += "\xc3\xa9";  // é, two bytes, one character
  draft.description = thousand;
  ASSERT_TRUE(lane.act(action::Save{draft}).has_value());
  // The first draft differs from the empty state, which moves the revision from 1 to 2.
  EXPECT_EQ(lane.session->state().draft_revision, 2u);
  EXPECT_NE(lane_b_test::read(lane.file()).find(R"("limit_premium_usd":null)"), std::string::npos);

  // The same draft again: the same revision, the file written again.
  fs::remove(lane.file());
  ASSERT_TRUE(lane.act(action::Save{draft}).has_value());
  EXPECT_EQ(lane.session->state().draft_revision, 2u);
  EXPECT_TRUE(fs::exists(lane.file()));

  draft.description = thousand + "x";
  auto too_long = lane.act(action::Save{draft});
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), "Draft is too large");
  // A refused draft leaves the revision alone; the next accepted change goes from 2 to 3.
  EXPECT_EQ(lane.session->state().draft_revision, 2u);

  draft.description = "another view";
  auto changed = lane.act(action::Save{draft});
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(lane.session->state().draft_revision, 3u);
  EXPECT_EQ(changed->draft->description, "another view");

  // An invalidation rebinds: the file is read again and the revision starts over.
  const std::string first_id = lane.session->state().draft_id;
  // A new generation makes the session drop its bound state at the next action.
  lane.generation.send(2);
  auto rebound = lane.act(action::Load{});
  ASSERT_TRUE(rebound.has_value());
  EXPECT_EQ(lane.session->state().draft_revision, 1u);
  EXPECT_NE(lane.session->state().draft_id, first_id);
  // The draft comes back from the file, while its id and revision belong to the binding and are
  // new.
  EXPECT_EQ(rebound->draft->description, "another view");
}

TEST_F(TakeSavedState, AFullFileDropsTheOldestSettledIdsFirst) {
  ASSERT_TRUE(lane.act(action::Load{}).has_value());
  auto& state = lane.session->state();
  Saved& saved = state.saved;
  // Always 120 characters: id 7 is 119 times 'r' followed by "7".
  const auto id_of = [](int i) {
    std::string text = std::to_string(i);
    return std::string(120 - text.size(), 'r') + text;
  };
  // In the file each id takes 123 bytes with its quotes and comma, so 700 of them need about
  // 86,100 bytes, well over the cap, and the writer has to drop some.
  for (int i = 0; i < 700; ++i) saved.request_ids.push_back(id_of(i));
  // Protects the oldest id through a pending accept; the open status below protects the second
  // oldest. Without these two, both would be the first to go.
  saved.pending_accepts[id_of(0)] = {9, id_of(0), "q", 1};
  auto open = exchange::custom::fixtures::load("ws_custom_rfq_status_open");
  open["rfq_id"] = id_of(1);
  state.requests[id_of(1)] = util::json::decode<exchange::custom::RfqStatus>(open).value();

  // Drops ids from `saved` itself and not just from the text written, which is why the list read
  // back equals the one in memory.
  ASSERT_TRUE(lane.session->persist(lane.account, saved, state.requests).has_value());
  const std::string text = lane_b_test::read(lane.file());
  EXPECT_LE(text.size(), lane_b::take::kMaxSavedBytes);
  const auto read = util::json::decode_text<Saved>(text).value();
  EXPECT_EQ(read.request_ids, saved.request_ids);
  ASSERT_GE(read.request_ids.size(), 3u);
  EXPECT_EQ(read.request_ids.at(0), id_of(0)) << "a pending accept is kept";
  EXPECT_EQ(read.request_ids.at(1), id_of(1)) << "an open request is kept";
  EXPECT_EQ(read.request_ids.back(), id_of(699)) << "the newest stays last";
  EXPECT_EQ(read.pending_accepts.size(), 1u);

  // When nothing can be dropped the state does not fit.
  for (auto& rfq_id : saved.request_ids) saved.pending_accepts[rfq_id] = {9, rfq_id, "q", 1};
  for (int i = 700; i < 1400; ++i) saved.pending_accepts[id_of(i)] = {9, id_of(i), "q", 1};
  const auto refused = lane.session->persist(lane.account, saved, state.requests);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Saved Take state too large");
  // The refusal comes before the file is touched, so the last good state is still there.
  EXPECT_EQ(lane_b_test::read(lane.file()), text);
}

TEST_F(TakeSavedState, AQuoteIsAcceptableWhileTheClockIsFreshAndTheQuoteLive) {
  ASSERT_TRUE(lane.act(action::Load{}).has_value());
  auto& state = lane.session->state();
  auto request = util::json::decode<exchange::custom::RfqStatus>(
                     exchange::custom::fixtures::load("ws_custom_rfq_status_open"))
                     .value();
  const auto quote = request.quotes.at(0);
  // Calls live() afresh each time on the current state, request and clock; only the quote stays
  // the same throughout.
  const auto answer = [&] {
    const auto live = lane.session->live(state, request, quote);
    return live ? std::string() : live.error();
  };
  const std::string gone = "This quote is no longer available. Refresh My requests.";
  // Without a time read from the exchange, a quote's validity cannot be judged, so it is not
  // offered.
  EXPECT_EQ(answer(), "Time unavailable. Refresh My requests.");

  // Pairs an exchange time with the local moment it was read; the exchange's present time is the
  // first plus the local time passed since. After 29 s that gives valid_until - 1,000, and the
  // quote is live.
  state.clock = lane_b::take::State::ServerClock{quote.valid_until - 30'000, clock.now()};
  clock.advance(std::chrono::seconds(29));
  EXPECT_EQ(answer(), "");
  clock.advance(std::chrono::seconds(1));  // read exactly 30 s ago: fresh, and now == valid_until
  EXPECT_EQ(answer(), gone);
  // Moves the estimate to valid_until - 1 while the reading is still exactly 30 s old, so both
  // limits are met at their last allowed value.
  state.clock->as_of -= 1;
  EXPECT_EQ(answer(), "");
  // One nanosecond past 30 s the reading is too old, and that is reported before the quote is
  // looked at.
  clock.advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(answer(), "Time unavailable. Refresh My requests.");

  // A new reading with a second to spare rules out the time and expiry answers, leaving the
  // pending accept to decide.
  state.clock = lane_b::take::State::ServerClock{quote.valid_until - 1'000, clock.now()};
  state.saved.pending_accepts[request.rfq_id] = {1, request.rfq_id, quote.quote_id, quote.version};
  EXPECT_EQ(answer(), "Accept pending. Check this request\u2019s exchange status before trying again.");
  // The accept is still pending here, so this shows the order of the checks: a request that is no
  // longer open wins over the pending accept.
  request.status = exchange::custom::RequestStatus::accepted;
  EXPECT_EQ(answer(), gone);
}

TEST(TakeAckError, NamesTheRuleOrUnavailable) {
  exchange::custom::Ack ack;
  // An error without a reason attached has no rule to name, so the sentence falls back to
  // "unavailable".
  ack.status = "error";
  EXPECT_EQ(lane_b::take::ack_error(ack), "Exchange declined this action: unavailable");
  // Of the three texts, only the third, the rule, reaches the sentence.
  ack.error = exchange::custom::Reason{"conflict", "stale", "quote_version", std::nullopt};
  EXPECT_EQ(lane_b::take::ack_error(ack), "Exchange declined this action: quote_version");
}

}  // namespace
