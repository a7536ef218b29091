#include <gtest/gtest.h>

#include <fstream>

#include "fixture.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "util/async/runtime.hpp"
#include "util/json/json.hpp"
#include "util/support/temp_dir.hpp"

namespace lane_b::make {
namespace {

using types::ErrorCode;

constexpr std::int64_t kNow = 1'767'199'980'000;

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class MakeLocalFrame : public ::testing::Test {
 protected:
  util_test::TempDir dir;
  util::async::Runtime runtime;
  Session session = Session::create(dir.path() / "lane-b-make");
  Facts facts = [] {
    Facts f = runtime::empty_facts("acct", types::Flavor::real);
    f.server_now = kNow;
    return f;
  }();

  std::expected<types::MakeSnapshot, types::MakeError> run(types::Input input,
                                                           std::string account = "acct") {
    return runtime.block_on(
        session.execute(runtime, types::Request{std::move(account), std::move(input)}, facts,
                        nullptr));
  }
  std::filesystem::path store_path() {
    return store::path(dir.path() / "lane-b-make", types::Flavor::real, "acct");
  }
  exchange::custom::Offer routed(const std::string& rfq_id) {
    auto offer = fixture::offer(kNow + 3'600'000);
    offer.rfq_id = rfq_id;
    offer.contract.computed.breakpoints =
        util::json::decode_text<std::vector<exchange::custom::Breakpoints>>(
            R"([{"asset":"BTCUSDT","prices":["0","100000"]}])")
            .value();
    return offer;
  }
};

TEST_F(MakeLocalFrame, AccountAndInputBounds) {
  facts.account_id = std::string(128, 'a');
  EXPECT_TRUE(run(types::Snapshot{}, std::string(128, 'a')));
  facts.account_id = std::string(129, 'a');
  EXPECT_EQ(run(types::Snapshot{}, std::string(129, 'a')).error().code, ErrorCode::invalidInput);
  EXPECT_EQ(run(types::Snapshot{}, "other").error(),
            types::MakeError(ErrorCode::accountChanged, types::sentence::kAccountChanged));

  facts.account_id = "acct";
  types::ValidatePolicy policy;
  const std::size_t bare = types::to_text(types::Input{policy}).size();
  policy.json = std::string(65'536 - bare, 'x');
  ASSERT_EQ(types::to_text(types::Input{policy}).size(), 65'536u);
  EXPECT_NE(run(policy).error().code, ErrorCode::invalidInput);
  policy.json.push_back('x');
  EXPECT_EQ(run(policy).error().code, ErrorCode::invalidInput);
}

TEST_F(MakeLocalFrame, SnapshotAdmitsAndSavesUnderANewRevision) {
  const auto first = run(types::Snapshot{});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->revision, 0u);
  EXPECT_FALSE(std::filesystem::exists(store_path()));  // nothing changed, nothing written

  facts.offers = {routed("r1")};
  const auto admitted = run(types::Snapshot{});
  ASSERT_TRUE(admitted) << admitted.error().message;
  EXPECT_GT(admitted->revision, first->revision);
  ASSERT_EQ(admitted->inbox.size(), 1u);
  // A new session over the same folder reads the same store, as a restart: open items restored.
  const Session again = Session::create(dir.path() / "lane-b-make");
  const auto reread = runtime.block_on(
      again.execute(runtime, types::Request{"acct", types::Snapshot{}}, facts, nullptr));
  ASSERT_TRUE(reread);
  ASSERT_EQ(reread->inbox.size(), 1u);
  EXPECT_EQ(reread->inbox[0].status, types::InboxStatus::restored);
  EXPECT_EQ(reread->inbox[0].request_token, admitted->inbox[0].request_token);
  EXPECT_EQ(reread->inbox[0].offer, admitted->inbox[0].offer);
}

TEST_F(MakeLocalFrame, StaleRevisionsAndRefusalsWriteNothing) {
  facts.offers = {routed("r1")};
  const auto shown = run(types::Snapshot{});
  ASSERT_TRUE(shown);
  const std::string before = read_bytes(store_path());
  const store::Saved cached = session.shared().bound->saved;
  for (const std::uint64_t revision : {shown->revision - 1, shown->revision + 1}) {
    EXPECT_EQ(run(types::Reset{revision}).error(),
              types::MakeError(ErrorCode::staleRevision, types::sentence::kStaleAction));
  }
  EXPECT_EQ(run(types::Withdraw{shown->revision, "r1"}).error().code, ErrorCode::unavailable);
  EXPECT_EQ(read_bytes(store_path()), before);
  EXPECT_EQ(session.shared().bound->saved, cached);
}

TEST_F(MakeLocalFrame, ResetRefusedWhileAnOperationIsUncertain) {
  for (const auto phase : {types::OperationPhase::unknown, types::OperationPhase::inFlight,
                           types::OperationPhase::failed, types::OperationPhase::unsent}) {
    store::Saved saved;
    saved.configuration_revision = 0;
    store::Operation operation;
    operation.view.phase = phase;
    saved.operations.push_back(operation);
    session.shared().bound = Bound{saved, "acct", false, types::Flavor::real};
    const auto reset = run(types::Reset{0});
    const bool uncertain =
        phase == types::OperationPhase::unknown || phase == types::OperationPhase::inFlight;
    if (uncertain) {
      ASSERT_FALSE(reset);
      EXPECT_EQ(reset.error().message, types::sentence::kUncertainBeforeReset);
      continue;
    }
    ASSERT_TRUE(reset) << reset.error().message;
    EXPECT_TRUE(reset->operations.empty());
    EXPECT_EQ(reset->notice,
              "Local Make settings reset. Nothing was withdrawn or changed on the exchange.");
  }
}

TEST_F(MakeLocalFrame, ACorruptStoreShowsTheDefaultUntilReset) {
  std::filesystem::create_directories(store_path().parent_path());
  std::ofstream(store_path()) << "{not json";
  const auto shown = run(types::Snapshot{});
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->corrupt_store);
  EXPECT_EQ(shown->notice, types::sentence::kCorruptStore);
  EXPECT_EQ(read_bytes(store_path()), "{not json");
  EXPECT_EQ(run(types::SetGlobalMode{0, types::HandlingMode::automatic}).error().code,
            ErrorCode::corruptStore);

  const std::uint64_t epoch = session.epoch();
  const auto reset = run(types::Reset{0});
  ASSERT_TRUE(reset) << reset.error().message;
  EXPECT_FALSE(reset->corrupt_store);
  EXPECT_GT(reset->revision, 0u);
  EXPECT_EQ(session.epoch(), epoch);  // the configuration revision stayed 0: no latch
  EXPECT_TRUE(store::load(store_path()));
}

}  // namespace
}  // namespace lane_b::make
