/*
 * Pins down the exact behaviour of the record kit on the sample records: which inputs are refused,
 * with what message and path, and what text is written. The table-driven part parses JSON text
 * with nlohmann first and decodes the resulting value, so it sees sorted keys without repeats. A
 * second part decodes straight from text, where repeated keys, size and depth limits and error
 * positions can still be observed. The last part checks both writers and then feeds their output
 * back to the readers. Messages are compared as whole strings, so any change of wording in the kit
 * shows up here.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/json/json.hpp"
#include "util/json/sample_records.hpp"

namespace util::json {
namespace {

using sample::Band;
using sample::Block;
using sample::Input;
using sample::Leg;
using sample::Request;
using sample::Side;
using sample::Structure;

// Sets each member to something other than its default, so a member lost on the way shows up in a
// comparison. The weights are given as b, a on purpose: std::map sorts them, and the expected
// texts list a first.
Band full_band() {
  Band band;
  band.asset = "BTC";
  band.max_move_bps = "50";
  band.expiry = -3;
  band.max_live_quotes = 7;
  band.legs = {Leg{"BTC", "65000.5", Side::sell}};
  band.weights = {{"b", 0.5}, {"a", 1.0}};
  return band;
}

// ---- reading: one table per record, inputs as JSON text read from an in-memory value ----

struct ReadCase {
  // Becomes part of the gtest test name, so it must be unique within its table and contain only
  // letters, digits and underscores.
  std::string name;
  std::string input;
  std::string error;  // empty: the input reads
};

// Returns the error text, or an empty string on success, which is how a table row with an empty
// error expects the input to read. The parse throws on malformed JSON, so rows must hold valid
// JSON. It also merges repeated keys before decode sees them, which is why repeats are tested
// through decode_text instead.
template <typename T>
std::string read_error(const std::string& text) {
  const auto read = decode<T>(nlohmann::json::parse(text));
  return read ? std::string() : read.error();
}

// A named fixture per record type keeps the tables apart, since a parameterized suite runs each of
// its tests on each of its rows.
class BandReading : public testing::TestWithParam<ReadCase> {};
TEST_P(BandReading, Refusals) {
  EXPECT_EQ(read_error<Band>(GetParam().input), GetParam().error) << GetParam().input;
}
// Band skips unknown keys while the nested Leg refuses them, so the same kind of extra key is fine
// at the top and an error under legs[0]. In positional form an optional may be null but not left
// off: ["A"] stops at length 1. A defaulted member may be missing, and it counts as filled:
// ["A",null,null] supplies three elements, maxLiveQuotes takes the fourth place by default, and
// legs then fails with length 4. Of several missing members the first declared is reported, here
// asset before legs.
INSTANTIATE_TEST_SUITE_P(
    Cases, BandReading,
    testing::Values(
        ReadCase{"Full", R"({"asset":"A","max_move_bps":"5","expiry":1,"maxLiveQuotes":2,
                             "legs":[],"weights":{}})", ""},
        ReadCase{"OptionalsMissingOrNull", R"({"asset":"A","max_move_bps":null,"legs":[],
                                               "weights":{}})", ""},
        ReadCase{"UnknownSkipped", R"({"asset":"A","legs":[],"weights":{},"zzz":{"x":1}})", ""},
        ReadCase{"FirstMissingInDeclarationOrder", R"({"weights":{}})", "missing field `asset`"},
        ReadCase{"LaterMissing", R"({"asset":"A","weights":{}})", "missing field `legs`"},
        ReadCase{"MoneyAsNumber", R"({"asset":"A","max_move_bps":50,"legs":[],"weights":{}})",
                 "max_move_bps: invalid type: integer `50`, expected a string"},
        ReadCase{"CustomCodecInOptional",
                 R"({"asset":"A","max_move_bps":"5.","legs":[],"weights":{}})",
                 R"(max_move_bps: invalid value: string "5.", expected a decimal string)"},
        ReadCase{"NestedRecordPath",
                 R"({"asset":"A","legs":[{"asset":"B","strike":"1","side":"buy"},
                                          {"asset":"B","strike":"x","side":"buy"}],"weights":{}})",
                 R"(legs[1].strike: invalid value: string "x", expected a decimal string)"},
        ReadCase{"NestedPositionalRecordPath",
                 R"({"asset":"A","legs":[["B",5,"buy"]],"weights":{}})",
                 "legs[0].strike: invalid type: integer `5`, expected a string"},
        ReadCase{"NestedStrictRecord",
                 R"({"asset":"A","legs":[{"asset":"B","strike":"1","side":"buy","x":0}],
                     "weights":{}})",
                 "legs[0]: unknown field `x`, expected one of `asset`, `strike`, `side`"},
        ReadCase{"EnumInNestedRecord",
                 R"({"asset":"A","legs":[{"asset":"B","strike":"1","side":"hold"}],"weights":{}})",
                 "legs[0].side: unknown variant `hold`, expected `buy` or `sell`"},
        ReadCase{"MapPath", R"({"asset":"A","legs":[],"weights":{"x":"1"}})",
                 R"(weights.x: invalid type: string "1", expected f64)"},
        ReadCase{"WrongKind", R"("A")", R"(invalid type: string "A", expected struct Band)"},
        ReadCase{"Positional", R"(["A",null,null,3,[],{}])", ""},
        ReadCase{"PositionalShortAfterDefault", R"(["A",null,null])",
                 "invalid length 4, expected struct Band with 6 elements"},
        ReadCase{"PositionalOptionalLeftOff", R"(["A"])",
                 "invalid length 1, expected struct Band with 6 elements"},
        ReadCase{"PositionalTooLong", R"(["A",null,null,3,[],{},0])",
                 "invalid length 7, expected fewer elements in array"},
        ReadCase{"PositionalElementNamed", R"(["A",null,"soon",3,[],{}])",
                 R"(expiry: invalid type: string "soon", expected i64)"}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

class InputReading : public testing::TestWithParam<ReadCase> {};
TEST_P(InputReading, Refusals) {
  EXPECT_EQ(read_error<Input>(GetParam().input), GetParam().error) << GetParam().input;
}
// Lengths in the positional messages leave out the tag: ["reset"] has length 0 and ["reset",7,8]
// has length 2. An empty array has no tag at all, so it reports the missing `action` rather than a
// length. Tags match by exact case, so "Reset" is unknown. Problems with the tag's own value carry
// the path "action", while a missing tag or member is reported on the enclosing object.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputReading,
    testing::Values(
        ReadCase{"Snapshot", R"({"action":"snapshot"})", ""},
        ReadCase{"SnapshotHasNoFields", R"({"action":"snapshot","expectedRevision":3})",
                 "unknown field `expectedRevision`, there are no fields"},
        ReadCase{"OneFieldList", R"({"action":"reset","expectedRevision":3,"x":1})",
                 "unknown field `x`, expected `expectedRevision`"},
        ReadCase{"MissingMember", R"({"action":"reset"})", "missing field `expectedRevision`"},
        ReadCase{"MissingTag", R"({"expectedRevision":3})", "missing field `action`"},
        ReadCase{"TagNotString", R"({"action":5})",
                 "action: invalid type: integer `5`, expected variant identifier"},
        ReadCase{"UnknownTag", R"({"action":"Reset"})",
                 "action: unknown variant `Reset`, expected one of `snapshot`, `reset`, "
                 "`setConcurrency`"},
        ReadCase{"WrongKind", "5", "invalid type: integer `5`, expected internally tagged enum Input"},
        ReadCase{"UsizeMember", R"({"action":"setConcurrency","expectedRevision":1,"capacity":-1})",
                 "capacity: invalid value: integer `-1`, expected usize"},
        ReadCase{"Positional", R"(["reset",7])", ""},
        ReadCase{"PositionalWithOptional", R"(["setConcurrency",7,2,null])", ""},
        ReadCase{"PositionalEmpty", "[]", "missing field `action`"},
        ReadCase{"PositionalShort", R"(["reset"])",
                 "invalid length 0, expected struct variant Input::Reset with 1 element"},
        ReadCase{"PositionalShortPlural", R"(["setConcurrency",1])",
                 "invalid length 1, expected struct variant Input::SetConcurrency with 3 elements"},
        ReadCase{"PositionalLong", R"(["reset",7,8])",
                 "invalid length 2, expected 1 element in sequence"},
        ReadCase{"PositionalLongSnapshot", R"(["snapshot",1])",
                 "invalid length 1, expected 0 elements in sequence"},
        ReadCase{"PositionalBadTag", R"([true])",
                 "action: invalid type: boolean `true`, expected variant identifier"}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

class RequestReading : public testing::TestWithParam<ReadCase> {};
TEST_P(RequestReading, Refusals) {
  EXPECT_EQ(read_error<Request>(GetParam().input), GetParam().error) << GetParam().input;
}
// A failure inside a member is prefixed with that member's name, as in "input: missing field ...",
// while a failure of the record itself has no prefix. Absent members are reported only after the
// present ones have been examined. Both arrays of the positional case are positional at their own
// level: the outer one is the Request and the inner one its Input.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestReading,
    testing::Values(
        ReadCase{"Object", R"({"accountId":"a","input":{"action":"snapshot"}})", ""},
        ReadCase{"Positional", R"(["a",["reset",7]])", ""},
        ReadCase{"NestedFailureNamesTheMember", R"({"accountId":"a","input":{"action":"reset"}})",
                 "input: missing field `expectedRevision`"},
        ReadCase{"NotAString", R"({"accountId":1,"input":{"action":"snapshot"}})",
                 "accountId: invalid type: integer `1`, expected a string"},
        ReadCase{"TwoNameList", R"({"accountId":"a","input":{"action":"snapshot"},"x":1})",
                 "unknown field `x`, expected `accountId` or `input`"},
        // Members are examined in the value's key order: "accountId" before "zzz".
        ReadCase{"KeyOrder", R"({"zzz":1,"accountId":5})",
                 "accountId: invalid type: integer `5`, expected a string"},
        ReadCase{"MissingAfterAll", R"({"input":{"action":"snapshot"}})",
                 "missing field `accountId`"},
        ReadCase{"PositionalShort", R"(["a"])",
                 "invalid length 1, expected struct Request with 2 elements"},
        ReadCase{"Null", "null", "invalid type: null, expected struct Request"}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

class StructureReading : public testing::TestWithParam<ReadCase> {};
TEST_P(StructureReading, Refusals) {
  EXPECT_EQ(read_error<Structure>(GetParam().input), GetParam().error) << GetParam().input;
}
INSTANTIATE_TEST_SUITE_P(
    Cases, StructureReading,
    testing::Values(
        ReadCase{"Blocks",
                 R"({"blocks":[{"kind":"digital","strike":"1","payout":2},
                               {"kind":"range","low":"1","high":"2"}],"side":null})", ""},
        ReadCase{"UnknownVariantInList",
                 R"({"blocks":[{"kind":"digital","strike":"1","payout":2},
                               {"kind":"range","low":"1","high":"2"},{"kind":"x"}]})",
                 "blocks[2].kind: unknown variant `x`, expected `digital` or `range`"},
        ReadCase{"MissingTagInList", R"({"blocks":[{"kind":"range","low":"1","high":"2"},{}]})",
                 "blocks[1]: missing field `kind`"},
        ReadCase{"AlternativeMember", R"({"blocks":[{"kind":"range","low":"1","high":"-2"}]})",
                 R"(blocks[0].high: invalid value: string "-2", expected a decimal string)"},
        ReadCase{"PositionalNotAllowed", R"({"blocks":[["range","1","2"]]})",
                 "blocks[0]: invalid type: sequence, expected internally tagged enum Block"},
        ReadCase{"UnknownInAlternative", R"({"blocks":[{"kind":"range","low":"1","high":"2",
                                                       "mid":"1"}]})",
                 "blocks[0]: unknown field `mid`, expected `low` or `high`"},
        ReadCase{"OptionalEnum", R"({"blocks":[],"side":"short"})",
                 "side: unknown variant `short`, expected `buy` or `sell`"},
        ReadCase{"DeepPath",
                 R"({"blocks":[],"bands":{"BTC-1":{"asset":"A","weights":{},
                     "legs":[{"asset":"B","strike":"1","side":0}]}}})",
                 R"(bands["BTC-1"].legs[0].side: invalid type: integer `0`, expected variant identifier)"}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// max_move_bps is missing and expiry is null, and both must read as nullopt. maxLiveQuotes is
// missing too and keeps the 10 from the member initializer, which shows that defaults come from
// the struct and not from the record table.
TEST(RecordReading, MissingOptionalsAreNoneAndDefaultsStay) {
  const auto band =
      decode<Band>(nlohmann::json::parse(R"({"asset":"A","expiry":null,"legs":[],"weights":{}})"));
  ASSERT_TRUE(band.has_value()) << band.error();
  EXPECT_EQ(band->max_move_bps, std::nullopt);
  EXPECT_EQ(band->expiry, std::nullopt);
  EXPECT_EQ(band->max_live_quotes, 10u);
}

// The object leaves out note while the array has to spell it as null, because positional optionals
// cannot be dropped. Both must still give equal requests.
TEST(RecordReading, PositionalFormReadsLikeTheObject) {
  const auto object = decode<Request>(nlohmann::json::parse(
      R"({"accountId":"a","input":{"action":"setConcurrency","expectedRevision":1,"capacity":2}})"));
  const auto array = decode<Request>(nlohmann::json::parse(R"(["a",["setConcurrency",1,2,null]])"));
  ASSERT_TRUE(object.has_value()) << object.error();
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(*object, *array);
  // Equality alone would also hold if both forms were misread in the same way, so one member is
  // checked against its literal value.
  EXPECT_EQ(std::get<sample::SetConcurrency>(array->input).capacity, 2u);
}

// The detailed call keeps path and message apart. The plain decode joins the same two into "input:
// missing field `expectedRevision`", as the Request table shows.
TEST(RecordReading, DetailedErrorGivesTheBareMessage) {
  const auto read = decode_detailed<Request>(
      nlohmann::json::parse(R"({"accountId":"a","input":{"action":"reset"}})"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().path, "input");
  EXPECT_EQ(read.error().message, "missing field `expectedRevision`");
}

// ---- reading straight from text ----

TEST(RecordFromText, RepeatedMembersAreRefused) {
  // Only the text readers can notice a repeat, since an nlohmann object holds each key once. A
  // repeat is refused even when both values agree, as with the two expectedRevision members of 1,
  // and also when it is the tag that repeats.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"accountId":"a","accountId":"b","input":{"action":"snapshot"}})",
       "duplicate field `accountId`"},
      {R"({"accountId":"a","input":{"action":"reset","expectedRevision":1,"expectedRevision":1}})",
       "input: duplicate field `expectedRevision`"},
      {R"({"accountId":"a","input":{"action":"snapshot","action":"reset","expectedRevision":1}})",
       "input: duplicate field `action`"},
      {R"(["a",{"action":"reset","expectedRevision":1,"expectedRevision":1}])",
       "input: duplicate field `expectedRevision`"},  // positional elements go by member name
  };
  for (const auto& c : cases) {
    const auto read = decode_text<Request>(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

// Repeats are an error only for declared members. In a map they are data and the last one wins,
// both for the Band under "BTC" and for w, which ends as 2.0. The note keys are unknown to Band,
// which skips unknown keys, so their repetition does not matter either.
TEST(RecordFromText, MapsKeepTheLastOfRepeatedKeysAndSkippedKeysMayRepeat) {
  const auto read = decode_text<Structure>(R"({"blocks":[],"bands":{
      "BTC":{"asset":"first","legs":[],"weights":{}},
      "BTC":{"asset":"last","legs":[],"weights":{"w":1,"w":2},"note":1,"note":2}}})");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->bands.at("BTC").asset, "last");
  EXPECT_EQ(read->bands.at("BTC").weights.at("w"), 2.0);
}

// Repeats noticed inside an object must be forgotten when a later map entry replaces it. If they
// were kept by path alone, the second "BTC" would be refused for a duplicate `asset` it does not
// contain.
TEST(RecordFromText, AReplacedObjectDoesNotLendItsRepeatsToTheNewOne) {
  // The first "BTC" object repeats "asset"; the one that replaces it does not.
  const auto read = decode_text<Structure>(R"({"blocks":[],"bands":{
      "BTC":{"asset":"a","asset":"b","legs":[],"weights":{}},
      "BTC":{"asset":"c","legs":[],"weights":{}}}})");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->bands.at("BTC").asset, "c");
}

TEST(RecordFromText, ParseFailuresAndLimits) {
  // The text is 17 characters long, so column 18 is the place just after its end. Parse failures
  // leave the path empty and give the position inside the message.
  const auto broken = decode_text_detailed<Request>(R"({"accountId":"a",)");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().path, "");
  EXPECT_EQ(broken.error().message,
            "Invalid JSON: syntax error while parsing object key - unexpected end of input; "
            "expected string literal (line 1, column 18)");

  // This is 2^64, one more than the largest unsigned 64-bit value. It is refused rather than
  // rounded to a double, and $ stands for the root of the document.
  EXPECT_EQ(decode_text<std::uint64_t>("18446744073709551616").error(),
            "Invalid JSON: the integer 18446744073709551616 at $ does not fit in 64 bits "
            "(line 1, column 1)");
  // The message counts bytes: "[1,2]" has 5, one over the limit.
  EXPECT_EQ(decode_text<std::vector<std::uint64_t>>("[1,2]", Limits{.max_bytes = 4}).error(),
            "Invalid JSON: the text is 5 bytes long, more than the limit of 4 bytes");
  // A limit of 1 allows the outer array only, so the error is placed at the second bracket, column
  // 2.
  EXPECT_EQ(decode_text<std::vector<std::vector<std::uint64_t>>>("[[1]]", Limits{.max_depth = 1})
                .error(),
            "Invalid JSON: nesting deeper than 1 levels (line 1, column 2)");
}

// ---- writing ----

TEST(RecordWriting, TextInDeclarationOrderValueInKeyOrder) {
  // The text writer follows the order of the record table, while to_value builds an nlohmann
  // object, whose keys are sorted by byte. That is why maxLiveQuotes comes before max_move_bps in
  // the value: 'L' sorts below '_'. Code that needs declaration order must use to_text.
  const Band band = full_band();
  EXPECT_EQ(to_text(band),
            R"({"asset":"BTC","max_move_bps":"50","expiry":-3,"maxLiveQuotes":7,)"
            R"("legs":[{"asset":"BTC","strike":"65000.5","side":"sell"}],"weights":{"a":1.0,"b":0.5}})");
  EXPECT_EQ(dump(to_value(band)),
            R"({"asset":"BTC","expiry":-3,"legs":[{"asset":"BTC","side":"sell","strike":"65000.5"}],)"
            R"("maxLiveQuotes":7,"max_move_bps":"50","weights":{"a":1.0,"b":0.5}})");
}

// Two empty optionals, two results: max_move_bps is declared with Absent::omit and disappears,
// while expiry is written as null. The default 10 of maxLiveQuotes is still written out, so a
// reader of the text need not know it.
TEST(RecordWriting, AbsentOptionalsAreLeftOutOrNullAsDeclared) {
  Band band;
  band.asset = "ETH";
  EXPECT_EQ(to_text(band),
            R"({"asset":"ETH","expiry":null,"maxLiveQuotes":10,"legs":[],"weights":{}})");
  EXPECT_EQ(to_value(band),
            nlohmann::json::parse(
                R"({"asset":"ETH","expiry":null,"maxLiveQuotes":10,"legs":[],"weights":{}})"));
}

// Two spaces per level, one member or element per line, and an empty container stays on one line
// as {}. The text does not end in a newline.
TEST(RecordWriting, Indented) {
  Band band;
  band.asset = "ETH";
  band.legs = {Leg{"ETH", "1", Side::buy}};
  EXPECT_EQ(to_text(band, Style::indented),
            "{\n"
            "  \"asset\": \"ETH\",\n"
            "  \"expiry\": null,\n"
            "  \"maxLiveQuotes\": 10,\n"
            "  \"legs\": [\n"
            "    {\n"
            "      \"asset\": \"ETH\",\n"
            "      \"strike\": \"1\",\n"
            "      \"side\": \"buy\"\n"
            "    }\n"
            "  ],\n"
            "  \"weights\": {}\n"
            "}");
}

// In the value `action` comes first only because it sorts first. The difference between the
// writers shows in `capacity` and `expectedRevision`, which change places.
TEST(RecordWriting, TaggedVariantsPutTheTagFirstInText) {
  const Input input = sample::SetConcurrency{3, 4, std::nullopt};
  EXPECT_EQ(to_text(input),
            R"({"action":"setConcurrency","expectedRevision":3,"capacity":4,"note":null})");
  EXPECT_EQ(dump(to_value(input)),
            R"({"action":"setConcurrency","capacity":4,"expectedRevision":3,"note":null})");
  // A variant without members still writes an object, holding just the tag.
  EXPECT_EQ(to_text(Input{sample::Snapshot{}}), R"({"action":"snapshot"})");
  EXPECT_EQ(to_text(Request{"a", sample::Reset{9}}),
            R"({"accountId":"a","input":{"action":"reset","expectedRevision":9}})");
}

TEST(RecordWriting, RoundTrips) {
  Structure structure;
  structure.blocks = {sample::Digital{"1.5", 3}, sample::Range{"1", "2"}};
  structure.side = Side::sell;
  // The default Band checks that absent optionals, empty lists and an empty asset survive as well
  // as full ones do.
  structure.bands = {{"BTC", full_band()}, {"ETH", Band{}}};
  // The quotes and the newline in the note force escaping on writing and unescaping on reading.
  const Input inputs[] = {sample::Snapshot{}, sample::Reset{1},
                          sample::SetConcurrency{2, 3, "why \"not\"\n"}};

  // Each pair of writer and matching reader has to restore the record. Pairing them separately
  // matters because a mistake shared by one writer and its reader could cancel out; the last
  // comparison below catches a disagreement between the two writers.
  EXPECT_EQ(decode<Structure>(to_value(structure)).value(), structure);
  EXPECT_EQ(decode_text<Structure>(to_text(structure)).value(), structure);
  EXPECT_EQ(decode_text<Structure>(to_text(structure, Style::indented)).value(), structure);
  for (const Input& input : inputs) {
    EXPECT_EQ(decode<Input>(to_value(input)).value(), input);
    EXPECT_EQ(decode_text<Input>(to_text(input)).value(), input);
  }
  // Both writers describe the same value.
  EXPECT_EQ(parse_strict(to_text(structure)).value(), to_value(structure));
}

}  // namespace
}  // namespace util::json
