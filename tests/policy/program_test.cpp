/*
 * Checks the reader and the two writers of the policy/v1 JSON document. Most cases take the
 * compact text of format_example(), change one piece of it with with(), and pass the result to
 * read_text. Reading checks the size first and then the closed structure, while bounds on values
 * are left to compilation. What has been read must survive both to_compact and to_pretty
 * unchanged.
 */
#include "agent/rfq/policy/program.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "policy/error_of.hpp"

namespace agent::rfq::policy {
namespace {

// One error covers every structural refusal, so the tests below cannot tell from it which part of
// a document was at fault.
const Error kSchema{"policy_schema",
                    "Expected the closed policy/v1 document; unknown fields, code and non-string "
                    "decimals are not allowed"};
const Error kSize{"policy_size", "Policy JSON exceeds 32768 bytes"};

const std::string kExample = to_compact(format_example());

// A text (by default the example's compact text) with one piece replaced; the piece must be
// there exactly once.
std::string with(const std::string& from, const std::string& to,
                 std::string text = kExample) {
  // A piece that occurred twice could change the wrong place, and a missing one would leave
  // nothing to test. If it is missing, replace() throws std::out_of_range for the position npos,
  // so the unchanged example is not used by mistake.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// Reverses the members of every object at every depth. Lists keep their order, because the order
// of their items is part of the value and the result must still equal the example.
nlohmann::ordered_json reversed(const nlohmann::ordered_json& value) {
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : value) out.push_back(reversed(item));
    return out;
  }
  if (!value.is_object()) return value;
  // ordered_json keeps members in the order of insertion, so collecting them first and inserting
  // them from the back turns the order round.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> members;
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), *it);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto it = members.rbegin(); it != members.rend(); ++it) out[it->first] = reversed(it->second);
  return out;
}

TEST(ProgramTest, FormatExampleReadsAndWritesItsFixedTexts) {
  // The fixed sizes catch any change in the written form, even one that the reader would accept.
  EXPECT_EQ(kExample.size(), 788u);
  const std::string text = format_example_text();
  EXPECT_EQ(text.size(), 1199u);
  EXPECT_EQ(text.back(), '\n');
  // The pretty text has no blank line, keeps an empty list on one line and ends in a single
  // newline after the closing brace.
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  EXPECT_NE(text.find("  \"correlations\": [],\n"), std::string::npos);
  EXPECT_NE(text.find("    \"maxPayoutUsd\": \"10000.000000\"\n"), std::string::npos);
  EXPECT_EQ(text.rfind("}\n"), text.size() - 2);

  const auto from_pretty = read_text(text);
  ASSERT_TRUE(from_pretty);
  EXPECT_EQ(*from_pretty, format_example());
  const auto from_compact = read_text(kExample);
  ASSERT_TRUE(from_compact);
  EXPECT_EQ(*from_compact, format_example());
  // Both forms come back byte for byte.
  EXPECT_EQ(to_compact(*from_pretty), kExample);
  // to_pretty itself writes no final newline; format_example_text() has one.
  EXPECT_EQ(to_pretty(*from_compact) + "\n", text);
}

TEST(ProgramTest, KeysInAnyOrderAreWrittenInTheirFixedOrder) {
  const std::string backwards = reversed(nlohmann::ordered_json::parse(kExample)).dump();
  ASSERT_NE(backwards, kExample);
  // Confirms that the reversal took effect: the last two top-level keys of the example now come
  // first.
  ASSERT_EQ(backwards.find("{\"maxMoveBps\":\"50\",\"quoteValidityMs\""), 0u);
  const auto program = read_text(backwards);
  ASSERT_TRUE(program);
  EXPECT_EQ(*program, format_example());
  EXPECT_EQ(to_compact(*program), kExample);
}

