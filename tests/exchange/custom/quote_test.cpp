/*
 * Pins down the JSON form of a quote: what is written, what is read back, and which error a
 * damaged quote gives. The cases load the same live fixture and change one thing in it, then
 * decode either directly or through the schema, because the two paths refuse different things and
 * word their errors differently. Equality is tested as well, since the round-trip checks rest on
 * it.
 */
#include "exchange/custom/quote.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "exchange/custom/schema/schema.hpp"
#include "exchange/custom/support/fixture.hpp"
#include "util/json/json.hpp"

namespace exchange::custom {
namespace {

// Uses EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
// returns a value. If the fixture does not decode, the failure is recorded and the caller goes on
// with a default Quote.
Quote live_quote() {
  auto quote = schema::decode<Quote>("custom_quote", fixtures::load("ws_custom_quote_live"));
  EXPECT_TRUE(quote) << quote.error();
  return quote.value_or(Quote{});
}

// Nested objects as the direct writer spells them. The sorted form in BothFormsAndBack writes the
// band with max_move_bps before ref_price, so it cannot share this text.
const std::string kBand = R"({"asset":"BTCUSDT","ref_price":"100000","max_move_bps":"50"})";
const std::string kLosses = R"({"buyer_max_loss_usd":"120.5","seller_max_loss_usd":"192"})";

TEST(QuoteWriting, BothFormsAndBack) {
  const Quote quote = live_quote();
  const std::string text = R"({"rfq_id":"rfq_1","quote_id":"q_1","version":1,)"
                           R"("maker_label":"Maker A","premium_usd":"120.5",)"
                           R"("valid_until":1767224650000,"bands":[)" + kBand +
                           R"(],"losses":)" + kLosses +
                           R"(,"status":"live","reason":null,"updated_at":1767224410000})";
  EXPECT_EQ(util::json::to_text(quote), text);
  EXPECT_EQ(util::json::dump(util::json::to_value(quote)),
            R"({"bands":[{"asset":"BTCUSDT","max_move_bps":"50","ref_price":"100000"}],)"
            R"("losses":{"buyer_max_loss_usd":"120.5","seller_max_loss_usd":"192"},)"
            R"("maker_label":"Maker A","premium_usd":"120.5","quote_id":"q_1","reason":null,)"
            R"("rfq_id":"rfq_1","status":"live","updated_at":1767224410000,)"
            R"("valid_until":1767224650000,"version":1})");
  // Decoding the literal text, not the output of to_text, keeps the reading check independent of
  // the writer.
  EXPECT_EQ(util::json::decode_text<Quote>(text), quote);
}

TEST(QuoteWriting, BandsAbsentAreLeftOutAndEmptyBandsStay) {
  nlohmann::json with_null = fixtures::load("ws_custom_quote_live");
  with_null["bands"] = nullptr;
  nlohmann::json without = fixtures::load("ws_custom_quote_live");
  without.erase("bands");
  // A null `bands` and a missing one must behave alike: both read as no value, and writing drops
  // the key instead of writing null.
  for (const nlohmann::json& value : {with_null, without}) {
    const auto quote = util::json::decode<Quote>(value);
    ASSERT_TRUE(quote) << quote.error();
    EXPECT_FALSE(quote->bands.has_value());
    EXPECT_EQ(util::json::to_text(*quote).find("bands"), std::string::npos);
  }

  nlohmann::json empty = fixtures::load("ws_custom_quote_live");
  empty["bands"] = nlohmann::json::array();
  const auto quote = util::json::decode<Quote>(empty);
  ASSERT_TRUE(quote) << quote.error();
  ASSERT_TRUE(quote->bands.has_value());
  // An empty list is a value of its own. Were it treated as absent, the key would vanish on
  // writing and the round trip would lose the difference.
  EXPECT_NE(util::json::to_text(*quote).find(R"("bands":[],)"), std::string::npos);
}

struct ReadCase {
  std::string name;
  // Edits the freshly loaded fixture in place before it is decoded.
  std::function<void(nlohmann::json&)> change;
  std::string error;  // empty: reads
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class QuoteReading : public testing::TestWithParam<ReadCase> {};

TEST_P(QuoteReading, WithoutTheSchema) {
  nlohmann::json value = fixtures::load("ws_custom_quote_live");
  GetParam().change(value);
  const auto quote = util::json::decode<Quote>(value);
  // Success is mapped to an empty string, so one comparison covers both the cases that read and
  // those that fail, and a mismatch shows the actual error.
  EXPECT_EQ(quote ? std::string() : quote.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteReading,
    testing::Values(
        ReadCase{"UnknownKeySkipped", [](nlohmann::json& v) { v["maker_id"] = "m"; }, ""},
        ReadCase{"VersionZero", [](nlohmann::json& v) { v["version"] = 0; }, ""},
        ReadCase{"ReasonNull", [](nlohmann::json& v) { v["reason"] = nullptr; }, ""},
        ReadCase{"ReasonMissing", [](nlohmann::json& v) { v.erase("reason"); }, ""},
        ReadCase{"NoUpdatedAt", [](nlohmann::json& v) { v.erase("updated_at"); },
                 "missing field `updated_at`"},
        ReadCase{"FirstMissingInTableOrder",
                 [](nlohmann::json& v) {
                   // The members are erased in the opposite order to the one they are checked in.
                   // The error still names `rfq_id`, so it follows the reader's order and not the
                   // order of removal.
                   v.erase("status");
                   v.erase("rfq_id");
                 },
                 "missing field `rfq_id`"},
        ReadCase{"PremiumAsNumber", [](nlohmann::json& v) { v["premium_usd"] = 120.5; },
                 "premium_usd: invalid type: floating point `120.5`, expected a string"},
        ReadCase{"NegativeVersion", [](nlohmann::json& v) { v["version"] = -1; },
                 "version: invalid value: integer `-1`, expected u64"},
        ReadCase{"NotAnObject", [](nlohmann::json& v) { v = "quote"; },
                 R"(invalid type: string "quote", expected struct Quote)"}),
    [](const auto& info) { return info.param.name; });

// Counterpart of the VersionZero case above: the plain decoder takes 0 as a valid u64, and the
// schema is what refuses it.
TEST(QuoteReading, VersionZeroIsLeftToTheSchema) {
  nlohmann::json value = fixtures::load("ws_custom_quote_live");
  value["version"] = 0;
  EXPECT_EQ(schema::decode<Quote>("custom_quote", value).error(),
            "Exchange sent an invalid custom message");
}

TEST(QuoteEquality, EveryFieldCounts) {
  const Quote quote = live_quote();
  EXPECT_EQ(quote, live_quote());

  // Each change touches one member of a fresh copy, so an operator== that skipped that member
  // would fail here. The last one shows that decimals compare as text: "120.50" differs from
  // "120.5" though the amounts are equal.
  const std::function<void(Quote&)> changes[] = {
      [](Quote& q) { q.updated_at += 1; },
      [](Quote& q) { q.status = QuoteStatus::withdrawn; },
      [](Quote& q) { q.reason = Reason{"conflict", "Closed.", "window_expired", std::nullopt}; },
      [](Quote& q) { q.bands.reset(); },
      [](Quote& q) { q.premium_usd = "120.50"; },
  };
  for (const auto& change : changes) {
    Quote other = quote;
    change(other);
    EXPECT_NE(other, quote) << util::json::to_text(other);
  }

  Quote two_bands = quote;
  two_bands.bands->push_back(Band{"ETHUSDT", "3500", "50"});
  Quote swapped = two_bands;
  // Both quotes now hold the same two bands, so the order of the bands alone makes them differ.
  std::swap(swapped.bands->front(), swapped.bands->back());
  EXPECT_NE(swapped, two_bands);
}

}  // namespace
}  // namespace exchange::custom
