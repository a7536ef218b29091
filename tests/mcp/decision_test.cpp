// The pricing decision between the reviewed policy and an agent program, with the Make lane's
// stand-ins.
#include "agent/rfq/orchestration/dispatch.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/rfq/orchestration/pricing.hpp"
#include "agent/rfq/policy/compile.hpp"
#include "mcp/support/rfq_server.hpp"

namespace {

using agent::detection::CliKind;
using agent::rfq::orchestration::Code;
using agent::rfq::orchestration::Error;
using agent::rfq::orchestration::RequestApproval;
using lane_b::make::types::HandlingMode;
namespace orchestration = agent::rfq::orchestration;

class Decision : public ::testing::Test {
 protected:
  mcp_test::Io io;
  mcp_test::FakeAgents agents;
  std::shared_ptr<agent::rfq::Pool> pool;
  mcp_test::Priced priced = mcp_test::priced();

  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test goes on with a null pool.
    if (!mcp_test::local_engine()) GTEST_SKIP() << "no verified Python runtime here";
    pool = mcp_test::open_pool(io);
    ASSERT_TRUE(pool);
  }

  // Compiles a policy with these age limits and installs it on the current priced. By default a
  // price may be 2 seconds old and a model one hour. The last field lies 60,000 ms before kNow,
  // within the default 3,600,000 but beyond the 1,000 that the last test passes. Call it after
  // priced is rebuilt, or the policy is lost.
  void review(std::int64_t price_max_age_ms = 2000, std::int64_t model_max_age_ms = 3600000) {
    auto compiled = agent::rfq::policy::parse(mcp_test::policy_text(price_max_age_ms, model_max_age_ms));
    ASSERT_TRUE(compiled) << compiled.error().detail;
    priced.pricing->policy = orchestration::Policy{
        std::make_shared<const agent::rfq::policy::Compiled>(std::move(*compiled)), 12,
        rfq_test::kNow - 60000};
  }

  // Runs the coroutine to its end on the fixture's io and returns its result. The mode has no
  // default, so each test states it; leaving out the program means that no agent can be started.
  std::expected<nlohmann::json, Error> dispatch(std::optional<HandlingMode> mode,
                                                std::optional<RequestApproval> approval = std::nullopt,
                                                std::optional<agent::detection::DetectedCli> program =
                                                    std::nullopt) {
    return io.await(orchestration::dispatch(priced.pricing, pool, mode, std::move(approval),
                                            std::move(program)));
  }
};

TEST_F(Decision, AReviewedPolicyQuoteGoesToTheSinkWithoutThePool) {
  review();
  // A full pool does not stop a policy quote.
  ASSERT_TRUE(pool->set_capacity(1));
  // Another RFQ takes the pool's one place. The held object must live to the end of the test,
  // since its lease is what keeps the pool full.
  auto other = mcp_test::priced(false, "rfq_9");
  auto held = mcp_test::start(io, *pool, other);
  ASSERT_TRUE(held.lease);
  const auto outcome = dispatch(HandlingMode::approveQuotes);
  ASSERT_TRUE(outcome) << orchestration::to_text(outcome.error());
  EXPECT_EQ(*outcome, (nlohmann::json{{"completed", true}}));
  ASSERT_EQ(priced.sink->submitted.size(), 1u);
  EXPECT_EQ(priced.sink->submitted[0].valid_until, rfq_test::kNow + 15000);
  // The one active job is the lease held above, so the policy quote took no place of its own.
  EXPECT_EQ(pool->snapshot().active, 1u);
}

