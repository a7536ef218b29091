// One agent describe compile: its prompt, the stage rules (draft id and revision, one stage at a
// time, one candidate, a revocation during the validation) and the statuses the run's outcome and a
// cancel leave behind.

#include "lane_b/compile/context.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "lane_b/compile/validator.hpp"
#include "lane_b/take/take_fixture.hpp"
#include "util/async/watch.hpp"
#include "util/support/coroutines.hpp"

namespace {

using agent::runner::Outcome;
using exchange::custom::IntentCandidate;
using lane_b::compile::Context;
using lane_b::compile::Stage;
using lane_b::compile::Status;

// Answers each staged draft with a candidate (or the refusal the test set), once the gate is
// open; counts the drafts it was asked about.
class GatedValidator final : public lane_b::compile::Validator {
 public:
  // The gate starts open, so a test that is not about timing passes straight through. Sending
  // false before a stage begins holds its validation until true is sent.
  util::async::Watch<bool> gate{true};
  std::optional<std::string> refusal;
  int asked = 0;

  boost::asio::awaitable<util::Result<exchange::ExchangeSnapshot>> snapshot() override {
    co_return exchange::ExchangeSnapshot{};
  }
  boost::asio::awaitable<util::Result<IntentCandidate>> validate(
      exchange::custom::Structure structure, exchange::custom::Side side, std::uint64_t window,
      std::optional<std::string> limit) override {
    // Counted before the wait, so a draft held at the gate already shows in the count. The tests
    // use this to tell a stage that reached the validator from one refused before it.
    ++asked;
    auto open = gate.subscribe();
    while (!*open.borrow()) co_await open.changed();
    // Read after the gate opens, so the refusal that applies is the one set at that moment, not
    // the one set when the call began.
    if (refusal) co_return util::fail(*refusal);
    IntentCandidate candidate;
    candidate.contract.structure = std::move(structure);
    candidate.side = side;
    candidate.quote_window_s = window;
    candidate.limit_premium_usd = std::move(limit);
    candidate.echo = "staged";
    co_return candidate;
  }
};

constexpr std::int64_t kExpiry = 1'800'000'000'000;

class CompileContext : public ::testing::Test {
 protected:
  // The defaults match the fixture's compile in draft id and revision, so a test that changes one
  // of them knows what caused the refusal. Side, window and limit (sell, 90, 12.5) differ from the
  // saved draft's (buy, 60, none), so a candidate holding them must have taken them from the
  // stage.
  Stage stage(std::uint64_t revision = 4) const {
    return Stage{"0123456789abcdef0123456789abcdef", revision, take_test::btc_digital(kExpiry),
                 exchange::custom::Side::sell, 90, std::string("12.5")};
  }
  // Drives the coroutine on the test's own io_context for at most five seconds, so the gate has to
  // be open unless the stage is refused before validation.
  util::Result<IntentCandidate> staged(Stage given) {
    return util_test::run_within(io, compile->stage(std::move(given)), std::chrono::seconds(5));
  }
  // A stage that passes gives a marker text, because reading error() of a successful result is not
  // allowed; a wrong pass then shows up as a plain string mismatch.
  std::string refusal(Stage given) {
    auto answered = staged(std::move(given));
    return answered ? std::string("(staged)") : answered.error();
  }

  boost::asio::io_context io;
  // Declared ahead of the compile, whose initialiser takes it: members are initialised in order of
  // declaration.
  std::shared_ptr<GatedValidator> validator = std::make_shared<GatedValidator>();
  std::shared_ptr<Context> compile = std::make_shared<Context>(
      7, "0123456789abcdef0123456789abcdef", 4, "BTC stays above 60k this week",
      take_test::draft(kExpiry, "the saved description"), 1'790'000'000'000, validator);
};

TEST_F(CompileContext, ThePromptCarriesTheDraftAndTheViewButNotTheDescription) {
  const std::string structure = util::json::to_value(take_test::btc_digital(kExpiry)).dump();
  // The whole dump is compared, so an added field fails the test as much as a missing one. The
  // keys stand in sorted order, as the JSON library keeps them by default, and the description
  // given to the fixture's draft must not appear.
  EXPECT_EQ(compile->prompt().dump(),
            R"({"authority":"Stage a draft only. Never request quotes, accept or submit a sheet.",)"
            R"("current_draft":{"limit_premium_usd":null,"quote_window_s":60,"side":"buy","structure":)" +
                structure +
                R"(},"draft_id":"0123456789abcdef0123456789abcdef","now":1790000000000,"revision":4,)"
                R"("view":"BTC stays above 60k this week"})");
}

TEST_F(CompileContext, OneDraftIsStagedForTheCompilesDraftAndRevision) {
  EXPECT_EQ(compile->snapshot().status, Status::queued);
  ASSERT_TRUE(compile->started());
  EXPECT_EQ(compile->snapshot().status, Status::running);

  Stage other_draft = stage();
  other_draft.draft_id = "fedcba9876543210fedcba9876543210";
  EXPECT_EQ(refusal(other_draft), "Take draft id or revision changed");
  EXPECT_EQ(refusal(stage(3)), "Take draft id or revision changed");  // the previous revision
  // Neither mismatch reached the validator: id and revision are checked first.
  EXPECT_EQ(validator->asked, 0);

  // A refused draft leaves nothing; the agent may stage again.
  validator->refusal = "Strike for BTCUSDT must be positive";
  EXPECT_EQ(refusal(stage()), "Strike for BTCUSDT must be positive");
  EXPECT_FALSE(compile->staged());
  validator->refusal.reset();

  auto candidate = staged(stage());
  ASSERT_TRUE(candidate) << candidate.error();
  EXPECT_EQ(candidate->side, exchange::custom::Side::sell);
  EXPECT_EQ(candidate->limit_premium_usd, "12.5");
  EXPECT_EQ(compile->staged(), *candidate);
  EXPECT_EQ(refusal(stage()), "A draft was already staged");
  // Two of the five drafts were validated, the one refused for its strike and the one staged. The
  // two mismatches and the repeat were turned away earlier.
  EXPECT_EQ(validator->asked, 2);
}

TEST_F(CompileContext, OfTwoStagesAtOnceTheSecondWaitsAndFindsTheFirstsCandidate) {
  validator->gate.send(false);
  // The outer optional tells whether the coroutine has ended, the inner result what it answered;
  // an empty one means the stage is still waiting.
  std::optional<util::Result<IntentCandidate>> first, second;
  util_test::Started a(io, util_test::store(compile->stage(stage()), &first));
  util_test::Started b(io, util_test::store(compile->stage(stage()), &second));
  util_test::settle(io);
  EXPECT_EQ(validator->asked, 1);  // the second waits for the permit
  EXPECT_FALSE(first || second);
  validator->gate.send(true);
  util_test::settle(io);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error(), "A draft was already staged");
  // Still one: once it holds the permit, the second stage looks for a candidate before it asks the
  // validator.
  EXPECT_EQ(validator->asked, 1);
}