TEST(ProgramTest, SizeCapCountsBytesBeforeReading) {
  // The example's 788 bytes are followed by 31,980 spaces. White space after the document is
  // allowed, so exactly 32,768 bytes are still read, and one more space is refused for size.
  std::string exact = kExample + std::string(kMaxPolicyBytes - kExample.size(), ' ');
  ASSERT_EQ(exact.size(), 32768u);
  EXPECT_TRUE(read_text(exact));
  EXPECT_EQ(error_of(read_text(exact + " ")), kSize);
  // This text is not valid JSON either. The size error shows that the length is tested before any
  // parsing.
  EXPECT_EQ(error_of(read_text(std::string(32769, '{'))), kSize);
  std::string euros;
  for (int i = 0; i < 11000; ++i) euros += "\xE2\x82\xAC";  // 11,000 characters, 33,000 bytes
  // Counted in characters the text would fit, but each euro sign takes three bytes in UTF-8.
  EXPECT_EQ(error_of(read_text(euros)), kSize);
  // Just under the cap, the same characters are read (and refused as a document).
  EXPECT_EQ(error_of(read_text(euros.substr(0, 32766))), kSchema);
}

TEST(ProgramTest, RefusesEverythingButTheClosedDocument) {
  // Each text is a near miss of the example. Both volatility points have a sigma of 0.4, so the
  // pieces that end in "}]" select the last one and stay unique; the net edge works the same way.
  // The number cases sit just outside what a field can hold: 18446744073709551616 is 2^64,
  // 9223372036854.775808 USD is 2^63 micro-USD, and 0.0000001 needs a seventh decimal place.
  // Integers must be plain digits, so 2000.0, 2e3 and -0 are refused although their values are
  // whole.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"empty text", ""},
      {"white space only", "   "},
      {"not JSON", "policy"},
      {"a list", "[" + kExample + "]"},
      {"text after the document", kExample + "x"},
      {"a second document", kExample + kExample},
      {"a key at the top", with("\"maxMoveBps\":\"50\"", "\"maxMoveBps\":\"50\",\"extra\":1")},
      {"a key in coverage", with("\"maxSize\":\"2\"", "\"maxSize\":\"2\",\"minSize\":\"1\"")},
      {"a key in a grid point",
       with("{\"horizonMs\":900000,", "{\"horizonMs\":900000,\"weight\":\"1\",")},
      {"a key in the context",
       with("\"asset\":\"BTCUSDT\"", "\"asset\":\"BTCUSDT\",\"venue\":\"x\"")},
      {"a key in a rule", with("{\"blockKind\":\"digital\",", "{\"blockKind\":\"digital\",\"x\":0,")},
      {"a repeated key with equal values",
       with("\"priceMaxAgeMs\":2000", "\"priceMaxAgeMs\":2000,\"priceMaxAgeMs\":2000")},
      {"a repeated key in the context",
       with("\"asset\":\"BTCUSDT\"", "\"asset\":\"BTCUSDT\",\"asset\":\"BTCUSDT\"")},
      {"a missing key", with("\"quoteValidityMs\":15000,", "")},
      {"a missing context member", with("\"source\":\"binance-usdm-perp\",", "")},
      {"the context as a list",
       with("{\"asset\":\"BTCUSDT\",\"source\":\"binance-usdm-perp\","
            "\"settlement\":\"usdm_perp_1m_candle_close_ending_at_T\"}",
            "[\"BTCUSDT\",\"binance-usdm-perp\",\"usdm_perp_1m_candle_close_ending_at_T\"]")},
      {"a numeric stale band", with("\"maxMoveBps\":\"50\"", "\"maxMoveBps\":50")},
      {"a numeric sigma", with("\"sigma\":\"0.4\"}]", "\"sigma\":0.4}]")},
      {"a numeric rho", with("\"correlations\":[]",
                             "\"correlations\":[{\"left\":\"A\",\"right\":\"B\",\"rho\":0.5}]")},
      {"a numeric edge", with("\"netEdge\":\"0.01\"}]", "\"netEdge\":0.01}]")},
      {"a numeric size", with("\"maxSize\":\"2\"", "\"maxSize\":2")},
      {"an integer as text", with("\"priceMaxAgeMs\":2000", "\"priceMaxAgeMs\":\"2000\"")},
      {"an integer with a fraction", with("\"priceMaxAgeMs\":2000", "\"priceMaxAgeMs\":2000.0")},
      {"an integer with an exponent", with("\"priceMaxAgeMs\":2000", "\"priceMaxAgeMs\":2e3")},
      {"a negative integer", with("\"priceMaxAgeMs\":2000", "\"priceMaxAgeMs\":-1")},
      {"a signed zero", with("\"priceMaxAgeMs\":2000", "\"priceMaxAgeMs\":-0")},
      {"a signed horizon", with("{\"horizonMs\":900000,", "{\"horizonMs\":-900000,")},
      {"an integer above 64 bits",
       with("\"priceMaxAgeMs\":2000", "\"priceMaxAgeMs\":18446744073709551616")},
      {"a null integer", with("\"priceMaxAgeMs\":2000", "\"priceMaxAgeMs\":null")},
      {"another version", with("\"policy/v1\"", "\"policy/v2\"")},
      {"the version in capitals", with("\"policy/v1\"", "\"POLICY/V1\"")},
      {"the version with spaces", with("\"policy/v1\"", "\" policy/v1\"")},
      {"another model", with("\"lognormal-marginals/v1\"", "\"normal-marginals/v1\"")},
      {"a block kind in capitals", with("\"digital\"", "\"Digital\"")},
      {"an unknown block kind", with("\"digital\"", "\"binary\"")},
      {"a signed payout", with("\"10000.000000\"", "\"-1\"")},
      {"a payout with an exponent", with("\"10000.000000\"", "\"1e4\"")},
      {"a payout finer than a micro-dollar", with("\"10000.000000\"", "\"0.0000001\"")},
      {"a payout above 2^63 - 1 micro-USD", with("\"10000.000000\"", "\"9223372036854.775808\"")},
      {"a numeric payout", with("\"10000.000000\"", "10000")},
      {"a context member that is not text", with("\"asset\":\"BTCUSDT\"", "\"asset\":7")},
      {"a list as an object", with("\"correlations\":[]", "\"correlations\":{}")},
      {"a record as a list", with("\"coverage\":{\"minHorizonMs\":900000,\"maxHorizonMs\":2592000000,"
                                  "\"maxSize\":\"2\",\"maxPayoutUsd\":\"10000.000000\"}",
                                  "\"coverage\":[900000,2592000000,\"2\",\"10000.000000\"]")},
  };
  for (const auto& [what, text] : refused) {
    EXPECT_EQ(error_of(read_text(text)), kSchema) << what;
  }
}

