/*
 * Checks the JSON writers against nlohmann's own output and against hand-written text. The tests
 * move from whole values through dump, to single strings through quote, to piecewise writing
 * through the Writer interface. TextWriter and ValueWriter accept the same begin, key, value and
 * end calls in document order, and take() then hands over the result: text from the one, a json
 * value from the other.
 */
#include "util/json/writer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace util::json {
namespace {

// Values whose text both writers must produce exactly as nlohmann's dump does.
const char* const kValues[] = {
    "null",
    "true",
    "[false,0,-1,18446744073709551615,-9223372036854775808]",
    "[0.1,1.0,-0.0,1.5,100.0,1e+16,1e-05,0.0001,123456789.125,5e-324,1.7976931348623157e+308]",
    R"(["", "plain", "quote\" back\\ slash/", "\b\f\n\r\t", "\u0001\u001f\u007f", "é€𝄞"])",
    R"({"b":1,"a":[],"c":{},"d":[{"x":[1,[2,{}]]}],"":"empty key"})",
};

TEST(Dump, MatchesNlohmannCompactAndIndented) {
  for (const char* text : kValues) {
    const auto value = nlohmann::json::parse(text);
    EXPECT_EQ(dump(value), value.dump()) << text;
    EXPECT_EQ(dump(value, Style::indented), value.dump(2)) << text;
  }
}

TEST(Dump, IndentedLayout) {
  // The source lists "b" first, but nlohmann's default object sorts its keys, so "a" leads the
  // expected text. Empty containers stay on one line.
  const auto value = nlohmann::json::parse(R"({"b":[1,{}],"a":{"x":[]}})");
  EXPECT_EQ(dump(value, Style::indented),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": []\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {}\n"
            "  ]\n"
            "}");
}

TEST(Dump, DoublesThatAreNotNumbersBecomeNull) {
  nlohmann::json value = nlohmann::json::array(
      {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()});
  EXPECT_EQ(dump(value), "[null,null]");
}

TEST(Dump, DeepValuesDoNotRecurse) {
  nlohmann::json value = nlohmann::json::array();
  // Each round wraps the previous value in one more array, moving it so that the growing nest is
  // never copied. With the innermost empty array that makes 200,001 arrays of two brackets each,
  // which is the size expected below.
  for (int i = 0; i < 200'000; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  const std::string text = dump(value);
  EXPECT_EQ(text.size(), 2u * 200'001u);
  EXPECT_EQ(text.substr(0, 3), "[[[");
}

TEST(Quote, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // One U+FFFD for each longest start of a sequence: the truncated "€" is one, 0xff another.
  EXPECT_EQ(quote("a\xe2\x82" "b\xff" "c"), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\"");
  // After 0xed only 0x80 to 0x9f may follow, so 0xed is broken by itself and the two continuation
  // bytes are each broken too: three replacements.
  EXPECT_EQ(quote("\xed\xa0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");  // a surrogate
  EXPECT_EQ(quote("\xc0\xaf"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");                 // overlong
}

// Plain text is copied in runs of eight bytes: a byte that needs escaping, or a longer sequence,
// is found wherever it falls within or across those runs.
TEST(Quote, FindsEveryEscapeAtEveryPositionOfALongRun) {
  const std::string plain = "abcdefghijklmnopqrstuvwx";
  for (const std::string special : {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", " ", "é", "€", "𝄞"}) {
    // The bound is inclusive, so the last round puts the special text after all 24 plain bytes.
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      std::string text = plain;
      text.insert(at, special);
      EXPECT_EQ(quote(text), nlohmann::json(text).dump()) << "at " << at;
    }
  }
}

TEST(Writers, BothWritersAgreeOnBrokenText) {
  TextWriter text;
  ValueWriter value;
  for (Writer* w : {static_cast<Writer*>(&text), static_cast<Writer*>(&value)}) {
    w->begin_object();
    w->key("k\xff");
    w->string("v\xe2\x82");
    w->end_object();
  }
  const nlohmann::json built = value.take();
  EXPECT_EQ(text.take(), "{\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"}");
  EXPECT_EQ(built.dump(), "{\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"}");  // nlohmann no longer throws
}

TEST(TextWriter, KeepsTheOrderWritten) {
  TextWriter w(Style::indented);
  w.begin_object();
  w.key("z");
  w.begin_array();
  w.integer(-1);
  w.unsigned_integer(2);
  w.end_array();
  w.key("a");
  // A whole value dropped in at depth one takes on the surrounding indentation. Its own keys come
  // out sorted, while "z" and "a" keep the order of the calls.
  w.value(nlohmann::json::parse(R"({"y":null,"x":true})"));
  w.end_object();
  EXPECT_EQ(w.take(),
            "{\n  \"z\": [\n    -1,\n    2\n  ],\n  \"a\": {\n    \"x\": true,\n    \"y\": null\n  }\n}");
}

}  // namespace
}  // namespace util::json
