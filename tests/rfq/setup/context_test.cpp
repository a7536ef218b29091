/*
 * Checks how one setup run stages a proposal, either a policy or subscription filters, and how its
 * outcome decides what the waiters get. A context is made for one of the two kinds, with a
 * revision, the listed assets, the user's limits and the capability, and the staging calls hold a
 * proposal against these. An accepted proposal is kept until finish or cancel records an outcome,
 * which ends the scope and wakes the callers of result(). Only a success without a cancel hands
 * the proposal out, so a test that wants to read it calls finish first.
 */
#include "agent/rfq/setup/context.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/rfq/policy/compile.hpp"
#include "agent/rfq/policy/program.hpp"
#include "util/json/json.hpp"
#include "util/support/coroutines.hpp"

namespace agent::rfq::setup {
namespace {

using exchange::custom::AssetContext;
using exchange::custom::BlockKind;
using lane_b::make::types::SubscriptionDraft;
using runner::Outcome;

const AssetContext kBtc{"BTCUSDT", "binance-usdm-perp", "usdm_perp_1m_candle_close_ending_at_T"};
const AssetContext kEth{"ETHUSDT", "binance-spot", "spot_1m_candle_close_ending_at_T"};

constexpr const char* kUnauthorized = "Setup capability does not authorize this proposal";
constexpr const char* kOutOfBounds =
    "Subscription filters exceed current allowed catalog or capability bounds";
constexpr const char* kIncomplete = "Setup did not complete. Nothing was applied.";

// BTCUSDT and ETHUSDT are Make assets; the user allows BTCUSDT and SOLUSDT.
std::shared_ptr<Context> context(bool policy, std::string max_payout = "1000") {
  // The two lists overlap in one asset only, which gives a case for each side: BTCUSDT is listed
  // and allowed, ETHUSDT listed but not allowed, SOLUSDT allowed but not listed.
  lane_b::make::types::MakeLimits limits;
  limits.allowed_assets = {"BTCUSDT", "SOLUSDT"};
  exchange::custom::Capabilities capability;
  capability.allowed_block_kinds = {BlockKind::digital, BlockKind::call_spread};
  // One hour to seven days, in milliseconds.
  capability.min_horizon_ms = 3600000;
  capability.max_horizon_ms = 604800000;
  capability.max_payout_usd = std::move(max_payout);
  // The revision is 4, so a test can go one lower and still have a plausible number.
  return Context::create(4, policy, "Quote BTC call spreads", {{kBtc, "0.1"}, {kEth, "0.01"}},
                         limits, capability);
}

// A policy for one asset, written with spaces after its separators (not its compact form).
std::string policy_text(const AssetContext& asset = kBtc, std::string sigma = "0.5") {
  // The coverage reaches 30 days and a payout of 100,000, beyond the capability's seven days and
  // 1,000, and the policy is still staged: those two bounds are applied to filters, not to
  // policies. A sigma of "0" gives a text that can be read but does not compile.
  return R"({"version": "policy/v1", "model": "lognormal-marginals/v1", "assets": [{"context": )" +
         util::json::to_text(asset) + R"(, "vol": [{"horizonMs": 900000, "sigma": ")" + sigma +
         R"("}, {"horizonMs": 2592000000, "sigma": ")" + sigma + R"("}]}], "correlations": [], "rules": [{"blockKind": "call_spread", "netEdge": "0.02"}],)"
         R"( "coverage": {"minHorizonMs": 900000, "maxHorizonMs": 2592000000, "maxSize": "10",)"
         R"( "maxPayoutUsd": "100000"}, "priceMaxAgeMs": 2000, "modelMaxAgeMs": 3600000,)"
         R"( "quoteValidityMs": 15000, "maxMoveBps": null})";
}

// Takes id and revision from the context itself, so a refusal in a test that uses this helper is
// not due to a stale or foreign id.
Policy policy_args(const Context& c, std::string json) { return {c.setup_id(), c.revision(), std::move(json)}; }

// A draft inside all the bounds of context(): one hour to one day, and 500 of the 1,000 USD
// allowed. The cases change one thing at a time from here.
lane_b::make::types::SubscriptionFilters filters() {
  lane_b::make::types::SubscriptionFilters out;
  out.assets = {"BTCUSDT"};
  out.block_kinds = {BlockKind::call_spread};
  out.min_expiry_ms = 3600000;
  out.max_expiry_ms = 86400000;
  out.max_payout_usd = limits::Usd::parse("500").value();
  out.rfqs_per_second = 1;
  return out;
}

using util_test::run;