// These documents have the right structure but may hold values that make no usable policy, such as
// a sigma of "abc" or an empty volatility list. The reader accepts them, so a successful read does
// not mean that the program compiles.
TEST(ProgramTest, ReadingLeavesValueBoundsToCompilation) {
  const struct {
    std::string what;
    std::string text;
  } accepted[] = {
      {"white space around", " \t\r\n" + kExample + "\n\t "},
      {"no stale band", with(",\"maxMoveBps\":\"50\"", "")},
      {"a null stale band", with("\"maxMoveBps\":\"50\"", "\"maxMoveBps\":null")},
      {"zero and the largest integer",
       with("\"priceMaxAgeMs\":2000,\"modelMaxAgeMs\":3600000",
            "\"priceMaxAgeMs\":0,\"modelMaxAgeMs\":18446744073709551615")},
      {"a condition rule", with("\"digital\"", "\"condition\"")},
      {"a sigma that is no number", with("\"sigma\":\"0.4\"}]", "\"sigma\":\"abc\"}]")},
      {"empty lists",
       with("\"vol\":[{\"horizonMs\":900000,\"sigma\":\"0.4\"},{\"horizonMs\":2592000000,"
            "\"sigma\":\"0.4\"}]",
            "\"vol\":[]")},
      {"the largest payout", with("\"10000.000000\"", "\"9223372036854.775807\"")},
      {"an empty source", with("\"binance-usdm-perp\"", "\"\"")},
  };
  for (const auto& c : accepted) {
    const auto program = read_text(c.text);
    ASSERT_TRUE(program) << c.what;
    // Whatever was read is written so that it reads back to the same record.
    EXPECT_EQ(read_text(to_compact(*program)).value_or(Program{}), *program) << c.what;
    // With value_or, a failed read turns into a default Program and shows up as a mismatch under
    // the case's name, instead of as an exception from value().
    EXPECT_EQ(read_text(to_pretty(*program)).value_or(Program{}), *program) << c.what;
  }
  const auto absent = read_text(with(",\"maxMoveBps\":\"50\"", ""));
  const auto null = read_text(with("\"maxMoveBps\":\"50\"", "\"maxMoveBps\":null"));
  ASSERT_TRUE(absent && null);
  EXPECT_EQ(*absent, *null);
  EXPECT_FALSE(absent->max_move_bps);
  // An absent band and a null one read as the same record, so the writer has one form for both and
  // puts the null in explicitly.
  EXPECT_NE(to_compact(*absent).find(",\"maxMoveBps\":null}"), std::string::npos);
}

