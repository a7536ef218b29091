#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/rfq/orchestration/pricing.hpp"
#include "rfq/support/pricing_fixture.hpp"

namespace agent::rfq::orchestration {
namespace {

using namespace rfq_test;
using exchange::custom::Band;
using limits::Usd;

// The window ends at kNow + 300,000; the offer pays at most 200 USD.
QuoteTerms terms(std::vector<Band> bands = {}) {
  return {std::move(bands), Usd::from_micros(50'000'000), kNow + 15000};
}

std::expected<void, Error> validate(const QuoteTerms& quoted,
                                    const std::function<void(Frame&)>& edit = {}) {
  Frame answer = frame();
  if (edit) edit(answer);
  return run(pricing(std::make_shared<FakeMarket>(answer))->validate_quote(quoted));
}

// The BTCUSDT fact at `price`.
std::function<void(Frame&)> btc_at(std::string price) {
  return [price](Frame& f) {
    f.prices[0].price = price;
    f.prices[0].tick_size = "0.01";
    f.assets[0].tick_size = "0.01";
  };
}

TEST(ValidateQuote, TheQuoteMustBeValidNowAndWithinTheWindow) {
  struct Case {
    const char* name;
    std::int64_t valid_until;
    bool accepted;
  };
  const Case cases[] = {
      {"valid until the server time", kNow, false},
      {"one millisecond later", kNow + 1, true},
      {"until the window's end", kNow + 300000, true},
      {"past the window", kNow + 300001, false},
  };
  for (const auto& c : cases) {
    auto quoted = terms();
    quoted.valid_until = c.valid_until;
    const auto got = validate(quoted);
    EXPECT_EQ(got.has_value(), c.accepted) << c.name;
    if (!got) {
      EXPECT_EQ(got.error(), Error(Code::expired)) << c.name;
    }
  }
}

TEST(ValidateQuote, ThePremiumMustReserveOnTheOffer) {
  auto quoted = terms();
  quoted.premium = Usd::from_micros(200'000'000);
  EXPECT_TRUE(validate(quoted));
  quoted.premium = Usd::from_micros(200'000'001);  // above the maximum payout
  EXPECT_EQ(validate(quoted).error(), Error(Code::invalid_scope));
}

TEST(ValidateQuote, Bands) {
  const Band ref{"BTCUSDT", "100", "50"};  // at most 0.5 away from 100
  struct Case {
    const char* name;
    std::vector<Band> bands;
    std::string btc_price;
    std::optional<Code> refused;
  };
  const Case cases[] = {
      {"100.5 inside", {ref}, "100.5", std::nullopt},
      {"99.5 inside", {ref}, "99.5", std::nullopt},
      {"100.51 outside", {ref}, "100.51", Code::invalid_scope},
      {"99.49 outside", {ref}, "99.49", Code::invalid_scope},
      {"a move of 0 at the reference", {{"BTCUSDT", "100", "0"}}, "100", std::nullopt},
      {"an asset without a price fact", {{"SOLUSDT", "100", "50"}}, "100", Code::capability_denied},
      {"a move of -1", {{"BTCUSDT", "100", "-1"}}, "100", Code::invalid_scope},
      {"a reference of 0", {{"BTCUSDT", "0", "50"}}, "100", Code::invalid_scope},
      {"a reference that is no decimal", {{"BTCUSDT", "1e2", "50"}}, "100", Code::invalid_scope},
      {"a band on another asset of the frame", {{"ETHUSDT", "3500", "1"}}, "100", std::nullopt},
      // Both bands of one asset are held against its first fact.
      {"two bands, the second too narrow", {ref, {"BTCUSDT", "101", "40"}}, "100.5",
       Code::invalid_scope},
      // Identical bands pass the price check; the submission's schema wants them unique.
      {"two identical bands", {ref, ref}, "100", Code::invalid_scope},
  };
  for (const auto& c : cases) {
    const auto got = validate(terms(c.bands), btc_at(c.btc_price));
    if (c.refused) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), Error(*c.refused)) << c.name;
    } else {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << code_text(got.error().code);
    }
  }
}

TEST(ValidateQuote, TheFreshReadFailsFirst) {
  // A stale fact of the RFQ's asset, with a band that would itself be refused.
  const auto got = validate(terms({{"BTCUSDT", "100", "-1"}}),
                            [](Frame& f) { f.prices[0].observed_at = kNow - 2001; });
  EXPECT_EQ(got.error(), Error(Code::unavailable));
}

TEST(ValidateQuote, TermsWithoutBandsSkipTheBandChecks) {
  // Without bands the band asset's price plays no part, even when it could not be read.
  EXPECT_TRUE(validate(terms(), [](Frame& f) { f.prices[1].price = "0"; }));
  EXPECT_EQ(validate(terms({{"ETHUSDT", "3500", "1"}}), [](Frame& f) { f.prices[1].price = "0"; })
                .error(),
            Error(Code::unavailable));
}

}  // namespace
}  // namespace agent::rfq::orchestration
