/*
 * Checks how the side, quote status and request status enumerations are read from JSON and written
 * back. Accepted input is a plain string or an object whose single member is null; other input has
 * to be refused with an exact error text. The read helper supplies decoded values and the refusal
 * helper supplies error texts, which are compared with the lists of accepted names kept at the
 * top.
 */
#include "exchange/custom/status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange/custom/contract_fixture.hpp"
#include "exchange/custom/side.hpp"
#include "util/json/json.hpp"

namespace exchange::custom {
namespace {

using fixture::read;
using fixture::refusal;

// Error texts list the accepted names in a fixed order, and two names are joined by "or" while
// longer lists start with "one of". Adding a value to an enumeration changes these strings.
const std::string kSides = "`buy` or `sell`";
const std::string kQuoteStatuses =
    "one of `live`, `won`, `lost`, `expired`, `withdrawn`, `rejected`";
const std::string kRequestStatuses =
    "one of `open`, `accepted`, `filled`, `rejected`, `expired`, `cancelled`";

TEST(StatusTest, EveryValueReadsFromAndWritesAsItsText) {
  const std::vector<QuoteStatus> quotes =
      read<std::vector<QuoteStatus>>(R"(["live","won","lost","expired","withdrawn","rejected"])");
  ASSERT_EQ(quotes.size(), 6u);
  // Compares by number, so the enumerators must stay in the order of the text: live is 0 and
  // rejected is 5. Reordering them breaks this loop even if each name still reads correctly.
  for (std::size_t i = 0; i < quotes.size(); ++i) EXPECT_EQ(quotes[i], static_cast<QuoteStatus>(i));
  EXPECT_EQ(util::json::to_text(quotes),
            R"(["live","won","lost","expired","withdrawn","rejected"])");

  const std::vector<RequestStatus> requests = read<std::vector<RequestStatus>>(
      R"(["open","accepted","filled","rejected","expired","cancelled"])");
  ASSERT_EQ(requests.size(), 6u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i], static_cast<RequestStatus>(i));
  }
  EXPECT_EQ(util::json::to_text(requests),
            R"(["open","accepted","filled","rejected","expired","cancelled"])");

  // The sides of a capability keep the order they were given in.
  const std::vector<Side> sides = read<std::vector<Side>>(R"(["sell","buy"])");
  EXPECT_EQ(sides, (std::vector<Side>{Side::sell, Side::buy}));
  EXPECT_EQ(util::json::to_text(sides), R"(["sell","buy"])");
  EXPECT_EQ(util::json::to_value(Side::sell), nlohmann::json("sell"));
}

TEST(StatusTest, AnObjectWithOneNullMemberNamesTheValue) {
  EXPECT_EQ(read<Side>(R"({"sell":null})"), Side::sell);
  EXPECT_EQ(read<QuoteStatus>(R"({"withdrawn":null})"), QuoteStatus::withdrawn);
  EXPECT_EQ(read<RequestStatus>(R"({"cancelled":null})"), RequestStatus::cancelled);
  // The same form has to work when the input is an already parsed value instead of text.
  EXPECT_EQ(util::json::decode<Side>(nlohmann::json::parse(R"({"buy":null})")).value(), Side::buy);
}

TEST(StatusTest, TextsOfTheOtherEnumerationAreRefused) {
  // The two status lists share rejected and expired, and the requested type alone decides which
  // enumeration the text becomes.
  EXPECT_EQ(read<QuoteStatus>(R"("rejected")"), QuoteStatus::rejected);
  EXPECT_EQ(read<RequestStatus>(R"("rejected")"), RequestStatus::rejected);
  EXPECT_EQ(read<QuoteStatus>(R"("expired")"), QuoteStatus::expired);
  EXPECT_EQ(read<RequestStatus>(R"("expired")"), RequestStatus::expired);
  EXPECT_EQ(refusal<QuoteStatus>(R"("cancelled")"),
            "unknown variant `cancelled`, expected " + kQuoteStatuses);
  EXPECT_EQ(refusal<QuoteStatus>(R"("open")"),
            "unknown variant `open`, expected " + kQuoteStatuses);
  EXPECT_EQ(refusal<RequestStatus>(R"("live")"),
            "unknown variant `live`, expected " + kRequestStatuses);
  // Only the spelling with two l's is known; the other is refused like an unrelated word.
  EXPECT_EQ(refusal<RequestStatus>(R"("canceled")"),
            "unknown variant `canceled`, expected " + kRequestStatuses);
}

TEST(StatusTest, RefusesOtherValues) {
  // Names are matched exactly: a shortened word, a capital letter or a trailing space makes an
  // unknown variant, and the error repeats the input unchanged.
  const std::pair<std::string, std::string> quote_cases[] = {
      {R"("withdraw")", "unknown variant `withdraw`, expected " + kQuoteStatuses},
      {R"("Withdrawn")", "unknown variant `Withdrawn`, expected " + kQuoteStatuses},
      {R"("withdrawn ")", "unknown variant `withdrawn `, expected " + kQuoteStatuses},
  };
  for (const auto& [input, error] : quote_cases)
    EXPECT_EQ(refusal<QuoteStatus>(input), error) << input;

  // The checks go from the outside in: first string or object, then exactly one member, then a
  // known name with null as its value. A repeated name counts as a second member, so two "sell"
  // entries fail just as "buy" with "sell" does.
  const std::pair<std::string, std::string> side_cases[] = {
      {R"("BUY")", "unknown variant `BUY`, expected " + kSides},
      {R"({"Sell":null})", "unknown variant `Sell`, expected " + kSides},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {R"(["buy"])", "invalid type: sequence, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"buy":null,"sell":null})", "invalid value: map, expected map with a single key"},
      {R"({"sell":null,"sell":null})", "invalid value: map, expected map with a single key"},
      {R"({"sell":1})", "invalid type: integer `1`, expected unit"},
      {R"({"sell":{}})", "invalid type: map, expected unit"},
  };
  for (const auto& [input, error] : side_cases) EXPECT_EQ(refusal<Side>(input), error) << input;
}

}  // namespace
}  // namespace exchange::custom
