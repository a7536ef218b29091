// The compile validator of an agent describe, over a signed-in core, the Take session and the
// simulated exchange: what it proves before answering, what a staged draft must pass, and the
// candidate it answers with.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "lane_b/take/compile_validator.hpp"
#include "lane_b/take/core_fixture.hpp"

namespace {

namespace action = lane_b::take::action;
using exchange::custom::IntentCandidate;
using exchange::custom::Side;
using exchange::custom::Structure;
using lane_b::take::CompileValidator;

// Checks when a validator turns a structure into a candidate and when it refuses. Each test builds
// a validator with bound, which fixes the draft and generation of that moment, then changes the
// session, the core or the exchange's next answer and compares the exact error text. Counting the
// preview requests in the simulator's log shows whether a refusal came before or after the
// exchange was asked.
class TakeCompileValidator : public ::testing::Test, protected take_test::CoreTake {
 protected:
  // A validator for the draft id and revision the session holds once bound.
  std::shared_ptr<CompileValidator> bound() {
    // Load has to come first: it binds the session, and the identity dereferenced below is set
    // only then.
    EXPECT_EQ(answer(action::Load{}), "");
    const auto& state = session->state();
    return std::make_shared<CompileValidator>(shared, session->gateway(), session->cell(), *state.identity,
                                              state.generation, state.draft_id, state.draft_revision);
  }
  util::Result<IntentCandidate> validate(CompileValidator& validator, const Structure& structure) {
    return h.run(validator.validate(structure, Side::sell, 60, std::nullopt));
  }
  std::string refusal(CompileValidator& validator, const Structure& structure) {
    auto answered = validate(validator, structure);
    // The placeholder matches no expected error, so an unexpected success fails the comparison and
    // shows up in its output.
    return answered ? std::string("(validated)") : answered.error();
  }
  std::string snapshot_refusal(CompileValidator& validator) {
    auto answered = h.run(validator.snapshot());
    // Here an empty string means that the snapshot was accepted.
    return answered ? std::string() : answered.error();
  }
  std::size_t previews_since(std::int64_t since) {
    std::size_t count = 0;
    for (const auto& r : sim.requests(since)) count += r.at("path") == "/v1/custom-rfqs/preview";
    return count;
  }
};

TEST_F(TakeCompileValidator, AnswersWithTheExchangesContractAndASummary) {
  ASSERT_TRUE(signed_in);
  auto validator = bound();
  EXPECT_EQ(snapshot_refusal(*validator), "");
  const Structure structure = take_test::btc_digital(expiry);
  auto candidate = validate(*validator, structure);
  ASSERT_TRUE(candidate.has_value()) << candidate.error();
  EXPECT_EQ(candidate->contract.structure, structure);
  EXPECT_EQ(candidate->side, Side::sell);
  EXPECT_EQ(candidate->quote_window_s, 60u);
  EXPECT_EQ(candidate->echo, "Sell size 2 on BTCUSDT; 1 bounded block(s), expiry " + std::to_string(expiry) +
                                 " UTC milliseconds; quote window 60 s; gross payout bound USD 0 to " +
                                 candidate->contract.computed.max_payout_usd +
                                 ". Review the exact terms before requesting quotes.");
}

TEST_F(TakeCompileValidator, RefusesWhatIsNotCurrentOrNotOnTheGrid) {
  ASSERT_TRUE(signed_in);
  const Structure structure = take_test::btc_digital(expiry);
  auto validator = bound();
  const auto before = sim.last_request();
  // 60000.25 / 0.5 = 120000.5, which is not a whole number of ticks.
  EXPECT_EQ(refusal(*validator, take_test::btc_digital(expiry, "60000.25")),
            "Strike for BTCUSDT must be positive and a whole multiple of catalog tick_size 0.5. Correct the "
            "strike; it was not rounded.");

  // A changed saved draft: nothing is sent.
  ASSERT_EQ(answer(action::Save{take_test::draft(expiry, "a new view")}), "");
  // Saving other text moves the session's draft on, while the validator still holds the earlier
  // one.
  EXPECT_EQ(snapshot_refusal(*validator), "Take draft changed");
  EXPECT_EQ(refusal(*validator, structure), "Take draft changed");
  // The count starts before the off-grid strike, so this shows that neither refusal sent a
  // preview.
  EXPECT_EQ(previews_since(before), 0u);

  // Taking invalidated (a sign-out, a lost credential).
  validator = bound();
  // The new validator matches the saved draft again, so the changed lifecycle alone causes this
  // refusal.
  core->invalidate_take();
  EXPECT_EQ(refusal(*validator, structure), "Take account or lifecycle changed");

  // The session or the core gone.
  validator = bound();
  // The validator must be built before this, as bound reads the session. The refusal shows that it
  // does not keep the session alive.
  session.reset();
  EXPECT_EQ(refusal(*validator, structure), "Take session ended");
  shared.reset();
  // Both are gone by now, and the closing core is the one reported.
  EXPECT_EQ(snapshot_refusal(*validator), "App is closing");
}

TEST_F(TakeCompileValidator, APreviewThatFailsOrDiffersValidatesNothing) {
  ASSERT_TRUE(signed_in);
  const Structure structure = take_test::btc_digital(expiry);
  auto validator = bound();
  // Another size in the exchange's answer.
  auto first = validate(*validator, structure);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto edited = nlohmann::json{{"contract", util::json::to_value(first->contract)}};
  // "2.0" equals "2" as a number but differs as text, and that is enough for a refusal.
  edited["contract"]["structure"]["size"] = "2.0";
  // The simulator answers the next preview with this body, so the mismatch comes from the
  // exchange's side.
  sim.control("/route/next", {{"method", "POST"}, {"path", "/v1/custom-rfqs/preview"}, {"status", 200}, {"body", edited}});
  EXPECT_EQ(refusal(*validator, structure), "Exchange returned different draft terms");

  // The page's previews used up the shared bucket: a throttle is one more failure here.
  clock.advance(std::chrono::seconds(2));
  // The session's gateway runs on the manual clock, so no time passes between these five previews
  // and the validation, and the bucket cannot refill.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(answer(action::Preview{take_test::draft(expiry)}), "");
  EXPECT_EQ(refusal(*validator, structure), "Exchange could not validate the Take draft");
}

TEST_F(TakeCompileValidator, ADraftChangedWhileThePreviewIsOutGivesNoCandidate) {
  ASSERT_TRUE(signed_in);
  const Structure structure = take_test::btc_digital(expiry);
  auto validator = bound();
  const auto before = sim.last_request();
  sim.control("/route/next", {{"method", "POST"}, {"path", "/v1/custom-rfqs/preview"}, {"delay_ms", 1000}});
  std::string answered;
  // Validation blocks until the preview is answered, so it needs its own thread while this one
  // saves a new draft.
  std::thread validating([&] { answered = refusal(*validator, structure); });
  // Waiting until the simulator has logged the preview puts the save inside the 1000 ms delay. An
  // earlier save would be refused with the same text before anything was sent, and the check after
  // the answer would go untested.
  ASSERT_TRUE(lane_b_test::eventually([&] { return previews_since(before) == 1; }));
  ASSERT_EQ(answer(action::Save{take_test::draft(expiry, "changed meanwhile")}), "");
  // The other thread writes answered, so it can be read only after the join.
  validating.join();
  EXPECT_EQ(answered, "Take draft changed");
}

}  // namespace