TEST(ProgramTest, TextsComeBackAsSubmittedAndMoneyInCanonicalForm) {
  // The inner call changes the sigma first, and the outer call then replaces the payout in that
  // text.
  const auto program = read_text(
      with("\"10000.000000\"", "\"10000\"",
           with("{\"horizonMs\":900000,\"sigma\":\"0.4\"}",
                "{\"horizonMs\":900000,\"sigma\":\"0.40\"}")));
  ASSERT_TRUE(program);
  EXPECT_EQ(program->assets[0].vol[0].sigma, "0.40");
  // Money is parsed into micro-USD, 10,000 × 1,000,000, so its spelling is lost. The sigma is kept
  // as text and comes back as "0.40".
  EXPECT_EQ(program->coverage.max_payout_usd, 10000000000u);
  const std::string text = to_compact(*program);
  EXPECT_NE(text.find("\"sigma\":\"0.40\""), std::string::npos);
  EXPECT_NE(text.find("\"maxPayoutUsd\":\"10000.000000\""), std::string::npos);

  // The written form has six decimal places and no needless leading zeros: "007" becomes 7.000000.
  // More than six places are accepted if the extra digits are zeros, so "1.2500000000" is
  // 1,250,000 micro-USD.
  const struct {
    std::string in;
    std::uint64_t micros;
    std::string out;
  } money[] = {{"1.2500000000", 1250000, "1.250000"},
               {"007", 7000000, "7.000000"},
               {"0", 0, "0.000000"},
               {"0.000001", 1, "0.000001"},
               {"9223372036854.775807", 9223372036854775807u, "9223372036854.775807"}};
  for (const auto& m : money) {
    const auto read = read_text(with("\"10000.000000\"", "\"" + m.in + "\""));
    ASSERT_TRUE(read) << m.in;
    EXPECT_EQ(read->coverage.max_payout_usd, m.micros) << m.in;
    EXPECT_NE(to_compact(*read).find("\"maxPayoutUsd\":\"" + m.out + "\""), std::string::npos);
  }

  // Strings keep every character; the writers escape only what JSON requires.
  Program odd = format_example();
  // The value holds a real tab, quotes, a backslash, a control character and multi-byte UTF-8. The
  // space after \x01 is needed, since a hex escape would otherwise take in the letters "caf" as
  // further digits.
  odd.assets[0].context.source = "tab\there \"quoted\" back\\slash \x01 caf\xC3\xA9 \xE2\x82\xAC";
  const std::string written = to_compact(odd);
  EXPECT_NE(written.find(R"("tab\there \"quoted\" back\\slash \u0001 café €")"),
            std::string::npos);
  EXPECT_EQ(read_text(written).value_or(Program{}), odd);
  EXPECT_EQ(read_text(to_pretty(odd)).value_or(Program{}), odd);
}

}  // namespace
}  // namespace agent::rfq::policy
