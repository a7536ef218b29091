/*
 * Pins the JSON adapters that go beyond plain values: maps with typed keys, sets, fixed-length
 * arrays, untagged variants and members omitted when empty. Most checks decode some JSON through a
 * codec, then compare either the value written back or the failure sentence. Reading from text and
 * reading from an already parsed nlohmann value are tested as separate paths, because only the
 * text still shows repeated keys. The local structs receive their JSON form through functions
 * overloaded on a Tag of the type, so those declarations must precede the tests that use them.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <variant>

#include "util/json/json.hpp"
#include "util/json/sample_records.hpp"

namespace util::json {

// Declared outside the unnamed namespace: a codec declaration is never defined.
namespace untagged_sample {

// An untagged variant wrapped in a struct, read through the struct's member.
struct Wide {
  std::string a;
  std::string b;
  bool operator==(const Wide&) const = default;
};
struct Narrow {
  std::string a;
  bool operator==(const Narrow&) const = default;
};
// The order of the alternatives is the order in which they are tried. Wide needs both fields, so
// {"a":"1"} fails there and falls through to Narrow, while {"a":"1","b":"2"} stops at Wide.
struct Row {
  using Alternatives = std::variant<Wide, Narrow>;
  Alternatives row;
  bool operator==(const Row&) const = default;
};

// The Tag argument only selects the overload. The static record is built on the first call and
// returned by reference, so later calls reuse it.
const Record<Wide>& json_record(Tag<Wide>) {
  static const auto record = Record<Wide>("Wide").required("a", &Wide::a).required("b", &Wide::b);
  return record;
}
const Record<Narrow>& json_record(Tag<Narrow>) {
  static const auto record = Record<Narrow>("Narrow").required("a", &Narrow::a);
  return record;
}
// Argument-dependent lookup can find this function although std::variant lives in std, because
// Wide and Narrow are template arguments of the variant. The string is the name that appears in
// the failure sentence.
const UntaggedVariant<Row::Alternatives>& json_untagged(Tag<Row::Alternatives>) {
  static const UntaggedVariant<Row::Alternatives> variant("Row");
  return variant;
}
// Row leaves no trace of its own in the JSON: Row{Narrow{"1"}} is written as {"a":"1"}, without a
// "row" key.
MemberCodec<&Row::row> json_codec(Tag<Row>);

}  // namespace untagged_sample

namespace {

using untagged_sample::Narrow;
using untagged_sample::Row;
using untagged_sample::Wide;

// Keys that must be lower-case letters; anything else is refused by the key type itself.
struct LowerKey {
  using key_type = std::string;
  // A refusal must both record the error in cx and return nullopt; the map's BadKeys rule then
  // decides whether the error surfaces or the entry is dropped. "No" stops at 'N'. An empty name
  // passes, since the loop never runs.
  static std::optional<std::string> read(const std::string& name, ReadContext& cx) {
    for (const char c : name) {
      if (c < 'a' || c > 'z') {
        cx.invalid_value(nlohmann::json(name), "a lower-case name");
        return std::nullopt;
      }
    }
    return name;
  }
  static std::string write(const std::string& key) { return key; }
};

using Strict = KeyedMapCodec<Codec<sample::Leg>>;
using LastWins = KeyedMapCodec<Codec<sample::Leg>, TextKey, MapRules{Repeats::keep_last}>;
using Lower = KeyedMapCodec<Codec<std::uint64_t>, LowerKey>;
using LowerSkipping =
    KeyedMapCodec<Codec<std::uint64_t>, LowerKey, MapRules{Repeats::refuse, BadKeys::skip}>;
using ById = KeyedMapCodec<Codec<bool>, DecimalKey>;

template <typename C>
std::string from_text(const std::string& text) {
  // C supplies both the value type and the codec, so the value is read and written back under the
  // same rules.
  const auto read = decode_text<typename C::value_type, C>(text);
  return read ? "ok " + to_text<typename C::value_type, C>(*read) : read.error();
}

template <typename C>
std::string from_value(const std::string& text) {
  // Here nlohmann parses first and keeps the last of any repeated keys, so the codec cannot see
  // them. Malformed text throws instead of giving a failure sentence.
  const auto read = decode<typename C::value_type, C>(nlohmann::json::parse(text));
  return read ? "ok " + to_text<typename C::value_type, C>(*read) : read.error();
}

constexpr const char* kLegA = R"({"asset":"A","strike":"1","side":"buy"})";
constexpr const char* kLegB = R"({"asset":"B","strike":"2","side":"sell"})";

TEST(KeyedMap, RepeatedKeyInTextIsRefusedOrKeepsTheLast) {
  const std::string twice = std::string(R"({"x":)") + kLegA + R"(,"x":)" + kLegB + "}";
  EXPECT_EQ(from_text<Strict>(twice), "duplicate key `x`");
  EXPECT_EQ(from_text<LastWins>(twice), std::string(R"(ok {"x":)") + kLegB + "}");
  // Nested: the path names the map that held the repeat.
  using Nested = KeyedMapCodec<Strict>;
  EXPECT_EQ(from_text<Nested>(R"({"outer":{"y":)" + std::string(kLegA) + R"(,"y":)" + kLegA +
                              "}}"),
            "outer: duplicate key `y`");
  // An in-memory value has merged its repeats already: both rules read it.
  EXPECT_EQ(from_value<Strict>(twice), std::string(R"(ok {"x":)") + kLegB + "}");
}

// Repeats::keep_last governs the keys of the map alone. The repeated `asset` belongs to the record
// under "x", which applies its own rule, and the path says so.
TEST(KeyedMap, RecordsInsideRefuseTheirOwnRepeatsWhateverTheMapRule) {
  EXPECT_EQ(from_text<LastWins>(R"({"x":{"asset":"A","asset":"B","strike":"1","side":"buy"}})"),
            "x: duplicate field `asset`");
}

// The std::function hides which codec is used, so one table can mix maps with different key and
// value types.
struct Case {
  std::string name;
  std::function<std::string(const std::string&)> read;
  std::string input;
  std::string expected;
};

class KeyedMapCases : public testing::TestWithParam<Case> {};

TEST_P(KeyedMapCases, ReadAndWriteBack) {
  EXPECT_EQ(GetParam().read(GetParam().input), GetParam().expected) << GetParam().name;
}

// Output follows the order of the decoded keys, not of the input: ids "10", "9", "0" come back as
// 0, 9, 10, where text order would put "10" before "9". The id limits are 2^64-1, accepted, and
// 2^64, refused. "09" and "+9" are refused although they denote a number. With BadKeys::skip, the
// value under "No" may be of the wrong type without causing an error, but a good key's value is
// still checked.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyedMapCases,
    testing::Values(
        Case{"text keys in order", from_text<Strict>,
             std::string(R"({"b":)") + kLegB + R"(,"a":)" + kLegA + "}",
             std::string(R"(ok {"a":)") + kLegA + R"(,"b":)" + kLegB + "}"},
        Case{"not an object", from_text<Strict>, "[]", "invalid type: sequence, expected a map"},
        Case{"value failure names its key", from_text<Strict>, R"({"a b":{"asset":"A"}})",
             R"(["a b"]: missing field `strike`)"},
        Case{"bad key refused", from_text<Lower>, R"({"ok":1,"No":2})",
             R"(invalid value: string "No", expected a lower-case name)"},
        Case{"bad key skipped", from_text<LowerSkipping>, R"({"ok":1,"No":2})", R"(ok {"ok":1})"},
        Case{"skipped key's value is not read", from_text<LowerSkipping>, R"({"No":"x"})", "ok {}"},
        Case{"good key's value still checked", from_text<LowerSkipping>, R"({"ok":"x"})",
             R"(ok: invalid type: string "x", expected u64)"},
        Case{"decimal ids in numeric order", from_text<ById>, R"({"10":true,"9":false,"0":true})",
             R"(ok {"0":true,"9":false,"10":true})"},
        Case{"leading zero", from_text<ById>, R"({"09":true})",
             "invalid map key: expected a decimal u64"},
        Case{"sign", from_text<ById>, R"({"+9":true})", "invalid map key: expected a decimal u64"},
        Case{"too large", from_text<ById>, R"({"18446744073709551616":true})",
             "invalid map key: expected a decimal u64"},
        Case{"largest", from_text<ById>, R"({"18446744073709551615":true})",
             R"(ok {"18446744073709551615":true})"},
        Case{"plain map keeps the last", from_text<MapCodec<Codec<bool>>>,
             R"({"a":true,"a":false})", R"(ok {"a":false})"}));

TEST(SetCodec, RepeatsAreKeptOnceInOrder) {
  EXPECT_EQ(to_text(decode_text<std::set<std::string>>(R"(["b","a","b"])").value()),
            R"(["a","b"])");
  EXPECT_EQ(decode_text<std::set<std::string>>(R"(["a",1])").error(),
            "[1]: invalid type: integer `1`, expected a string");
  EXPECT_EQ(decode_text<std::set<std::string>>("{}").error(),
            "invalid type: map, expected a sequence");
}

TEST(UntaggedVariant, FirstAcceptingAlternativeWins) {
  EXPECT_EQ(decode_text<Row>(R"({"a":"1","b":"2"})").value(), (Row{Wide{"1", "2"}}));
  EXPECT_EQ(decode_text<Row>(R"({"a":"1"})").value(), (Row{Narrow{"1"}}));
  // The alternative held decides what is written, and nothing in the output names it.
  EXPECT_EQ(to_text(Row{Narrow{"1"}}), R"({"a":"1"})");
  EXPECT_EQ(to_text(Row{Wide{"1", "2"}}), R"({"a":"1","b":"2"})");
}

// Why each alternative failed is dropped in favour of one sentence. The path leading to the
// variant survives: the second row of the list is reported at [1].
TEST(UntaggedVariant, NoAlternativeGivesOneSentence) {
  EXPECT_EQ(decode_text<Row>(R"({"a":1})").error(),
            "data did not match any variant of untagged enum Row");
  EXPECT_EQ(decode_text<std::vector<Row>>(R"([{"a":"1"},{}])").error(),
            "[1]: data did not match any variant of untagged enum Row");
  // A repeated key in the text is refused inside each alternative as well.
  EXPECT_EQ(decode_text<Row>(R"({"a":"1","a":"2"})").error(),
            "data did not match any variant of untagged enum Row");
}

}  // namespace
}  // namespace util::json

namespace util::json {
namespace {

// A wrong length is reported for the array as a whole with the count found, while a bad element is
// reported at its zero-based index: -6 is the sixth element, hence [5].
TEST(ArrayCodec, ExactlyNElements) {
  using Six = std::array<std::uint64_t, 6>;
  EXPECT_EQ(to_text(decode_text<Six>("[1,2,3,4,5,6]").value()), "[1,2,3,4,5,6]");
  EXPECT_EQ(decode_text<Six>("[1,2,3,4,5]").error(),
            "invalid length 5, expected an array of length 6");
  EXPECT_EQ(decode_text<Six>("[1,2,3,4,5,6,7]").error(),
            "invalid length 7, expected an array of length 6");
  EXPECT_EQ(decode_text<Six>("[1,2,3,4,5,-6]").error(),
            "[5]: invalid value: integer `-6`, expected u64");
  EXPECT_EQ(decode_text<Six>("null").error(),
            "invalid type: null, expected an array of length 6");
}

// A defaulted member that is left out when it holds nothing, by its codec's own test.
struct Counts {
  std::array<std::optional<std::uint64_t>, 2> limits;
  bool operator==(const Counts&) const = default;
};
// Reading and writing are inherited from the array codec; only the emptiness test is added. One
// filled slot is enough to count as something, so {nullopt, 5} is written in full and keeps its
// positions.
struct CountsCodec : Codec<std::array<std::optional<std::uint64_t>, 2>> {
  static bool holds_nothing(const value_type& value) { return !value[0] && !value[1]; }
};

}  // namespace

// Absent::omit works in both directions: a missing "limits" reads as the default value, and a
// value for which CountsCodec::holds_nothing is true is not written.
const Record<Counts>& json_record(Tag<Counts>) {
  static const auto record =
      Record<Counts>("Counts").defaulted<CountsCodec>("limits", &Counts::limits, Absent::omit);
  return record;
}

namespace {

TEST(DefaultedMember, OmittedWhenItHoldsNothing) {
  EXPECT_EQ(to_text(Counts{}), "{}");
  EXPECT_EQ(to_text(Counts{{std::nullopt, 5}}), R"({"limits":[null,5]})");
  EXPECT_EQ(decode_text<Counts>("{}").value(), Counts{});
  EXPECT_EQ(decode_text<Counts>(R"({"limits":[null,5]})").value(), (Counts{{std::nullopt, 5}}));
  // Present, it must hold a value of its type: null is not an absent array.
  EXPECT_EQ(decode_text<Counts>(R"({"limits":null})").error(),
            "limits: invalid type: null, expected an array of length 2");
}

}  // namespace
}  // namespace util::json