TEST_F(CompileContext, ACancelDuringTheValidationEndsTheStageWithNothingKept) {
  validator->gate.send(false);
  std::optional<util::Result<IntentCandidate>> answer;
  util_test::Started staging(io, util_test::store(compile->stage(stage()), &answer));
  util_test::settle(io);
  // The gate is still closed here, so the answer that follows can come from the cancel alone and
  // not from a finished validation.
  compile->cancel();
  util_test::settle(io);
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), "Agent run has ended");
  // Opening the gate afterwards gives a leftover validation its chance to finish; no candidate may
  // appear from it.
  validator->gate.send(true);
  util_test::settle(io);
  EXPECT_FALSE(compile->staged());
  EXPECT_EQ(compile->snapshot().status, Status::cancelled);
  // A stage cut off midway and one begun after the end get different messages, so the two paths
  // can be told apart.
  EXPECT_EQ(refusal(stage()), "Take draft scope ended");
}

TEST_F(CompileContext, TheRunsOutcomeSetsTheFinalStatusOnce) {
  struct Case {
    std::string name;
    bool stage;
    Outcome outcome;
    Status status;
  };
  // Ready needs both a successful outcome and a staged candidate. With a candidate staged, a
  // timeout, a usage limit or a failed run still ends as failed.
  const Case cases[] = {
      {"success with a candidate", true, Outcome::Success, Status::ready},
      {"success without one", false, Outcome::Success, Status::failed},
      {"a timeout after staging", true, Outcome::Timeout, Status::failed},
      {"a usage limit", true, Outcome::UsageLimit, Status::failed},
      {"an authentication failure", false, Outcome::Authentication, Status::failed},
      {"a failed run", true, Outcome::Failed, Status::failed},
      {"a cancelled run", true, Outcome::Cancelled, Status::cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A final status cannot be undone, so every case gets a compile of its own; the validator is
    // shared.
    compile = std::make_shared<Context>(7, "0123456789abcdef0123456789abcdef", 4, "view",
                                        take_test::draft(kExpiry), 1, validator);
    ASSERT_TRUE(compile->started());
    if (c.stage) {
      ASSERT_TRUE(staged(stage()));
    }
    std::optional<lane_b::compile::Snapshot> waited;
    // Started before finish(), to show that result() stays pending while the run is going and is
    // woken by the outcome.
    util_test::Started waiting(io, util_test::store(compile->result(), &waited));
    util_test::settle(io);
    EXPECT_FALSE(waited);
    compile->finish(c.outcome);
    util_test::settle(io);
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->status, c.status);
    // The snapshot's candidate follows the status, not the staging: after a timeout the staged
    // draft is no longer handed out.
    EXPECT_EQ(waited->candidate.has_value(), c.status == Status::ready);
    EXPECT_FALSE(compile->scope().is_active());
    // Final: another outcome changes nothing, and the run can no longer start.
    compile->finish(Outcome::Success);
    EXPECT_EQ(compile->snapshot().status, c.status);
    EXPECT_EQ(compile->started().error(), "Take draft scope ended");
  }
}

TEST_F(CompileContext, ACancelOverridesReadyAndAFinishAfterACancelChangesNothing) {
  ASSERT_TRUE(compile->started());
  ASSERT_TRUE(staged(stage()));
  compile->finish(Outcome::Success);
  ASSERT_EQ(compile->snapshot().status, Status::ready);
  // A cancel still counts after ready and takes the candidate away, whereas a second finish()
  // leaves a final status as it is.
  compile->cancel();
  EXPECT_EQ(compile->snapshot().status, Status::cancelled);
  EXPECT_FALSE(compile->snapshot().candidate);

  compile = std::make_shared<Context>(8, "0123456789abcdef0123456789abcdef", 4, "view",
                                      take_test::draft(kExpiry), 1, validator);
  // This compile was never started, so the cancel acts on a queued one; the later success must not
  // revive it.
  compile->cancel();
  compile->finish(Outcome::Success);
  EXPECT_EQ(compile->snapshot().status, Status::cancelled);
  EXPECT_EQ(compile->started().error(), "Take draft scope ended");
}

}  // namespace
