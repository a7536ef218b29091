// The Take actions against the simulated exchange: previews and their bucket, creates whose
// outcome is known, unknown or proven void, the requests pages, and the confirmation and accept of
// a quote, with what the exchange received read back from its logs.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lane_b/support/files.hpp"
#include "lane_b/support/make_exchange.hpp"
#include "lane_b/take/take_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lane_b::take::Draft;
using lane_b::take::Saved;
using lane_b::take::View;
namespace action = lane_b::take::action;
namespace gateway = exchange::custom::gateway;

// Given twice: as the error of the create whose outcome is not known, and as the notice of later
// loads while that create is still saved.
const std::string kUnknown = "Request outcome unknown. Refresh My requests; nothing will be resent automatically.";
const std::string kBlocked = "Request outcome unknown. Refresh My requests before creating another.";
// The one answer for a preview that is missing, too old, already used or replaced by a failed one.
const std::string kStale = "Fresh exchange bounds are required. Preview this structure again.";

// Each test drives a Take session through `lane` against a simulated exchange and then compares
// three things: the view or error returned, the saved file, and the exchange's own logs. Session
// time moves only when a test advances `clock`; the exchange keeps its own time, read with
// sim.now().
class TakeFlow : public ::testing::Test {
 protected:
  TakeFlow() {
    const auto key = sim.create_key();
    lane.key = key.duplicate();
    lane.account = *key.account_id;
    // Rounds down to a whole minute and adds one, so the expiry is on a minute and more than 20
    // but at most 21 minutes ahead. With now = 90,000 the sum is 1,290,000, which rounds down to
    // 1,260,000 and becomes 1,320,000, that is 20.5 minutes after now.
    expiry = (sim.now() + 20 * 60'000) / 60'000 * 60'000 + 60'000;
  }

  // Two calls with the same description give equal drafts, which is what lets a create match an
  // earlier preview.
  Draft draft(std::string description = "BTC stays above 60k") const {
    return take_test::draft(expiry, std::move(description));
  }

  // A failed action is recorded as a test failure but the test goes on with an empty View, so
  // callers assert an optional member before they read through it.
  View ok(lane_b::take::Input input) {
    auto view = lane.act(std::move(input));
    if (!view) ADD_FAILURE() << view.error();
    return view.value_or(View{});
  }
  // A success comes back as a text that matches none of the expected sentences, so the comparison
  // fails with a readable message.
  std::string error(lane_b::take::Input input) {
    auto view = lane.act(std::move(input));
    return view ? std::string("(no error)") : view.error();
  }

  // The creates the exchange logged since `since`.
  std::size_t creates_since(std::int64_t since) {
    std::size_t count = 0;
    // Adds 1 for each match. Accepts are logged under another operation name, custom_rfq_accept,
    // and are not counted here.
    for (const auto& m : sim.mutations(since)) count += m.at("operation") == "custom_rfq";
    return count;
  }
  // Sets the outcome of the next POST to `path`, either a literal answer with status and body or a
  // `mode` that changes how the exchange handles the real request.
  void answer_next(const std::string& path, const nlohmann::json& plan) {
    auto body = plan;
    body["method"] = "POST";
    body["path"] = path;
    sim.control("/route/next", body);
  }

  // Declaration order matters: `lane` is built from the runtime, clock and folder above it, and is
  // destroyed before them.
  lane_b_test::MakeExchange sim;
  util::async::ManualClock clock;
  util_test::TempDir dir;
  take_test::Lane lane{sim.runtime, sim.http_url(), clock, dir.path() / "lane-b-take" / "real"};
  std::int64_t expiry = 0;
};

TEST_F(TakeFlow, DescribesWithinTheTextLimitAndTheIntentThrottle) {
  namespace intent = gateway::intent;
  std::string longest;
  // 280 characters of four bytes make 1,120 bytes, so the accepted text proves that the limit
  // counts characters and not bytes.
  for (int i = 0; i < 280; ++i) longest += "\xf0\x9f\x93\x88";  // one character each
  // Marks the log position; the two refused texts that follow must leave no request after it.
  auto before = sim.last_request();
  EXPECT_EQ(ok(action::Describe{longest + "x"}).describe_error, intent::IntentError(gateway::InvalidRequest{}));
  EXPECT_EQ(ok(action::Describe{"   "}).describe_error, intent::IntentError(gateway::InvalidRequest{}));
  EXPECT_TRUE(sim.requests(before).empty()) << "refused texts use no request and no slot";
  // The inner preview runs while the arguments are built, before the planned answer is set, so the
  // candidate carries a contract the exchange really produced. It also means a preview has just
  // been made when the describe below shows none.
  answer_next("/v1/custom-rfqs/intent", {{"status", 200}, {"body", {{"now", sim.now()}, {"candidates",
      {{{"contract", util::json::to_value(ok(action::Preview{draft()}).preview->contract)}, {"side", "buy"},
        {"quote_window_s", 60}, {"echo", "Buy BTC above 60k"}}}}}}});
  const View described = ok(action::Describe{longest});
  ASSERT_TRUE(described.described.has_value());
  EXPECT_EQ(described.described->candidates.size(), 1u);
  EXPECT_FALSE(described.preview.has_value()) << "a describe stores and shows nothing else";

  // Five seconds after the last describe is still too early, while six seconds, after the next
  // advance, is enough. The refused attempt in between does not start the wait again.
  clock.advance(5s);
  const auto second = ok(action::Describe{"BTC up"}).describe_error;
  ASSERT_TRUE(second && std::holds_alternative<gateway::Throttled>(*second));
  EXPECT_GT(std::get<gateway::Throttled>(*second).retry_after_ms, 0u);

  // The exchange's own delay is reported as given and blocks for at most a day.
  clock.advance(1s);
  answer_next("/v1/custom-rfqs/intent",
              {{"status", 429}, {"body", {{"code", "rate_limited"}, {"detail", "x"}, {"retry_after_ms", 100'000'000}}}});
  // 100,000,000 ms is longer than a day (86,400,000 ms). The full number is reported, but the
  // block that follows uses the shorter one.
  EXPECT_EQ(ok(action::Describe{"BTC up"}).describe_error, intent::IntentError(gateway::Throttled{100'000'000}));
  clock.advance(std::chrono::milliseconds(86'399'999));
  // 86,399,999 ms into the block, 1 ms of the day is left, and that remainder is what a locally
  // refused describe reports.
  EXPECT_EQ(ok(action::Describe{"BTC up"}).describe_error, intent::IntentError(gateway::Throttled{1}));
  clock.advance(std::chrono::milliseconds(1));
  answer_next("/v1/custom-rfqs/intent",
              {{"status", 503}, {"body", {{"code", "internal"}, {"detail", "x"}, {"rule", "lane_b_unavailable"}}}});
  // The rule in the body decides the error here, not the status 503 or the code "internal".
  EXPECT_EQ(ok(action::Describe{"BTC up"}).describe_error, intent::IntentError(gateway::LaneBUnavailable{}));
}

TEST_F(TakeFlow, AViewCarriesItsSixteenKeysInOrder) {
  const View view = ok(action::Load{});
  const std::string text = util::json::to_text(view);
  // Compares everything before the capability exactly, which fixes the first five keys and their
  // order; the capability's value is left unchecked.
  EXPECT_EQ(text.substr(0, text.find(R"("capability":)")),
            R"({"draft":null,"compiler":null,"request_ids":[],"requests":[],"assets":[],)");
  // The ten keys after the capability, with absent values written as null rather than left out.
  EXPECT_NE(text.find(R"("server_now":null,"next_cursor":null,"pending_accepts":[],"queued_accepts":[],)"
                      R"("preview":null,"described":null,"describe_error":null,"preview_error":null,)"
                      R"("confirmation":null,"notice":null})"),
            std::string::npos)
      << text;
}

TEST_F(TakeFlow, AFileFullOfOldRequestIdsStillTakesNewOnes) {
  Saved full;
  // Ids of 128 characters, as many as fit.
  for (int i = 0; util::json::to_text(full).size() <= lane_b::take::kMaxSavedBytes; ++i) {
    const std::string n = std::to_string(i);
    // Pads on the left, so id 7 is 127 times 'o' and then "7". In the file each further id costs
    // 131 bytes: 128 characters, two quotes and a comma.
    full.request_ids.push_back(std::string(128 - n.size(), 'o') + n);
  }
  // The loop stops only once the text is over the cap, so the last id has to go. What remains
  // fits, with less room left than one more id would need.
  full.request_ids.pop_back();
  lane_b_test::write(lane.file(), util::json::to_text(full));
  // The session has to be restarted to pick up a file written behind its back.
  lane.restart();

  ASSERT_TRUE(ok(action::Preview{draft()}).preview.has_value());
  const View created = ok(action::Create{draft()});
  ASSERT_EQ(created.notice, "Request sent. Refreshing quotes does not accept them.");
  // New ids are appended, so the last one is the request just created.
  const std::string rfq_id = created.request_ids.back();
  const View refreshed = ok(action::Refresh{});
  EXPECT_EQ(refreshed.request_ids.back(), rfq_id);
  const auto saved = util::json::decode_text<Saved>(lane_b_test::read(lane.file())).value();
  EXPECT_EQ(saved.request_ids.back(), rfq_id) << "the newest stays last";
  EXPECT_LE(saved.request_ids.size(), full.request_ids.size());
  // Room for the new id is made from the front of the list, where the oldest ids are.
  EXPECT_NE(saved.request_ids.front(), full.request_ids.front()) << "the oldest went first";
}

// Together with the first preview, the loop of four uses up the five allowed at one moment of the
// manual clock.
TEST_F(TakeFlow, PreviewsComeFromTheExchangeAndItsBucket) {
  const View first = ok(action::Preview{draft()});
  ASSERT_TRUE(first.preview.has_value());
  EXPECT_EQ(first.preview->contract.structure, draft().structure);
  // Five a second: the sixth at the same moment is refused here, without a request.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ok(action::Preview{draft()}).preview.has_value());
  const auto before = sim.last_request();
  const View sixth = ok(action::Preview{draft()});
  // At five a second one slot comes back every 1000 / 5 = 200 ms, and that is the delay reported.
  EXPECT_EQ(sixth.preview_error, gateway::PreviewError(gateway::Throttled{200}));
  EXPECT_TRUE(sim.requests(before).empty());

  // An answer for another expiry is not this draft's preview: nothing is kept for a create.
  clock.advance(1s);
  // Starts from a genuine preview and moves only the expiry by a minute, so the refusal can only
  // come from comparing the returned structure with the draft's.
  auto edited = util::json::to_value(*first.preview);
  edited["contract"]["structure"]["expiry"] = expiry + 60'000;
  answer_next("/v1/custom-rfqs/preview", {{"status", 200}, {"body", edited}});
  const View other = ok(action::Preview{draft()});
  EXPECT_EQ(other.preview_error, gateway::PreviewError(gateway::InvalidResponse{}));
  EXPECT_FALSE(other.preview.has_value());
  // The five good previews of this same draft made earlier do not help either: the mismatched
  // answer leaves the session with none to create from.
  EXPECT_EQ(error(action::Create{draft()}), kStale);
}

TEST_F(TakeFlow, CreatesOnlyFromAFreshEqualPreview) {
  ASSERT_TRUE(ok(action::Preview{draft()}).preview.has_value());
  // The limit is exclusive: a preview exactly 30 s old is refused, and the one aged 29 s below is
  // accepted.
  clock.advance(30s);
  EXPECT_EQ(error(action::Create{draft()}), kStale);
  EXPECT_EQ(error(action::Create{draft("another description")}), kStale);

  ASSERT_TRUE(ok(action::Preview{draft()}).preview.has_value());
  clock.advance(29s);
  const auto before = sim.last_mutation();
  const View created = ok(action::Create{draft()});
  EXPECT_EQ(created.notice, "Request sent. Refreshing quotes does not accept them.");
  ASSERT_EQ(created.request_ids.size(), 1u);
  ASSERT_EQ(created.requests.size(), 1u);
  EXPECT_EQ(created.draft, draft());
  EXPECT_EQ(creates_since(before), 1u);
  // The creation record exists only while the outcome is open; a confirmed answer removes it,
  // otherwise the next create would be blocked.
  EXPECT_FALSE(lane.session->state().saved.creation.has_value());
  // The preview was used up.
  EXPECT_EQ(error(action::Create{draft()}), kStale);
}

// Goes through two kinds of doubt, an answer that proves nothing and a request applied without an
// answer. Both must survive a restart through the saved file, and only a page from the exchange
// that lists the request clears the second.
TEST_F(TakeFlow, AnUnknownCreateOutcomeBlocksUntilAPageListsIt) {
  // HTTP 500: nothing was created, but nothing proves it.
  ASSERT_TRUE(ok(action::Preview{draft()}).preview.has_value());
  answer_next("/v1/custom-rfqs", {{"status", 500}, {"body", {{"code", "internal"}, {"detail", "x"}}}});
  EXPECT_EQ(error(action::Create{draft()}), kUnknown);
  EXPECT_EQ(ok(action::Load{}).notice, kUnknown);
  lane.restart();
  EXPECT_EQ(ok(action::Load{}).notice, kUnknown);
  // The restarted session has made no preview, yet the answer is kBlocked and not kStale: the open
  // creation is judged before the preview.
  EXPECT_EQ(error(action::Create{draft()}), kBlocked);

  // Applied but unanswered: pending until a page lists its client id, also after a restart.
  const std::string text = R"({"draft":null,"request_ids":[],"creation":null,"pending_accepts":{}})";
  // Overwrites the file with `"creation":null`, which ends the block left by the first half of the
  // test.
  lane_b_test::write(lane.file(), text);
  lane.restart();
  ASSERT_TRUE(ok(action::Preview{draft()}).preview.has_value());
  // The exchange makes the request and then drops the answer, so the session sees a failure while
  // the log shows one create.
  answer_next("/v1/custom-rfqs", {{"mode", "drop_after_apply"}});
  const auto before = sim.last_mutation();
  EXPECT_EQ(error(action::Create{draft()}), kUnknown);
  EXPECT_EQ(creates_since(before), 1u);
  lane.restart();
  EXPECT_EQ(error(action::Create{draft()}), kBlocked);
  // The page holds the request with the saved client id, so the creation is settled: the notice
  // goes and the request's id joins the list.
  const View refreshed = ok(action::Refresh{});
  EXPECT_FALSE(refreshed.notice.has_value());
  EXPECT_EQ(refreshed.request_ids.size(), 1u);
  EXPECT_TRUE(refreshed.server_now.has_value());
  EXPECT_EQ(creates_since(before), 1u) << "nothing was resent";
}

// A refusal in the exchange's error form and a connection that was never made both prove that no
// request exists, so the saved creation is removed. An answer that does not match the request
// proves nothing, and the creation stays.
TEST_F(TakeFlow, ACreateIsReleasedOnlyOnProofThatNothingWasMade) {
  struct Case {
    std::string name;
    nlohmann::json plan;  // the answer of the next create; null: a gateway where nothing listens
    std::string error;
    // Whether the creation must still be saved after the failed create.
    bool pending;
  };
  // Code, detail, field and rule all differ, so the expected sentence shows that the rule is the
  // part quoted.
  auto declined = nlohmann::json{{"code", "validation"}, {"detail", "x"}, {"field", "structure"}, {"rule", "asset_set"}};
  const std::vector<Case> cases = {
      {"refused with the error form", {{"status", 422}, {"body", declined}}, "Exchange declined this action: asset_set", false},
      {"nothing listens", nullptr, "Exchange unreachable. Reconnect before using Take.", false},
      {"a wrong echo", {{"mode", "wrong_echo"}},
       "Custom request correlation mismatch. Refresh My requests; nothing will be resent.", true},
  };
  for (const auto& c : cases) {
    // Clears whatever creation the previous row left, which would otherwise block this row's
    // create.
    lane_b_test::write(lane.file(), R"({"request_ids":[],"pending_accepts":{}})");
    // The session takes its address at restart, so this one keeps the dead address while base_ is
    // already set back for the restart at the end of the row.
    lane.base_ = c.plan.is_null() ? "http://127.0.0.1:1/v1" : sim.http_url();
    lane.restart();
    lane.base_ = sim.http_url();
    if (c.plan.is_null()) {
      // The preview came from the exchange; the create meets a gateway where nothing listens.
      take_test::Lane reachable{sim.runtime, sim.http_url(), clock, dir.path() / "lane-b-take" / "real"};
      reachable.key = lane.key.duplicate();
      reachable.account = lane.account;
      const auto preview = reachable.act(action::Preview{draft()});
      ASSERT_TRUE(preview && preview->preview) << c.name;
      // The preview is handed from the reachable session to the unreachable one. The load comes
      // first so that the target session is bound to the account's file before its state is filled
      // in by hand.
      auto& state = lane.session->state();
      ASSERT_TRUE(lane.act(action::Load{}).has_value());
      state.preview = reachable.session->state().preview;
    } else {
      ASSERT_TRUE(ok(action::Preview{draft()}).preview.has_value()) << c.name;
      answer_next("/v1/custom-rfqs", c.plan);
    }
    EXPECT_EQ(error(action::Create{draft()}), c.error) << c.name;
    // After the restart only the file can tell of an open creation, so the notice shows whether
    // the record was kept or removed on disk.
    lane.restart();
    EXPECT_EQ(ok(action::Load{}).notice.has_value(), c.pending) << c.name;
  }
}

TEST_F(TakeFlow, ACreateThatCannotBeSavedIsNotSent) {
  ASSERT_TRUE(ok(action::Preview{draft()}).preview.has_value());
  const fs::path folder = lane.file().parent_path();
  // The folder may not exist yet at this point, and the rename below needs one to move.
  fs::create_directories(folder);
  fs::rename(folder, dir.path() / "moved");
  // A plain file under the folder's name makes it impossible to create or write anything below it.
  lane_b_test::write(folder, "a file where the folder was");
  const auto before = sim.last_mutation();
  EXPECT_EQ(error(action::Create{draft()}), "Could not save Take state");
  // Nothing reached the exchange, because the creation is saved before the request is sent and a
  // failed save stops there.
  EXPECT_EQ(creates_since(before), 0u);
  // The record is taken back in memory too; left in place, it would block the second attempt
  // below.
  EXPECT_FALSE(lane.session->state().saved.creation.has_value());

  fs::remove(folder);
  fs::rename(dir.path() / "moved", folder);
  // Works without a new preview: the failed save did not use up the first one.
  EXPECT_EQ(ok(action::Create{draft()}).notice, "Request sent. Refreshing quotes does not accept them.");
  EXPECT_EQ(creates_since(before), 1u);
}

TEST_F(TakeFlow, AnAcceptNeedsItsExactConfirmationAndIsSentOnce) {
  ASSERT_TRUE(ok(action::Preview{draft()}).preview.has_value());
  const View created = ok(action::Create{draft()});
  ASSERT_EQ(created.request_ids.size(), 1u);
  const std::string rfq_id = created.request_ids.at(0);
  const auto quote = sim.control("/custom/rival/quote", {{"rfq_id", rfq_id}, {"premium_usd", "12.5"}});
  const std::string quote_id = quote.at("quote_id");
  const std::uint64_t version = quote.at("version");
  // Reads the exchange's time, which a quote needs before it can be judged still valid.
  ASSERT_TRUE(ok(action::Refresh{}).server_now.has_value());

  // Preparing ties a one-time token to this exact request, quote and version. The accept below
  // sends nothing but that token.
  const View prepared = ok(action::PrepareAccept{rfq_id, quote_id, version});
  ASSERT_TRUE(prepared.confirmation.has_value());
  EXPECT_EQ(prepared.confirmation->fee_usd, "0");
  EXPECT_EQ(prepared.confirmation->collateral_usd, prepared.confirmation->quote.losses.buyer_max_loss_usd);
  EXPECT_EQ(error(action::PrepareAccept{rfq_id, quote_id, version + 1}), "Quote changed. Select it again.");
  // That prepare dropped the confirmation: its token is gone.
  EXPECT_EQ(error(action::Accept{prepared.confirmation->token}), "Confirmation expired. Select the quote again.");

  // A quote whose updated_at alone changed is not the quote confirmed.
  const View again = ok(action::PrepareAccept{rfq_id, quote_id, version});
  // Takes the session's own copy of the request and moves one timestamp by 1 ms. The altered copy
  // then answers the next read of this request, so the error shows that an accept reads the
  // request again and compares the quote before sending.
  auto status = util::json::to_value(lane.session->state().requests.at(rfq_id));
  status["quotes"][0]["updated_at"] = status["quotes"][0]["updated_at"].get<std::int64_t>() + 1;
  sim.control("/route/next", {{"method", "GET"}, {"path", "/v1/custom-rfqs/" + rfq_id}, {"status", 200}, {"body", status}});
  EXPECT_EQ(error(action::Accept{again.confirmation->token}), "Quote terms changed. Select it again.");
  // The refused accept consumed its token, so trying again needs a new confirmation.
  EXPECT_EQ(error(action::Accept{again.confirmation->token}), "Confirmation expired. Select the quote again.");

  // The accept is saved before it leaves: held by the exchange, the file already names it.
  const View third = ok(action::PrepareAccept{rfq_id, quote_id, version});
  const auto before = sim.last_mutation();
  // The exchange applies the accept but keeps the answer back, which holds the session in the
  // moment between sending and knowing.
  sim.control("/route/next", {{"method", "POST"}, {"path", "/v1/custom-rfqs/" + rfq_id + "/accept"},
                              {"mode", "hold_after_apply"}});
  const auto admitted = lane.admission();
  auto pending = std::make_shared<util::Result<View>>();
  // The accept blocks until the answer is released, so it needs its own thread while this one
  // inspects the file and the exchange.
  std::thread accepting([&] { *pending = sim.runtime.block_on(lane.session->run(action::Accept{third.confirmation->token}, admitted)); });
  // Waiting until the exchange reports a held answer guarantees that the accept has been sent
  // before the file is read.
  ASSERT_TRUE(lane_b_test::eventually([&] { return !sim.get("/route/held").at("held").empty(); }));
  EXPECT_NE(lane_b_test::read(lane.file()).find("\"pending_accepts\":{\"" + rfq_id + "\""), std::string::npos);
  // A restart at this moment still knows the accept: no new confirmation for that request.
  take_test::Lane restarted{sim.runtime, sim.http_url(), clock, dir.path() / "lane-b-take" / "real"};
  restarted.key = lane.key.duplicate();
  restarted.account = lane.account;
  ASSERT_TRUE(restarted.act(action::Load{}).has_value());
  EXPECT_EQ(restarted.act(action::Load{})->pending_accepts, std::vector<std::string>{rfq_id});
  sim.control("/route/release");
  accepting.join();
  ASSERT_TRUE(pending->has_value()) << pending->error();
  EXPECT_EQ((*pending)->notice, "Accept queued for the exchange batch. It is not filled yet.");
  EXPECT_EQ((*pending)->queued_accepts, std::vector<std::string>{rfq_id});
  // A queued accept remains pending as well: the exchange's acknowledgment is not yet a result.
  EXPECT_EQ((*pending)->pending_accepts, std::vector<std::string>{rfq_id});

  std::size_t accepts = 0;
  for (const auto& m : sim.mutations(before)) accepts += m.at("operation") == "custom_rfq_accept";
  EXPECT_EQ(accepts, 1u);

  // A read that shows the request filled (or open again) settles the pending accept.
  ASSERT_TRUE(lane_b_test::eventually([&] {
    const View read = ok(action::Request{rfq_id});
    return read.pending_accepts.empty() && read.queued_accepts.empty();
  }));

  // A seller's collateral is the quote's seller maximum loss.
  Draft sell = draft("BTC stays below 60k");
  sell.side = exchange::custom::Side::sell;
  clock.advance(1s);
  ASSERT_TRUE(ok(action::Preview{sell}).preview.has_value());
  const View sold = ok(action::Create{sell});
  const std::string sell_id = sold.request_ids.back();
  const auto offered = sim.control("/custom/rival/quote", {{"rfq_id", sell_id}, {"premium_usd", "30"}});
  ASSERT_TRUE(ok(action::Refresh{}).server_now.has_value());
  const View sell_confirmation = ok(action::PrepareAccept{sell_id, offered.at("quote_id"), offered.at("version")});
  ASSERT_TRUE(sell_confirmation.confirmation.has_value());
  EXPECT_EQ(sell_confirmation.confirmation->collateral_usd,
            sell_confirmation.confirmation->quote.losses.seller_max_loss_usd);
  // The two losses must differ, otherwise the equality above would hold whichever side the
  // collateral was taken from.
  EXPECT_NE(sell_confirmation.confirmation->collateral_usd,
            sell_confirmation.confirmation->quote.losses.buyer_max_loss_usd);
}

TEST_F(TakeFlow, AnAcceptOutWhenTheAppIsKilledStaysPendingAfterARestart) {
  ASSERT_TRUE(ok(action::Preview{draft()}).preview.has_value());
  const View created = ok(action::Create{draft()});
  ASSERT_EQ(created.request_ids.size(), 1u);
  const std::string rfq_id = created.request_ids.at(0);
  const auto quote = sim.control("/custom/rival/quote", {{"rfq_id", rfq_id}, {"premium_usd", "12.5"}});
  const std::string quote_id = quote.at("quote_id");
  const std::uint64_t version = quote.at("version");
  // Taken before the fork, so the count at the end covers the child's accept and anything the
  // restarted session might send.
  const auto before = sim.last_mutation();
  sim.control("/route/next", {{"method", "POST"}, {"path", "/v1/custom-rfqs/" + rfq_id + "/accept"},
                              {"mode", "hold_after_apply"}});

  // Another process of the application accepts; it is killed while the answer is held.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    util::async::ManualClock own_clock;
    util::async::Runtime runtime{util::async::RuntimeOptions{.workers = 1}};
    take_test::Lane app{runtime, sim.http_url(), own_clock, lane.folder_};
    app.key = lane.key.duplicate();
    app.account = lane.account;
    auto page = app.act(action::Refresh{});
    auto prepared = app.act(action::PrepareAccept{rfq_id, quote_id, version});
    // Does not return in the expected run: the answer is held and the child is killed while it
    // waits.
    if (page && prepared && prepared->confirmation) app.act(action::Accept{prepared->confirmation->token});
    // Ends the child at once, without returning into the test runner or running destructors of
    // objects copied from the parent, such as the temporary folder.
    _exit(0);
  }
  // Stored and asserted only after the kill and the wait, so the child is ended and collected even
  // when the accept never arrived.
  const bool held = lane_b_test::eventually([&] { return !sim.get("/route/held").at("held").empty(); });
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(held);
  // Ended by the signal and not by _exit, so the child really was still waiting for its answer.
  EXPECT_TRUE(WIFSIGNALED(status));
  sim.control("/route/release");

  // The restarted application knows the accept it had saved before sending.
  lane.restart();
  // This session never made the accept itself; it learns of it from the file the child wrote.
  EXPECT_EQ(ok(action::Load{}).pending_accepts, std::vector<std::string>{rfq_id});
  std::size_t accepts = 0;
  for (const auto& m : sim.mutations(before)) accepts += m.at("operation") == "custom_rfq_accept";
  EXPECT_EQ(accepts, 1u);
  // It stays until a read shows the request in another status than "accepted".
  ASSERT_TRUE(lane_b_test::eventually([&] {
    const View read = ok(action::Refresh{});
    if (!read.pending_accepts.empty()) {
      // As long as the accept is pending, the page must also list it as queued, which is how the
      // view shows the status "accepted".
      EXPECT_EQ(read.queued_accepts, std::vector<std::string>{rfq_id});
    }
    return read.pending_accepts.empty();
  }));
  EXPECT_EQ(lane.session->state().requests.at(rfq_id).status, exchange::custom::RequestStatus::filled);
}

}  // namespace
