/*
 * Fixes what the strict parser accepts and the exact sentence for each refusal, including line and
 * column, and then how ParsedText differs from it. The strict parser refuses repeated keys,
 * numbers that do not fit, malformed UTF-8, trailing content, and text beyond the depth or size
 * limits. ParsedText applies the same rules except for repeats: it keeps the last value and
 * remembers which object held the repeat. That memory is tied to the nodes of its own tree, so a
 * copied node is not recognised.
 */
#include "util/json/parse.hpp"
#include "util/json/parsed_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace util::json {
namespace {

// The name becomes part of the generated test name, so it must be unique in the table and use only
// letters and digits, or GoogleTest rejects it.
struct Refused {
  std::string name;
  std::string text;
  std::string sentence;
};

class ParseStrictRefuses : public testing::TestWithParam<Refused> {};

TEST_P(ParseStrictRefuses, WithOneSentence) {
  const auto parsed = parse_strict(GetParam().text);
  ASSERT_FALSE(parsed.has_value()) << GetParam().text;
  EXPECT_EQ(parsed.error(), GetParam().sentence);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseStrictRefuses,
    testing::Values(
        // Repeated keys, at any depth, named with the object's place.
        Refused{"RepeatAtTop", R"({"a":1,"a":2})",
                R"(Invalid JSON: duplicate key "a" in the object at $ (line 1, column 10))"},
        Refused{"RepeatInMember", R"({"x":{"a":1,"a":2}})",
                R"(Invalid JSON: duplicate key "a" in the object at $.x (line 1, column 15))"},
        Refused{"RepeatInArray", "[{\"a\":1},\n {\"b\":1,\"b\":{}}]",
                R"(Invalid JSON: duplicate key "b" in the object at $[1] (line 2, column 11))"},
        Refused{"RepeatUnderOddKey", R"({"a b":[{"k":[],"k":[]}]})",
                R"(Invalid JSON: duplicate key "k" in the object at $["a b"][0] (line 1, column 19))"},
        Refused{"RepeatOfEscapedKey", R"({"\n":1,"\u000a":2})",
                R"(Invalid JSON: duplicate key "\n" in the object at $ (line 1, column 16))"},
        // Integers that do not fit in 64 bits, and doubles out of range.
        Refused{"UnsignedTooBig", "18446744073709551616",
                "Invalid JSON: the integer 18446744073709551616 at $ does not fit in 64 bits "
                "(line 1, column 1)"},
        Refused{"NegativeTooBig", R"({"a":[1,-9223372036854775809]})",
                "Invalid JSON: the integer -9223372036854775809 at $.a[1] does not fit in 64 "
                "bits (line 1, column 9)"},
        Refused{"DoubleOverflows", R"({"a":[1e400]})",
                "Invalid JSON: the number 1e400 at $.a[0] is out of range (line 1, column 7)"},
        Refused{"DoubleOverflowsAtEnd", "-1.5e999",
                "Invalid JSON: the number -1.5e999 at $ is out of range (line 1, column 1)"},
        // Trailing content and broken syntax; the bytes last read are not repeated.
        Refused{"TrailingValue", "{} x",
                "Invalid JSON: syntax error while parsing value - invalid literal; expected end "
                "of input (line 1, column 4)"},
        Refused{"TrailingBracket", "[1]]",
                "Invalid JSON: syntax error while parsing value - unexpected ']'; expected end "
                "of input (line 1, column 4)"},
        Refused{"Empty", "",
                "Invalid JSON: syntax error while parsing value - unexpected end of input; "
                "expected '[', '{', or a literal (line 1, column 1)"},
        Refused{"Unterminated", R"({"secret":"hunter2)",
                "Invalid JSON: syntax error while parsing value - invalid string: missing "
                "closing quote (line 1, column 19)"},
        Refused{"SingleQuotes", "{'a':1}",
                "Invalid JSON: syntax error while parsing object key - invalid literal; expected "
                "string literal (line 1, column 2)"},
        Refused{"Comment", "[1] // note",
                "Invalid JSON: syntax error while parsing value - invalid literal; expected end "
                "of input (line 1, column 5)"},
        // Bytes that are not UTF-8, inside and outside strings.
        Refused{"InvalidByteInString", "[\"a\xff\"]",
                "Invalid JSON: syntax error while parsing value - invalid string: ill-formed "
                "UTF-8 byte (line 1, column 4)"},
        Refused{"OverlongInString", "\"\xc0\xaf\"",
                "Invalid JSON: syntax error while parsing value - invalid string: ill-formed "
                "UTF-8 byte (line 1, column 2)"},
        Refused{"SurrogateInString", "\"\xed\xa0\x80\"",
                "Invalid JSON: syntax error while parsing value - invalid string: ill-formed "
                "UTF-8 byte (line 1, column 3)"},
        Refused{"TruncatedInString", "\"\xe2\x82\"",
                "Invalid JSON: syntax error while parsing value - invalid string: ill-formed "
                "UTF-8 byte (line 1, column 4)"},
        Refused{"LoneEscapedSurrogate", R"("\ud800")",
                "Invalid JSON: syntax error while parsing value - invalid string: surrogate "
                "U+D800..U+DBFF must be followed by U+DC00..U+DFFF (line 1, column 8)"},
        Refused{"InvalidByteOutside", "[1,\xff]",
                "Invalid JSON: syntax error while parsing value - invalid literal (line 1, "
                "column 4)"}),
    [](const testing::TestParamInfo<Refused>& info) { return info.param.name; });

