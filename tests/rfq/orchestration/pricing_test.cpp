/*
 * Checks the path from an offer to a policy price. A scope ties an offer's digest to a revision
 * and a token, and an approval later decides whether a new scope still matches what was shown.
 * `Pricing` then reads a frame of market facts through a fake market, and `fresh` either returns
 * it or gives the first reason it can't be used. From a frame, `inputs` picks the facts for
 * calculations and `policy_price` evaluates the configured policy. Most tests start from a valid
 * fixture and alter one thing, so the expected error can be traced to that change.
 */
#include "agent/rfq/orchestration/pricing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "agent/rfq/policy/compile.hpp"
#include "agent/rfq/policy/evaluate/evaluate.hpp"
#include "rfq/support/pricing_fixture.hpp"
#include "util/json/json.hpp"
#include "util/support/coroutines.hpp"

namespace agent::rfq::orchestration {
namespace {

using namespace rfq_test;
using namespace std::chrono_literals;

// ---- scope and approval ----------------------------------------------------------------------

TEST(Scope, RefusesARevisionOfZeroAndABadTokenBeforeTheOffer) {
  exchange::custom::Offer broken = offer();
  broken.contract.structure.version = "structure/v0";  // the schema refuses it
  struct Case {
    const char* name;
    std::uint64_t revision;
    std::string token;
    bool broken_offer;
    bool accepted;
  };
  // The token limit counts bytes and is inclusive: 128 passes and 129 fails. Every refusal, the
  // offer's schema failure included, comes back as the same invalid_scope code.
  const Case cases[] = {
      {"revision 0", 0, "t", false, false},
      {"empty token", 1, "", false, false},
      {"token of 128 bytes", 1, std::string(128, 'x'), false, true},
      {"token of 129 bytes", 1, std::string(129, 'x'), false, false},
      {"offer refused by its schema", 1, "t", true, false},
  };
  for (const auto& c : cases) {
    const auto scope = Scope::create(c.broken_offer ? broken : offer(), c.revision, 5, c.token);
    EXPECT_EQ(scope.has_value(), c.accepted) << c.name;
    if (!scope) {
      EXPECT_EQ(scope.error(), Error(Code::invalid_scope)) << c.name;
    }
  }
  // The revision and the token are looked at before the offer.
  EXPECT_EQ(Scope::create(broken, 0, 5, "t").error(), Error(Code::invalid_scope));
  EXPECT_EQ(Scope::create(broken, 1, 5, std::string(129, 'x')).error(), Error(Code::invalid_scope));
}

TEST(Scope, TheDigestFollowsEveryFieldOfTheOffer) {
  const auto base = Scope::create(offer(), 1, 5, "t").value();
  EXPECT_EQ(base.rfq_id(), "rfq_1");
  // The digest is 64 lowercase hexadecimal digits.
  EXPECT_EQ(base.terms_digest().size(), 64u);
  EXPECT_EQ(base.terms_digest().find_first_not_of("0123456789abcdef"), std::string::npos);
  // The revision, the third argument and the token all differ here, yet the digest is the same: it
  // covers the offer alone. Those other values are compared separately when an approval is
  // matched.
  EXPECT_EQ(Scope::create(offer(), 2, 6, "u").value().terms_digest(), base.terms_digest());

  const std::function<void(exchange::custom::Offer&)> changes[] = {
      [](auto& o) { o.rfq_id = "rfq_2"; },
      [](auto& o) { o.side = exchange::custom::Side::sell; },
      [](auto& o) { o.window_ends_at += 1; },
      [](auto& o) { o.taker_tier = "gold"; },
      [](auto& o) { o.contract.structure.size = "2.0"; },
      [](auto& o) { o.contract.computed.max_payout_usd = "200.0"; },
  };
  // Each change is made to a new copy of the offer, so differences don't add up. The scope must
  // still be created, which shows that the altered offer is valid and only its digest moves.
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    auto changed = offer();
    changes[i](changed);
    const auto scope = Scope::create(changed, 1, 5, "t");
    ASSERT_TRUE(scope) << i;
    EXPECT_NE(scope->terms_digest(), base.terms_digest()) << i;
  }
}

TEST(RequestApproval, IgnoresTheRevisionButNothingElse) {
  const auto shown = Scope::create(offer(), 1, 5, "t").value();
  const auto approval = RequestApproval::approve(shown);
  EXPECT_EQ(approval.shown(), shown);
  // A rise from revision 1 to 9 keeps the approval valid, so a new revision with identical terms
  // needs no second approval. The three checks below change the third argument, the token and the
  // size, and each one ends the match.
  EXPECT_TRUE(approval.matches(Scope::create(offer(), 9, 5, "t").value()));
  EXPECT_FALSE(approval.matches(Scope::create(offer(), 1, 6, "t").value()));
  EXPECT_FALSE(approval.matches(Scope::create(offer(), 1, 5, "u").value()));
  EXPECT_FALSE(approval.matches(Scope::create(offer({.size = "1"}), 1, 5, "t").value()));
}

// ---- error codes -------------------------------------------------------------------------------

TEST(Error, WritesTheCodeAndOnlyAPolicyRefusalsReason) {
  // The position in this list is the numeric value of the code, because the loop casts the index.
  // A code inserted in the middle of the enum needs its name at the same place here, or every
  // later name fails.
  const char* names[] = {"invalid_scope",
                         "capability_denied",
                         "unavailable",
                         "stopped",
                         "resume_required",
                         "awaiting_request_approval",
                         "choice_required",
                         "unsupported_cli",
                         "capacity",
                         "already_active",
                         "expired",
                         "cancelled",
                         "policy_refusal",
                         "quote_transport_unavailable",
                         "live_quote_limit",
                         "usage_limit",
                         "authentication",
                         "process"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const auto code = static_cast<Code>(i);
    EXPECT_EQ(code_text(code), names[i]);
    EXPECT_EQ(to_text(Error(code)), std::string(R"({"code":")") + names[i] + "\"}");
  }
  // The reason is written in camel case, so joint_requires_ai becomes jointRequiresAi.
  EXPECT_EQ(to_text(Error::policy_refusal(policy::evaluate::Refusal::joint_requires_ai)),
            R"({"code":"policy_refusal","reason":"jointRequiresAi"})");
  // A reason set by hand on another code is left out of the text, because the writer goes by the
  // code and not by whether a reason is present.
  Error stray(Code::expired);
  stray.reason = policy::evaluate::Refusal::coverage;
  EXPECT_EQ(to_text(stray), R"({"code":"expired"})");
}

// ---- fresh facts -------------------------------------------------------------------------------

std::expected<Frame, Error> fresh_with(const std::function<void(Frame&)>& edit_frame,
                                       const std::function<void(Pricing&)>& edit_pricing = {},
                                       const OfferShape& shape = {}) {
  // Both edits happen before the read: the frame is changed before the fake market gets it, and
  // the pricing once it is built. An empty function means no edit, which lets the table below
  // write {} for it.
  Frame answer = frame();
  if (edit_frame) edit_frame(answer);
  auto priced = pricing(std::make_shared<FakeMarket>(answer), offer(shape));
  if (edit_pricing) edit_pricing(*priced);
  return run(priced->fresh());
}

// The order of the checks is part of the contract, since a frame can fail several at once and the
// caller sees only the first. A stopped frame that isn't publishing reports stopped, not
// resume_required.
TEST(Fresh, ChecksInItsOrder) {
  using E = std::expected<Frame, Error>;
  const auto denied = Error(Code::capability_denied);
  struct Case {
    const char* name;
    std::function<void(Frame&)> frame;
    std::function<void(Pricing&)> pricing;
    // Compared as a whole error, so a stray reason would fail the case too.
    std::optional<Error> expected;  // none: the frame comes back
  };
  // Limits are inclusive: a horizon equal to the minimum or maximum passes, and a price 2,000 ms
  // old passes where 2,001 ms fails. The offer's window is not: it has expired once the time
  // equals its end. That case moves the time by 300,000 ms, which makes the prices stale as well,
  // so expired also shows that the window is checked before the prices. Sizes and tick sizes
  // compare as numbers, so 0.50 equals 0.5. When two price facts share a context, the first one
  // decides.
  const Case cases[] = {
      {"all fresh", {}, {}, std::nullopt},
      {"not capable", [](Frame& f) { f.capable = false; }, {}, denied},
      {"another configuration", [](Frame& f) { f.configuration_revision = 8; }, {},
       Error(Code::invalid_scope)},
      {"stopped and not publishing", [](Frame& f) { f.stopped = true; f.publishing = false; }, {},
       Error(Code::stopped)},
      {"not publishing", [](Frame& f) { f.publishing = false; }, {}, Error(Code::resume_required)},
      {"no server time", [](Frame& f) { f.now = 0; }, {}, Error(Code::unavailable)},
      {"window ends now", [](Frame& f) { f.now = kNow + 300000; }, {}, Error(Code::expired)},
      {"contract expired", {}, [](Pricing& p) { p.offer.contract.structure.expiry = kNow; },
       Error(Code::expired)},
      {"horizon equal to the minimum", {}, [](Pricing& p) { p.limits.min_expiry_ms = kDay; },
       std::nullopt},
      {"horizon 1 ms below the minimum", {},
       [](Pricing& p) { p.limits.min_expiry_ms = kDay + 1; }, denied},
      {"horizon equal to the maximum", {}, [](Pricing& p) { p.limits.max_expiry_ms = kDay; },
       std::nullopt},
      {"horizon 1 ms above the maximum", {},
       [](Pricing& p) { p.limits.max_expiry_ms = kDay - 1; }, denied},
      {"size of 0", {}, [](Pricing& p) { p.offer.contract.structure.size = "0"; },
       Error(Code::invalid_scope)},
      {"maxSize of 0", {}, [](Pricing& p) { p.limits.max_size = "0"; }, Error(Code::invalid_scope)},
      {"size above maxSize", {}, [](Pricing& p) { p.limits.max_size = "1.999"; }, denied},
      {"size equal to maxSize written otherwise", {}, [](Pricing& p) { p.limits.max_size = "2.00"; },
       std::nullopt},
      {"asset not allowed though fresh", {},
       [](Pricing& p) { p.limits.allowed_assets = {"ETHUSDT"}; }, denied},
      {"no price fact", [](Frame& f) { f.prices.erase(f.prices.begin()); }, {}, denied},
      {"price fact of another source", [](Frame& f) { f.prices[0].context.source = "binance-spot"; },
       {}, denied},
      {"no Make asset", [](Frame& f) { f.assets.erase(f.assets.begin()); }, {}, denied},
      {"Make asset without a tick size", [](Frame& f) { f.assets[0].tick_size.reset(); }, {},
       denied},
      {"Make tick size of 0", [](Frame& f) { f.assets[0].tick_size = "0"; }, {}, denied},
      {"price 2,000 ms old", [](Frame& f) { f.prices[0].observed_at = kNow - 2000; }, {},
       std::nullopt},
      {"price 2,001 ms old", [](Frame& f) { f.prices[0].observed_at = kNow - 2001; }, {},
       Error(Code::unavailable)},
      {"price from the future", [](Frame& f) { f.prices[0].observed_at = kNow + 1; }, {},
       Error(Code::unavailable)},
      {"price paused", [](Frame& f) { f.prices[0].paused = true; }, {}, Error(Code::unavailable)},
      {"price of 0", [](Frame& f) { f.prices[0].price = "0"; }, {}, Error(Code::unavailable)},
      {"tick size 0.50 against 0.5",
       [](Frame& f) { f.prices[0].tick_size = "0.50"; f.assets[0].tick_size = "0.5"; }, {},
       std::nullopt},
      {"another tick size", [](Frame& f) { f.prices[0].tick_size = "0.2"; }, {},
       Error(Code::unavailable)},
      {"a later stale fact of the same context does not count",
       [](Frame& f) { f.prices.push_back({btc(), "0.1", "1", 0, true}); }, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const E got = fresh_with(c.frame, c.pricing);
    if (c.expected) {
      EXPECT_EQ(got, E(std::unexpected(*c.expected))) << c.name;
    } else {
      // The error is read only when there is one, because calling `error` on an expected that
      // holds a value is undefined.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << (got ? "" : code_text(got.error().code));
    }
  }
}

TEST(Fresh, PassesTheReadsOwnErrorAndReadsAnewEachTime) {
  auto market = std::make_shared<FakeMarket>(frame());
  // An error from the market read comes back unchanged instead of being turned into unavailable.
  market->answer = std::unexpected(Error(Code::stopped));
  auto priced = pricing(market);
  EXPECT_EQ(run(priced->fresh()).error(), Error(Code::stopped));
  market->answer = frame();
  EXPECT_TRUE(run(priced->fresh()));
  // Two calls make two reads, so neither a frame nor a failure is kept from one call to the next.
  EXPECT_EQ(market->reads, 2);
}

TEST(Fresh, AReadLongerThanThreeSecondsIsUnavailable) {
  util::async::ManualClock clock;
  // The delays lie 1 ms on either side of the three-second limit. The clock is moved by hand, so
  // the test takes no real time and doesn't depend on the machine's speed.
  for (const auto delay : {2999ms, 3001ms}) {
    auto market = std::make_shared<FakeMarket>(frame());
    market->clock = &clock;
    market->delay = delay;
    auto priced = pricing(market);
    priced->clock = &clock;
    boost::asio::io_context context;
    std::optional<std::expected<Frame, Error>> got;
    // The pricing and the result are passed as parameters rather than captured: a coroutine copies
    // its parameters into its frame, while captures would live in the temporary lambda, which is
    // gone before the coroutine resumes.
    util_test::Started started(context, [](std::shared_ptr<Pricing> p,
                                          std::optional<std::expected<Frame, Error>>& out)
                                             -> boost::asio::awaitable<void> {
      out = co_await p->fresh();
    }(priced, got));
    util_test::settle(context);
    // The coroutine has run as far as it can and must now be waiting, since the clock hasn't
    // moved.
    EXPECT_FALSE(got);
    // The slow read gets exactly 3 s, not its full 3001 ms, so it is still unfinished and only the
    // time limit can produce the answer.
    clock.advance(delay < 3s ? delay : std::chrono::milliseconds(3s));
    util_test::settle(context);
    ASSERT_TRUE(got) << delay.count();
    EXPECT_EQ(got->has_value(), delay < 3s) << delay.count();
    if (!*got) {
      EXPECT_EQ(got->error(), Error(Code::unavailable));
    }
  }
}

// ---- calculation inputs ------------------------------------------------------------------------

TEST(Inputs, KeepTheFactsAndCandlesOfTheStructuresAssets) {
  auto priced = pricing(std::make_shared<FakeMarket>(frame()));
  // The extra facts differ from the offer's context in one field each, source or settlement, and
  // must be dropped. The last one has the right context but is paused.
  Frame read = frame();
  exchange::custom::AssetContext spot_btc = btc();
  spot_btc.source = "binance-spot";
  exchange::custom::AssetContext other_settlement = btc();
  other_settlement.settlement = "other";
  read.prices.push_back({spot_btc, "0.1", "99999", kNow - 100, false});
  read.prices.push_back({other_settlement, "0.1", "99998", kNow - 100, false});
  read.prices.push_back({btc(), "0.1", "100001", kNow - 50, true});
  read.candles = {{"binance-usdm-perp", "BTCUSDT", kNow - 120000, kNow - 60000, "99990"},
                  {"binance-spot", "BTCUSDT", kNow - 120000, kNow - 60000, "99980"},
                  {"binance-spot", "ETHUSDT", kNow - 120000, kNow - 60000, "3500"},
                  {"binance-usdm-perp", "BTCUSDT", kNow - 60000, kNow, "99995"}};
  const auto inputs = priced->inputs(read);
  EXPECT_EQ(inputs.rfq_id, "rfq_1");
  EXPECT_EQ(inputs.revision, 3u);
  EXPECT_EQ(inputs.contract, priced->offer.contract);
  // The paused fact is kept and the frame's order is preserved: `inputs` selects by context and
  // leaves the freshness rules to `fresh`. Unlike there, a second fact of the same context counts
  // too.
  const std::vector<calculation::MarketPrice> prices = {
      {"BTCUSDT", "binance-usdm-perp", "100000", kNow - 500},
      {"BTCUSDT", "binance-usdm-perp", "100001", kNow - 50}};
  EXPECT_EQ(inputs.prices, prices);
  // Candles match by asset and source; the settlement plays no part.
  ASSERT_EQ(inputs.candles.size(), 2u);
  // The spot candle of the same asset and the ETHUSDT candle are gone, and the remaining two keep
  // their order.
  EXPECT_EQ(inputs.candles[0].close, "99990");
  EXPECT_EQ(inputs.candles[1].close, "99995");
}

// ---- the policy price --------------------------------------------------------------------------

TEST(PolicyPrice, WithoutAPolicyTheRefusalIsCoverage) {
  // The fixture sets no policy, and that is answered with an ordinary refusal, so callers need no
  // separate case for it.
  auto priced = pricing(std::make_shared<FakeMarket>(frame()));
  EXPECT_EQ(priced->policy_price(frame()).error(), policy::evaluate::Refusal::coverage);
}

TEST(PolicyPrice, EvaluatesOnTheFrameWithThePolicysRevision) {
  // A complete policy for the fixture's offer: its asset context, a call_spread rule, and a
  // volatility of 0.5 at both ends of the grid, which makes the horizon irrelevant to the
  // volatility used. The ages and the quote validity given here are the numbers the checks below
  // rely on.
  const std::string text =
      R"({"version":"policy/v1","model":"lognormal-marginals/v1","assets":[{"context":)"
      R"({"asset":"BTCUSDT","source":"binance-usdm-perp","settlement":"usdm_perp_1m_candle_close_ending_at_T"},)"
      R"("vol":[{"horizonMs":900000,"sigma":"0.5"},{"horizonMs":2592000000,"sigma":"0.5"}]}],)"
      R"("correlations":[],"rules":[{"blockKind":"call_spread","netEdge":"0.02"}],)"
      R"("coverage":{"minHorizonMs":900000,"maxHorizonMs":2592000000,"maxSize":"10","maxPayoutUsd":"100000"},)"
      R"("priceMaxAgeMs":2000,"modelMaxAgeMs":3600000,"quoteValidityMs":15000,"maxMoveBps":null})";
  auto compiled = policy::parse(text);
  ASSERT_TRUE(compiled) << compiled.error().detail;
  auto priced = pricing(std::make_shared<FakeMarket>(frame()));
  // The compiled policy is moved into shared, constant storage, so `compiled` must not be used
  // after this. The number 12 and the instant are supplied beside it because the policy text
  // contains neither.
  priced->policy = Policy{std::make_shared<const policy::Compiled>(std::move(*compiled)), 12,
                          kNow - 60000};
  const auto candidate = priced->policy_price(frame());
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->policy_version, 12u);
  // The frame's time plus the policy's quoteValidityMs of 15000.
  EXPECT_EQ(candidate->valid_until, kNow + 15000);

  // The frame's stop and the policy's age come from the pricing, not from the policy itself.
  Frame stopped = frame();
  // Only the evaluated frame is stopped; the policy and the pricing are the same as in the
  // successful call.
  stopped.stopped = true;
  EXPECT_EQ(priced->policy_price(stopped).error(), policy::evaluate::Refusal::stopped);
  // One millisecond beyond the policy's modelMaxAgeMs of 3600000. The frame is a new one that
  // isn't stopped, so age is the only reason left to refuse.
  priced->policy->as_of = kNow - 3600001;
  EXPECT_EQ(priced->policy_price(frame()).error(), policy::evaluate::Refusal::model_expired);
}

}  // namespace
}  // namespace agent::rfq::orchestration