// Ids come from a counter shared by the whole process, so fixed numbers can be expected only in a
// fresh one. The other tests ask the context for its id instead.
TEST(SetupContextDeathTest, TheFirstContextOfAProcessHasId1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, counter untouched
  EXPECT_EXIT(
      {
        const auto first = context(true);
        const auto second = context(false);
        std::exit(first->setup_id() == 1 && second->setup_id() == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SetupContext, StagesACompiledPolicyInItsCompactForm) {
  const auto c = context(true);
  const auto answer = c->stage_policy(policy_args(*c, policy_text()));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"applied":false,"staged":true,"submitted":false})");
  // result() waits for an outcome, so without this call the next line would have nothing to
  // return.
  c->finish(Outcome::Success);
  const auto staged = run(c->result());
  ASSERT_TRUE(staged) << staged.error();
  const auto expected = policy::to_compact(policy::read_text(policy_text()).value());
  EXPECT_EQ(std::get<PolicyText>(*staged).json, expected);
  // Guards the test itself: if the sample were already compact, the check above could not tell a
  // rewritten text from one passed through unchanged.
  EXPECT_NE(expected, policy_text());
}

TEST(SetupContext, PolicyRefusals) {
  // Taken from the compiler rather than written out, so the case below checks that its rule and
  // detail are passed on and does not depend on their wording.
  const auto compile_error = policy::parse(policy_text(kBtc, "0")).error();
  struct Case {
    const char* name;
    bool policy_setup;
    std::function<Policy(const Context&)> args;
    std::string refusal;  // empty: staged
  };
  // Each case starts from a policy that would be staged and breaks one thing. The unknown field
  // goes in by dropping the opening brace of the sample and putting a new start with an extra key
  // before the rest.
  const Case cases[] = {
      {"on a subscription setup", false,
       [](const Context& c) { return policy_args(c, policy_text()); }, kUnauthorized},
      {"a revision one lower", true,
       [](const Context& c) { return Policy{c.setup_id(), c.revision() - 1, policy_text()}; },
       kUnauthorized},
      {"another setup id", true,
       [](const Context& c) { return Policy{c.setup_id() + 1, c.revision(), policy_text()}; },
       kUnauthorized},
      {"exactly 32,768 bytes goes on to the reader", true,
       [](const Context& c) {
         // Spaces after the document are valid JSON, so the padding changes the size and nothing
         // else: 32,768 bytes pass and the next case, one byte longer, does not.
         auto text = policy_text();
         text.resize(32768, ' ');
         return policy_args(c, text);
       },
       ""},
      {"32,769 bytes", true,
       [](const Context& c) {
         auto text = policy_text();
         text.resize(32769, ' ');
         return policy_args(c, text);
       },
       "policy_size: Policy JSON exceeds 32768 bytes"},
      {"an unknown field", true,
       [](const Context& c) { return policy_args(c, "{\"code\":\"x\"," + policy_text().substr(1)); },
       "policy_schema: Expected the closed policy/v1 document; unknown fields, code and "
       "non-string decimals are not allowed"},
      {"a policy that does not compile", true,
       [](const Context& c) { return policy_args(c, policy_text(kBtc, "0")); },
       compile_error.rule + ": " + compile_error.detail},
      {"an allowed asset on another source", true,
       [](const Context& c) {
         // Only the source differs from the listed context. The name BTCUSDT alone is therefore
         // not enough; the asset has to match with its source.
         AssetContext other = kBtc;
         other.source = "binance-spot";
         return policy_args(c, policy_text(other));
       },
       "Policy assets must be listed and allowed in Make settings"},
      {"a Make asset the user did not allow", true,
       [](const Context& c) { return policy_args(c, policy_text(kEth)); },
       "Policy assets must be listed and allowed in Make settings"},
  };
  for (const auto& c : cases) {
    const auto setup = context(c.policy_setup);
    // A fresh context for each case, because one run takes a single proposal and a staged one
    // would make the next case fail.
    const auto answer = setup->stage_policy(c.args(*setup));
    if (c.refusal.empty()) {
      EXPECT_TRUE(answer) << c.name << ": " << answer.error();
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), c.refusal) << c.name;
      // A refusal changes nothing: the run may still stage its proposal.
      if (c.policy_setup) {
        EXPECT_TRUE(setup->stage_policy(policy_args(*setup, policy_text()))) << c.name;
      }
    }
  }
}