// The spelling decides the stored kind: 7.0 and 7e0 are whole but stay floating point, which lets
// the codecs refuse them for integer types. The last two values are the exact ends of the accepted
// integer range.
TEST(ParseStrict, KeepsIntegersAndDoublesApart) {
  const auto parsed = parse_strict(
      R"({"i":7,"f":7.0,"e":7e0,"neg":-7,"max":18446744073709551615,"min":-9223372036854775808})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const nlohmann::json& v = *parsed;
  EXPECT_TRUE(v["i"].is_number_unsigned());
  EXPECT_TRUE(v["f"].is_number_float());
  EXPECT_TRUE(v["e"].is_number_float());
  EXPECT_TRUE(v["neg"].is_number_integer());
  EXPECT_EQ(v["max"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(v["min"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
}

TEST(ParseStrict, AcceptsValidUtf8AndEscapes) {
  const auto parsed = parse_strict("[\"€𝄞\", \"\\u20ac\\ud834\\udd1e\", \"\\u0000\"]");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ((*parsed)[0], "€𝄞");
  EXPECT_EQ((*parsed)[1], "€𝄞");
  // The length is given explicitly because a comparison with a plain C string would stop at the
  // NUL.
  EXPECT_EQ((*parsed)[2].get<std::string>(), std::string(1, '\0'));
}

// The result is well formed at any depth above zero, so a refusal can come only from the depth
// limit: nested_arrays(2) is [[]].
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The limit is inclusive. The 129th opening bracket is refused as soon as it is read, hence column
// 129.
TEST(ParseStrict, DepthLimit) {
  EXPECT_TRUE(parse_strict(nested_arrays(128)).has_value());
  EXPECT_EQ(parse_strict(nested_arrays(129)).error(),
            "Invalid JSON: nesting deeper than 128 levels (line 1, column 129)");

  // Objects and arrays count alike: in {"a":[{}]} the inner object is the third level and opens at
  // column 7.
  const Limits shallow{.max_depth = 2};
  EXPECT_TRUE(parse_strict(R"({"a":[1]})", shallow).has_value());
  EXPECT_EQ(parse_strict(R"({"a":[{}]})", shallow).error(),
            "Invalid JSON: nesting deeper than 2 levels (line 1, column 7)");
}

TEST(ParseStrict, HugeNestingIsRefusedWithoutRecursion) {
  // Far deeper than any C stack would survive if the parser recursed.
  const auto parsed = parse_strict(std::string(2'000'000, '['));
  ASSERT_FALSE(parsed.has_value());
  // The brackets are never closed, yet the error is about depth and not about the end of input, so
  // parsing stopped at bracket 129.
  EXPECT_EQ(parsed.error(), "Invalid JSON: nesting deeper than 128 levels (line 1, column 129)");
  const auto objects = parse_strict(std::string(1'000'000, '{'));
  // Only the refusal is checked: a second { is already a syntax error, because an object must
  // begin with a key.
  EXPECT_FALSE(objects.has_value());
}

TEST(ParseStrict, SizeLimit) {
  // "[1,2,34]" is exactly 8 bytes, so the limit itself is still allowed.
  const Limits small{.max_bytes = 8};
  EXPECT_TRUE(parse_strict("[1,2,34]", small).has_value());
  EXPECT_EQ(parse_strict("[1,2,345]", small).error(),
            "Invalid JSON: the text is 9 bytes long, more than the limit of 8 bytes");

  // The default: 16 MiB.
  const std::string fits = "\"" + std::string(Limits{}.max_bytes - 2, 'x') + "\"";
  EXPECT_TRUE(parse_strict(fits).has_value());
  // A trailing space is legal JSON, so the size alone causes this refusal.
  EXPECT_EQ(parse_strict(fits + " ").error(),
            "Invalid JSON: the text is 16777217 bytes long, more than the limit of 16777216 bytes");
}

// The message keeps the leading digits and gives the full length, so a huge number cannot flood
// it.
TEST(ParseStrict, LongNumbersAreShortenedInMessages) {
  const std::string digits(100, '9');
  EXPECT_EQ(parse_strict(digits).error(),
            "Invalid JSON: the integer 9999999999999999999999999999999999999999… (100 "
            "characters) at $ does not fit in 64 bits (line 1, column 1)");
}

// A repeat is charged to the object that directly holds it: m repeats "a", while the object that
// replaced the first "a" has no repeat of its own.
TEST(ParsedText, KeepsTheLastOfRepeatedKeysAndListsTheirObjects) {
  const auto parsed = ParsedText::parse(R"({"m":{"a":1,"a":{"b":2}},"n":{"c":[]}})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->root(), nlohmann::json::parse(R"({"m":{"a":{"b":2}},"n":{"c":[]}})"));
  EXPECT_TRUE(parsed->has_repeats());
  EXPECT_TRUE(parsed->repeated(parsed->root().at("m"), "a"));
  EXPECT_FALSE(parsed->repeated(parsed->root().at("n"), "c"));
  EXPECT_FALSE(parsed->repeated(parsed->root().at("m").at("a"), "b"));
  EXPECT_TRUE(parsed->holds(parsed->root().at("m").at("a")));
  // The copy has equal content but is a different node. Lookup goes by identity, so the text
  // neither holds it nor reports its repeat.
  const nlohmann::json copy = parsed->root().at("m");
  EXPECT_FALSE(parsed->holds(copy));
  EXPECT_FALSE(parsed->repeated(copy, "a"));
}

// Comparing with parse_strict instead of fixed sentences keeps the two parsers' wording in step.
// The first text breaks off after a comma, and the second opens a second level where one is
// allowed.
TEST(ParsedText, RefusesWhatTheStrictParseRefusesButRepeats) {
  EXPECT_EQ(ParsedText::parse(R"({"a":1,)").error(), parse_strict(R"({"a":1,)").error());
  EXPECT_EQ(ParsedText::parse("[[1]]", Limits{.max_bytes = 100, .max_depth = 1}).error(),
            parse_strict("[[1]]", Limits{.max_bytes = 100, .max_depth = 1}).error());
}

}  // namespace
}  // namespace util::json
