/*
 * Runs a table of JSON inputs through the codecs and compares either the value written back or the
 * exact failure sentence. Each row carries a reader with its type and codec already bound, so
 * numbers, containers, enums and custom codecs share one parameterized test. Inputs are first
 * parsed by nlohmann, which means the codecs are tested here on in-memory values and not on raw
 * text. Two tests after the tables cover the split between path and message in a detailed error,
 * and values constructed in C++ instead of parsed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "util/json/json.hpp"
#include "util/json/sample_records.hpp"

namespace util::json {
namespace {

using Reader = std::function<std::string(const nlohmann::json&)>;

// Reads with codec C and answers "ok " and the value written back, or the failure sentence.
template <typename T, typename C = Codec<T>>
Reader read_as() {
  // The lambda captures nothing, because T and C are fixed when read_as is instantiated. A row can
  // therefore store the Reader and call it later.
  return [](const nlohmann::json& value) -> std::string {
    const auto read = decode<T, C>(value);
    // Writing back with the same codec also exposes normalisation: 1 read as a double returns as
    // 1.0, and {"green":null} returns as "green".
    return read ? "ok " + to_text<T, C>(*read) : read.error();
  };
}

// The type field does not select a codec; it only labels a failing row. The reader alone decides
// how the input is treated.
struct CodecCase {
  std::string type;
  Reader read;
  std::string input;  // JSON text
  std::string expected;
};

class Codecs : public testing::TestWithParam<CodecCase> {};

TEST_P(Codecs, ReadAndWriteBack) {
  const CodecCase& c = GetParam();
  // nlohmann stores a number with a fraction or an exponent as floating point, even if it is
  // whole. That is why 7.0 and 1e3 reach the u64 codec as the wrong type.
  const auto input = nlohmann::json::parse(c.input);
  EXPECT_EQ(c.read(input), c.expected) << c.type << " from " << c.input;
}

// Two kinds of failure are kept apart: "invalid type" when the JSON kind is wrong, "invalid value"
// when an integer is outside the range, such as 256 for u8 with its maximum of 255.
// 9223372036854775808 is 2^63, one above the i64 maximum; nlohmann can still hold it as unsigned,
// so it is reported as an integer. Messages spell out floats in full, 1e21 with all its zeros,
// whereas written values use the exponent form, 1e+300. Quoted strings escape control characters
// but leave é as it is.
INSTANTIATE_TEST_SUITE_P(
    Primitives, Codecs,
    testing::Values(
        CodecCase{"bool", read_as<bool>(), "true", "ok true"},
        CodecCase{"bool", read_as<bool>(), "1", "invalid type: integer `1`, expected a boolean"},
        CodecCase{"bool", read_as<bool>(), "null", "invalid type: null, expected a boolean"},
        CodecCase{"bool", read_as<bool>(), R"("a\"b\n\u001b\u0000é")",
             R"(invalid type: string "a\"b\n\u{1b}\0é", expected a boolean)"},
        CodecCase{"u8", read_as<std::uint8_t>(), "255", "ok 255"},
        CodecCase{"u8", read_as<std::uint8_t>(), "256", "invalid value: integer `256`, expected u8"},
        CodecCase{"u16", read_as<std::uint16_t>(), "70000",
             "invalid value: integer `70000`, expected u16"},
        CodecCase{"u32", read_as<std::uint32_t>(), "4294967296",
             "invalid value: integer `4294967296`, expected u32"},
        CodecCase{"u64", read_as<std::uint64_t>(), "18446744073709551615", "ok 18446744073709551615"},
        CodecCase{"u64", read_as<std::uint64_t>(), "0", "ok 0"},
        CodecCase{"u64", read_as<std::uint64_t>(), "-1", "invalid value: integer `-1`, expected u64"},
        CodecCase{"u64", read_as<std::uint64_t>(), "7.0",
             "invalid type: floating point `7.0`, expected u64"},
        CodecCase{"u64", read_as<std::uint64_t>(), "1e3",
             "invalid type: floating point `1000.0`, expected u64"},
        CodecCase{"u64", read_as<std::uint64_t>(), R"("5")",
             R"(invalid type: string "5", expected u64)"},
        CodecCase{"u64", read_as<std::uint64_t>(), "[5]", "invalid type: sequence, expected u64"},
        CodecCase{"u64", read_as<std::uint64_t>(), "{}", "invalid type: map, expected u64"},
        CodecCase{"u64", read_as<std::uint64_t>(), "false",
             "invalid type: boolean `false`, expected u64"},
        CodecCase{"i8", read_as<std::int8_t>(), "-128", "ok -128"},
        CodecCase{"i8", read_as<std::int8_t>(), "-129", "invalid value: integer `-129`, expected i8"},
        CodecCase{"i32", read_as<std::int32_t>(), "2147483648",
             "invalid value: integer `2147483648`, expected i32"},
        CodecCase{"i64", read_as<std::int64_t>(), "-9223372036854775808", "ok -9223372036854775808"},
        CodecCase{"i64", read_as<std::int64_t>(), "9223372036854775808",
             "invalid value: integer `9223372036854775808`, expected i64"},
        CodecCase{"i64", read_as<std::int64_t>(), "-0.5",
             "invalid type: floating point `-0.5`, expected i64"},
        CodecCase{"usize", read_as<std::size_t, Usize>(), "-1",
             "invalid value: integer `-1`, expected usize"},
        CodecCase{"usize", read_as<std::size_t, Usize>(), "1.5",
             "invalid type: floating point `1.5`, expected usize"},
        CodecCase{"f64", read_as<double>(), "1", "ok 1.0"},
        CodecCase{"f64", read_as<double>(), "0.1", "ok 0.1"},
        CodecCase{"f64", read_as<double>(), "1e300", "ok 1e+300"},
        CodecCase{"f64", read_as<double>(), R"("1.5")", R"(invalid type: string "1.5", expected f64)"},
        CodecCase{"string", read_as<std::string>(), R"("12.50")", R"(ok "12.50")"},
        CodecCase{"string", read_as<std::string>(), "12.50",
             "invalid type: floating point `12.5`, expected a string"},
        CodecCase{"string", read_as<std::string>(), "1e21",
             "invalid type: floating point `1000000000000000000000.0`, expected a string"},
        CodecCase{"string", read_as<std::string>(), "-1e-7",
             "invalid type: floating point `-0.0000001`, expected a string"},
        CodecCase{"string", read_as<std::string>(), "5", "invalid type: integer `5`, expected a string"},
        CodecCase{"json", read_as<nlohmann::json>(), R"({"b":[1.5,null],"a":"x"})",
             R"(ok {"a":"x","b":[1.5,null]})"}));

// Each container adds its step to the path of an inner failure: 300 in [[1],[2,300]] is the second
// element of the second list, hence [1][1]. Simple keys are joined with dots, as in x.y_1, while a
// key with a space is bracketed and quoted. An optional takes null as empty and hands anything
// else to the inner codec, so -5 fails with the u64 sentence.
INSTANTIATE_TEST_SUITE_P(
    Containers, Codecs,
    testing::Values(
        CodecCase{"optional", read_as<std::optional<std::uint64_t>>(), "null", "ok null"},
        CodecCase{"optional", read_as<std::optional<std::uint64_t>>(), "5", "ok 5"},
        CodecCase{"optional", read_as<std::optional<std::uint64_t>>(), "-5",
             "invalid value: integer `-5`, expected u64"},
        CodecCase{"vector", read_as<std::vector<std::uint64_t>>(), "[]", "ok []"},
        CodecCase{"vector", read_as<std::vector<std::uint64_t>>(), R"("x")",
             R"(invalid type: string "x", expected a sequence)"},
        CodecCase{"vector", read_as<std::vector<std::uint64_t>>(), "[1,-2]",
             "[1]: invalid value: integer `-2`, expected u64"},
        CodecCase{"vector of vectors", read_as<std::vector<std::vector<std::uint8_t>>>(),
             "[[1],[2,300]]", "[1][1]: invalid value: integer `300`, expected u8"},
        CodecCase{"vector of optionals", read_as<std::vector<std::optional<bool>>>(), "[null,true]",
             "ok [null,true]"},
        CodecCase{"map", read_as<std::map<std::string, bool>>(), R"({"b":false,"a":true})",
             R"(ok {"a":true,"b":false})"},
        CodecCase{"map", read_as<std::map<std::string, bool>>(), "[]",
             "invalid type: sequence, expected a map"},
        CodecCase{"map", read_as<std::map<std::string, bool>>(), R"({"a b":1})",
             R"(["a b"]: invalid type: integer `1`, expected a boolean)"},
        CodecCase{"map of maps", read_as<std::map<std::string, std::map<std::string, bool>>>(),
             R"({"x":{"y_1":null}})", "x.y_1: invalid type: null, expected a boolean"}));

// A plain enum accepts only a string; the object form also accepts a map with exactly one key
// whose value is null. The number of keys is judged before their names, so two valid names in one
// map still give the single-key message. {"red":1} has a valid name but fails on its value. In the
// decimal rows the C++ type is std::string and the codec adds the rule, refusing the leading zero
// of "012" and the bare point of "1.". Such codecs can be nested in ListCodec, OptionalCodec and
// MapCodec.
INSTANTIATE_TEST_SUITE_P(
    EnumsAndCustomCodecs, Codecs,
    testing::Values(
        CodecCase{"enum", read_as<sample::Side>(), R"("sell")", R"(ok "sell")"},
        CodecCase{"enum", read_as<sample::Side>(), R"("Sell")",
             "unknown variant `Sell`, expected `buy` or `sell`"},
        CodecCase{"enum", read_as<sample::Side>(), "1",
             "invalid type: integer `1`, expected variant identifier"},
        CodecCase{"enum", read_as<sample::Side>(), R"({"sell":null})",
             "invalid type: map, expected variant identifier"},
        CodecCase{"object-form enum", read_as<sample::Light>(), R"({"green":null})", R"(ok "green")"},
        CodecCase{"object-form enum", read_as<sample::Light>(), R"("red")", R"(ok "red")"},
        CodecCase{"object-form enum", read_as<sample::Light>(), "1",
             "invalid type: integer `1`, expected string or map"},
        CodecCase{"object-form enum", read_as<sample::Light>(), "{}",
             "invalid value: map, expected map with a single key"},
        CodecCase{"object-form enum", read_as<sample::Light>(), R"({"red":null,"green":null})",
             "invalid value: map, expected map with a single key"},
        CodecCase{"object-form enum", read_as<sample::Light>(), R"({"blue":null})",
             "unknown variant `blue`, expected `red` or `green`"},
        CodecCase{"object-form enum", read_as<sample::Light>(), R"({"red":1})",
             "invalid type: integer `1`, expected unit"},
        CodecCase{"decimal", read_as<std::string, sample::DecimalText>(), R"("12.5")", R"(ok "12.5")"},
        CodecCase{"decimal", read_as<std::string, sample::DecimalText>(), R"("012")",
             R"(invalid value: string "012", expected a decimal string)"},
        CodecCase{"decimal", read_as<std::string, sample::DecimalText>(), "12.5",
             "invalid type: floating point `12.5`, expected a string"},
        CodecCase{"decimal list", read_as<std::vector<std::string>, ListCodec<sample::DecimalText>>(),
             R"(["1","1."])", R"([1]: invalid value: string "1.", expected a decimal string)"},
        CodecCase{"decimal map",
             read_as<std::map<std::string, std::optional<std::string>>,
                     MapCodec<OptionalCodec<sample::DecimalText>>>(),
             R"({"a":null,"b":"0.25"})", R"(ok {"a":null,"b":"0.25"})"}));

// The empty first map is accepted, so the failure lies in the second element under key n, which
// gives [1].n. The sentence is path and message joined by a colon and a space.
TEST(Decode, DetailedFormKeepsPathAndMessageApart) {
  const auto read = decode_detailed<std::vector<std::map<std::string, std::uint64_t>>>(
      nlohmann::json::parse(R"([{}, {"n": -1}])"));
  // ASSERT ends the test here, because the lines below read an error that exists only after a
  // failed read.
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().path, "[1].n");
  EXPECT_EQ(read.error().message, "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read.error().sentence(), "[1].n: invalid value: integer `-1`, expected u64");
}

TEST(Decode, ValuesBuiltInCodeReadLikeParsedOnes) {
  // nlohmann stores a signed int from code as a signed number.
  EXPECT_EQ(decode<std::uint64_t>(nlohmann::json(5)).value(), 5u);
  EXPECT_EQ(decode<std::uint64_t>(nlohmann::json(-5)).error(),
            "invalid value: integer `-5`, expected u64");
  // 5u is stored as an unsigned number, yet reads as int64: the codec goes by the value, not by
  // the signedness nlohmann chose for it.
  EXPECT_EQ(decode<std::int64_t>(nlohmann::json(5u)).value(), 5);
}

}  // namespace
}  // namespace util::json