TEST(SetupContext, FilterBounds) {
  struct Case {
    const char* name;
    std::function<void(lane_b::make::types::SubscriptionFilters&)> edit;
    std::string refusal;  // empty: staged
    std::string capability_payout = "1000";
  };
  // Bounds are inclusive: a payout of 1000 and horizons of exactly 3600000 and 604800000 ms pass,
  // while one micro-USD or one millisecond beyond is refused. A draft whose longest expiry is
  // below its shortest gets its own message, as does a capability payout with a thousands
  // separator, which cannot be read as a decimal.
  const Case cases[] = {
      {"within bounds", {}, ""},
      {"payout equal to the capability's", [](auto& f) { f.max_payout_usd = limits::Usd::parse("1000").value(); }, ""},
      {"one micro-USD more",
       [](auto& f) { f.max_payout_usd = limits::Usd::parse("1000.000001").value(); }, kOutOfBounds},
      {"the capability's horizon bounds",
       [](auto& f) { f.min_expiry_ms = 3600000; f.max_expiry_ms = 604800000; }, ""},
      {"below the shortest horizon", [](auto& f) { f.min_expiry_ms = 3599999; }, kOutOfBounds},
      {"beyond the longest horizon", [](auto& f) { f.max_expiry_ms = 604800001; }, kOutOfBounds},
      {"a Make asset not allowed", [](auto& f) { f.assets = {"ETHUSDT"}; }, kOutOfBounds},
      {"an allowed asset the lane does not list", [](auto& f) { f.assets = {"SOLUSDT"}; },
       kOutOfBounds},
      {"a block kind outside the capability", [](auto& f) { f.block_kinds = {BlockKind::butterfly}; },
       kOutOfBounds},
      {"an invalid draft", [](auto& f) { f.max_expiry_ms = f.min_expiry_ms - 1; },
       "Invalid subscription filters"},
      {"an unreadable capability payout", {}, "Invalid capability payout", "1,000"},
  };
  for (const auto& c : cases) {
    const auto setup = context(false, c.capability_payout);
    auto args = Filters{setup->setup_id(), setup->revision(), filters()};
    // Cases without a change leave the function empty, and calling an empty std::function would
    // throw.
    if (c.edit) c.edit(args.filters);
    const auto answer = setup->stage_filters(args);
    if (c.refusal.empty()) {
      EXPECT_TRUE(answer) << c.name << ": " << answer.error();
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), c.refusal) << c.name;
    }
  }

  // The staged draft carries the context's description and nothing optional.
  const auto setup = context(false);
  ASSERT_TRUE(setup->stage_filters({setup->setup_id(), setup->revision(), filters()}));
  // The kind of a setup is fixed when it is created, so a policy is refused here as unauthorized.
  EXPECT_EQ(setup->stage_policy(policy_args(*setup, policy_text())).error(), kUnauthorized);
  setup->finish(Outcome::Success);
  const auto staged = run(setup->result());
  ASSERT_TRUE(staged);
  // Only the description and the filters are set; the comparison fails if staging fills in
  // anything else.
  SubscriptionDraft expected;
  expected.description = "Quote BTC call spreads";
  expected.filters = filters();
  EXPECT_EQ(std::get<SubscriptionDraft>(*staged), expected);
}

TEST(SetupContext, OneProposalPerRun) {
  const auto c = context(true);
  ASSERT_TRUE(c->stage_policy(policy_args(*c, policy_text())));
  // The second text is identical to the first and still refused: what counts is that something is
  // staged, not whether it differs.
  EXPECT_EQ(c->stage_policy(policy_args(*c, policy_text())).error(), "A proposal was already staged");
  c->finish(Outcome::Success);
  EXPECT_FALSE(c->scope().is_active());
  // Calling stage() directly passes by the checks of stage_policy and meets the ended scope by
  // itself. The next line goes through stage_policy, where the same ended scope is answered as a
  // missing authorization.
  EXPECT_EQ(c->stage(PolicyText{"{}"}).error(), "Setup scope ended");
  EXPECT_EQ(c->stage_policy(policy_args(*c, policy_text())).error(), kUnauthorized);
}

TEST(SetupContext, OutcomesDecideTheResult) {
  struct Case {
    const char* name;
    bool stage;
    std::function<void(Context&)> end;
    std::string refusal;  // empty: the proposal
  };
  // A cancel wins in either order, even over a success already recorded. Among the other outcomes
  // the first one stays, so a timeout reported after a success does not take the proposal away.
  const Case cases[] = {
      {"success with a proposal", true, [](Context& c) { c.finish(Outcome::Success); }, ""},
      {"success with nothing staged", false, [](Context& c) { c.finish(Outcome::Success); },
       "No validated setup proposal was staged"},
      {"a failed run drops the proposal", true, [](Context& c) { c.finish(Outcome::Failed); },
       kIncomplete},
      {"success, then cancel", true,
       [](Context& c) {
         c.finish(Outcome::Success);
         c.cancel();
       },
       kIncomplete},
      {"cancel, then success", true,
       [](Context& c) {
         c.cancel();
         c.finish(Outcome::Success);
       },
       kIncomplete},
      {"the first outcome stays", true,
       [](Context& c) {
         c.finish(Outcome::Success);
         c.finish(Outcome::Timeout);
       },
       ""},
  };
  for (const auto& c : cases) {
    const auto setup = context(true);
    if (c.stage) {
      ASSERT_TRUE(setup->stage_policy(policy_args(*setup, policy_text()))) << c.name;
    }
    // Whatever the outcome, the scope must be closed before result() is read, so nothing can be
    // staged once a result is decided.
    c.end(*setup);
    EXPECT_FALSE(setup->scope().is_active()) << c.name;
    const auto result = run(setup->result());
    if (c.refusal.empty()) {
      EXPECT_TRUE(result) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.refusal) << c.name;
    }
  }
}