TEST_F(Decision, EachEdgeEndsAsThePricingRulesSay) {
  const auto codex = agents.program(CliKind::codex);
  // Same kind of program with another version text, so the version alone makes it unsupported.
  auto uncertified = agents.program(CliKind::codex, "codex-cli 0.165.0");
  auto signed_out = codex;
  signed_out.signed_in = false;
  // Built from the same offer, revision and configuration as the fixture's scope, so the token is
  // the one difference the approval can fail on.
  const auto other_token = orchestration::Scope::create(priced.pricing->offer, 3, rfq_test::kConfiguration,
                                                        "token-2");
  ASSERT_TRUE(other_token);
  // Taken from the first priced, while the loop builds a new one for each case. The approval
  // therefore has to match by the scope's content, not by object identity.
  const auto matching = RequestApproval::approve(priced.pricing->scope);

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<HandlingMode> mode;
    std::optional<RequestApproval> approval;
    std::optional<agent::detection::DetectedCli> program;
    Error outcome;
  };
  // The arrange steps capture by reference and act on priced as it stands when they run, after the
  // loop has rebuilt it. In the stale case the limit is 100 ms while the fixture's price is 500 ms
  // old.
  const std::vector<Case> cases = {
      {"no sink, even with a policy and no mode",
       [&] { review(); priced.pricing->quote_sink = nullptr; }, std::nullopt, std::nullopt, codex,
       Error(Code::quote_transport_unavailable)},
      {"no handling mode", [] {}, std::nullopt, std::nullopt, codex, Error(Code::choice_required)},
      {"approval of another request token", [] {}, HandlingMode::approveRequests,
       RequestApproval::approve(*other_token), codex, Error(Code::awaiting_request_approval)},
      {"a matching approval goes on (no program)", [] {}, HandlingMode::approveRequests, matching,
       std::nullopt, Error(Code::unsupported_cli)},
      {"a stale price is the policy's refusal", [&] { review(100); }, HandlingMode::automatic,
       std::nullopt, codex, Error::policy_refusal(agent::rfq::policy::evaluate::Refusal::stale_price)},
      {"coverage without a program", [] {}, HandlingMode::automatic, std::nullopt, std::nullopt,
       Error(Code::unsupported_cli)},
      {"coverage with an uncertified program", [] {}, HandlingMode::automatic, std::nullopt, uncertified,
       Error(Code::unsupported_cli)},
      {"coverage with a signed-out program", [] {}, HandlingMode::automatic, std::nullopt, signed_out,
       Error(Code::unsupported_cli)},
      {"a closed window before the pool", [&] { priced.market->answer->now = rfq_test::kNow + 300000; },
       HandlingMode::automatic, std::nullopt, codex, Error(Code::expired)},
      {"a changed offer", [&] { priced.pricing->offer.contract.structure.size = "1"; },
       HandlingMode::automatic, std::nullopt, codex, Error(Code::invalid_scope)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    priced = mcp_test::priced();
    c.arrange();
    // Counted after arrange and before dispatch, so that the difference belongs to dispatch alone.
    const auto reads_before = priced.market->reads;
    const auto outcome = dispatch(c.mode, c.approval, c.program);
    ASSERT_FALSE(outcome) << outcome->dump();
    EXPECT_EQ(outcome.error(), c.outcome) << orchestration::to_text(outcome.error());
    EXPECT_TRUE(priced.sink->submitted.empty());
    // These two outcomes are settled before the market is read; the other cases may read it first.
    if (c.outcome == Error(Code::choice_required) || c.outcome == Error(Code::quote_transport_unavailable)) {
      EXPECT_EQ(priced.market->reads, reads_before);
    }
  }
  // Nothing of these reached the pool.
  EXPECT_EQ(pool->snapshot().active, 0u);
  EXPECT_TRUE(agents.turns().empty());
}

TEST_F(Decision, AFullPoolEndsTheAiPathWithCapacity) {
  ASSERT_TRUE(pool->set_capacity(1));
  auto other = mcp_test::priced(false, "rfq_9");
  auto held = mcp_test::start(io, *pool, other);
  ASSERT_TRUE(held.lease);
  const auto outcome = dispatch(HandlingMode::automatic, std::nullopt, agents.program(CliKind::claude));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), Error(Code::capacity));
  // And a modelExpired refusal takes the same road.
  review(2000, 1000);
  // The pool is still full, so the capacity error shows that the expired model led on to the agent
  // path. A stale price, by contrast, ends at once as a policy refusal.
  const auto expired_model = dispatch(HandlingMode::automatic, std::nullopt, agents.program(CliKind::claude));
  ASSERT_FALSE(expired_model);
  EXPECT_EQ(expired_model.error(), Error(Code::capacity));
}

}  // namespace