TEST(SetupContext, EveryWaiterWakes) {
  const auto c = context(true);
  boost::asio::io_context io;
  int returned = 0;
  // The coroutine takes the context as a shared pointer by value, so its frame keeps the context
  // alive while it is suspended.
  const auto wait = [](std::shared_ptr<Context> setup, int& count) -> boost::asio::awaitable<void> {
    const auto result = co_await setup->result();
    // Counts only the expected refusal; a waiter that woke with another answer would leave the
    // total short.
    if (!result && result.error() == kIncomplete) ++count;
  };
  util_test::Started first(io, wait(c, returned));
  util_test::Started second(io, wait(c, returned));
  util_test::Started third(io, wait(c, returned));
  util_test::settle(io);
  // Shows that all three are really suspended, without which the count after the cancel would
  // prove nothing about waking.
  EXPECT_EQ(returned, 0);
  c->cancel();
  util_test::settle(io);
  EXPECT_EQ(returned, 3);
  // Once recorded, the outcome answers at once.
  util_test::Started late(io, wait(c, returned));
  util_test::settle(io);
  EXPECT_EQ(returned, 4);
}

TEST(SetupContext, ThePromptContext) {
  const auto policy = context(true)->prompt();
  EXPECT_EQ(policy["kind"], "policy");
  EXPECT_EQ(policy["description"], "Quote BTC call spreads");
  EXPECT_EQ(policy["revision"], 4);
  // Both listed assets appear here, including ETHUSDT, which the user did not allow. The user's
  // own list stands apart under the hard limits, so a reader of the prompt has to combine the two.
  EXPECT_EQ(policy["allowed_assets"].size(), 2u);
  EXPECT_EQ(policy["allowed_assets"][0]["context"]["asset"], "BTCUSDT");
  EXPECT_EQ(policy["hard_limits"]["allowedAssets"], nlohmann::json({"BTCUSDT", "SOLUSDT"}));
  EXPECT_EQ(policy["capability"]["max_payout_usd"], "1000");
  // Pins the length of the format text, so an edit to it has to be made knowingly and the number
  // changed along with it.
  EXPECT_EQ(policy["policy_format"].get<std::string>().size(), 1199u);
  EXPECT_EQ(policy["authority"],
            "Stage exactly one proposal for human review. Never apply, change limits/mode, publish "
            "or trade.");
  // The eight keys read above and setup_id make nine; a key added to the prompt shows up here.
  EXPECT_EQ(policy.size(), 9u);
  const auto subscription = context(false);
  EXPECT_EQ(subscription->prompt()["kind"], "subscription");
  EXPECT_EQ(subscription->prompt()["setup_id"], subscription->setup_id());
  EXPECT_EQ(subscription->prompt()["policy_format"], policy["policy_format"]);
}

TEST(SetupContext, ToolArgumentsAreReadStrictly) {
  EXPECT_TRUE(util::json::decode_text<Policy>(R"({"setup_id":1,"revision":0,"json":"{}"})"));
  // In turn: an unknown key, a number given as a string, a missing key and a key given twice. None
  // of them is ignored, converted or filled in.
  const char* refused[] = {
      R"({"setup_id":1,"revision":0,"json":"{}","x":1})",
      R"({"setup_id":"1","revision":0,"json":"{}"})",
      R"({"setup_id":1,"revision":0})",
      R"({"setup_id":1,"setup_id":1,"revision":0,"json":"{}"})",
  };
  for (const char* text : refused) EXPECT_FALSE(util::json::decode_text<Policy>(text)) << text;
  // Written by the encoder, so the next check also shows that encoded filters can be read back
  // inside the arguments.
  const auto filters_text = util::json::to_text(filters());
  EXPECT_TRUE(util::json::decode_text<Filters>(R"({"setup_id":1,"revision":2,"filters":)" +
                                               filters_text + "}"));
  // The extra key is one that belongs to the policy arguments; the two kinds of argument do not
  // accept each other's fields.
  EXPECT_FALSE(util::json::decode_text<Filters>(R"({"setup_id":1,"revision":2,"filters":)" +
                                                filters_text + R"(,"json":""})"));
}

}  // namespace
}  // namespace agent::rfq::setup
