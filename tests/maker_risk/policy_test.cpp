/*
 * Checks how a risk policy is read from JSON, written back, validated and lifted from older schema
 * versions, and how money amounts convert between decimal text and millionths. Reading and
 * validating are separate stages: decoding rejects wrong shapes and types with a path to the bad
 * value, while validation judges the numbers and answers with one fixed sentence. The validation
 * table starts from a policy that passes and changes it, so the sentence returned shows which
 * group of rules failed. Upgrading depends on validation too, since a policy with bad values is
 * not lifted.
 */
#include <gtest/gtest.h>

#include <string>

#include "maker_risk/policy.hpp"
#include "maker_risk/values.hpp"
#include "util/json/json.hpp"

namespace maker_risk {
namespace {

// Expected for policy-wide failures: the schema version, the total, the number of assets, or being
// enabled without a total or assets.
constexpr const char* kSentence1 =
    "Choose positive USD delta and volatility sensitivity limits before enabling monitoring.";
// Expected for failures inside one asset entry: its symbol, its USD limits, its quantities or its
// floor curve.
constexpr const char* kSentence2 =
    "Risk limits need positive USD values, whole quantities and a valid six-point floor curve. "
    "Zero quantity pauses the whole asset.";
constexpr const char* kSentence5 = "Recommended limits need their equity and time basis.";
constexpr const char* kActivitySentence =
    "Maker activity limits need configured assets, nonnegative USD amounts (up to six decimals), "
    "and whole fill counts. Empty means off; zero stops new quoting.";
constexpr const char* kProfileSentence =
    "Quote constraints need configured assets, edge in [0, 0.999], and size taper start from 0 to "
    "50 percent";

// Values that pass the asset rules. The floor curve stays unset, which is also valid, so tests
// that need one add it themselves.
AssetLimits limits() {
  AssetLimits a;
  a.delta_usd = 1000;
  a.vega01_usd = 50;
  a.max_sizes = {10, 10, 10, 10, 10, 10};
  a.filled_per_hour = {100, 100, 100, 100, 100, 100};
  return a;
}

// The valid baseline for the rule table and the upgrade tests. It must keep passing validation, or
// a case would fail for a reason other than the change it makes.
Policy enabled_policy() {
  Policy p;
  p.enabled = true;
  p.total_vega01_usd = 200;
  p.assets["BTC"] = limits();
  return p;
}

// Folds the result into one string, so success and the different sentences can be compared in the
// same way.
std::string check(const Policy& p) {
  const auto r = p.validate();
  return r ? "ok" : r.error();
}

// ---- JSON ----

TEST(PolicyJson, EmptyPolicyWritesItsFiveKeysInOrderAndReadsBack) {
  // The optional members are not written alike: an unset total or preset basis appears as null,
  // while unset activity limits and an unset quote profile are left out entirely.
  const std::string text = util::json::to_text(Policy{});
  EXPECT_EQ(text,
            R"({"schemaVersion":3,"enabled":false,"totalVega01Usd":null,"assets":{},"presetBasis":null})");
  EXPECT_EQ(util::json::decode_text<Policy>(text).value(), Policy{});
  EXPECT_EQ(check(Policy{}), "ok");
}

TEST(PolicyJson, FullPolicyIsDeterministicAndRoundTrips) {
  Policy p = enabled_policy();
  p.assets["ETH"] = limits();
  // In binary floating point 0.1 + 0.2 is not 0.3 but 0.30000000000000004. The writer must give
  // all those digits, or the value read back would differ from the one stored.
  p.assets["ETH"].floor_vol = {{0.5, 0.5, 0.5, 0.5, 0.5, 0.1 + 0.2}};
  p.assets["ETH"].delta_usd = 0.1;
  activity::ActivityLimits a;
  a.total.daily_loss_limit_usd = "100";
  // Unset windows keep their place as null, because the position in the list tells which window a
  // count belongs to. The result is [null,null,5,20].
  a.assets["BTC"].fill_count_limits = {std::nullopt, std::nullopt, 5, 20};
  p.activity_limits = a;
  quote_profile::QuoteProfile q;
  q.enabled = true;
  q.assets["BTC"].min_edge = 0.01;
  p.quote_profile = q;
  // The equity is kept as text, so 12500.25 returns character for character with no floating-point
  // rounding.
  p.preset_basis = PresetBasis{"12500.25", 1'700'000'000'000};
  const std::string text = util::json::to_text(p);
  EXPECT_EQ(text,
            R"({"schemaVersion":3,"activityLimits":{"total":{"dailyLossLimitUsd":"100"},)"
            R"("assets":{"BTC":{"fillCountLimits":[null,null,5,20]}}},)"
            R"("quoteProfile":{"enabled":true,"assets":{"BTC":{"minEdge":0.01,"sizeTaperStartPct":50.0}}},)"
            R"("enabled":true,"totalVega01Usd":200.0,"assets":{)"
            R"("BTC":{"deltaUsd":1000.0,"vega01Usd":50.0,"maxSizes":[10,10,10,10,10,10],)"
            R"("filledPerHour":[100,100,100,100,100,100],"floorVol":null},)"
            R"("ETH":{"deltaUsd":0.1,"vega01Usd":50.0,"maxSizes":[10,10,10,10,10,10],)"
            R"("filledPerHour":[100,100,100,100,100,100],)"
            R"("floorVol":[0.5,0.5,0.5,0.5,0.5,0.30000000000000004]}},)"
            R"("presetBasis":{"equityUsd":"12500.25","asOfMs":1700000000000}})");
  const auto back = util::json::decode_text<Policy>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);
  // Comparing the second text as well catches a value that reads back equal but is then written
  // differently.
  EXPECT_EQ(util::json::to_text(*back), text);
  EXPECT_EQ(check(p), "ok");
}

struct ReadCase {
  // Becomes the suffix of the generated test name, so it must be unique in the table and hold only
  // characters that are valid there, without spaces or hyphens.
  std::string name;
  std::string text;
  std::string error;
};

class PolicyReading : public testing::TestWithParam<ReadCase> {};

TEST_P(PolicyReading, Refuses) {
  // The assertion below stops the test if decoding succeeds, because the error may be read only
  // from a failed result.
  const auto read = util::json::decode_text<Policy>(GetParam().text);
  ASSERT_FALSE(read) << GetParam().name;
  EXPECT_EQ(read.error(), GetParam().error) << GetParam().name;
}

// Builds a policy text around one BTC entry by joining adjacent string literals, so the body must
// itself be a literal. The closing braces end the assets object and the policy.
#define ASSET(body) R"({"schemaVersion":3,"enabled":false,"assets":{"BTC":)" body "}}"
// Adds text after the last member of an otherwise complete entry. A non-empty extra must therefore
// start with a comma, as in ,"floor":null, and must not close the entry itself.
#define FULL_ASSET(extra)                                                                       \
  ASSET(R"({"deltaUsd":1,"vega01Usd":1,"maxSizes":[1,1,1,1,1,1],"filledPerHour":[1,1,1,1,1,1])" \
        extra "}")

// Messages start with the path to the bad value, with indexes counted from zero: the third size is
// maxSizes[2]. A wrong kind of value and a value out of range are told apart, so 3.0 is an invalid
// type for the version while 256 is an invalid value. Text that fails as JSON gives a line and
// column instead. In both such cases 64 characters come before the bad number, hence column 65.
INSTANTIATE_TEST_SUITE_P(
    Table, PolicyReading,
    testing::Values(
        ReadCase{"UnknownTopKey", R"({"schemaVersion":3,"enabled":false,"assets":{},"x":1})",
                 "unknown field `x`, expected one of `schemaVersion`, `activityLimits`, "
                 "`quoteProfile`, `enabled`, `totalVega01Usd`, `assets`, `presetBasis`"},
        ReadCase{"UnknownAssetKey", FULL_ASSET(R"(,"floor":null)"),
                 "assets.BTC: unknown field `floor`, expected one of `deltaUsd`, `vega01Usd`, "
                 "`maxSizes`, `filledPerHour`, `floorVol`"},
        ReadCase{"UnknownPresetKey",
                 R"({"schemaVersion":3,"enabled":false,"assets":{},)"
                 R"("presetBasis":{"equityUsd":"1","asOfMs":1,"x":0}})",
                 "presetBasis: unknown field `x`, expected `equityUsd` or `asOfMs`"},
        ReadCase{"RepeatedKey", R"({"schemaVersion":3,"enabled":false,"enabled":true,"assets":{}})",
                 "duplicate field `enabled`"},
        ReadCase{"RepeatedAssetKey", FULL_ASSET(R"(,"deltaUsd":2)"),
                 "assets.BTC: duplicate field `deltaUsd`"},
        ReadCase{"MissingEnabled", R"({"schemaVersion":3,"assets":{}})",
                 "missing field `enabled`"},
        ReadCase{"MissingAssets", R"({"schemaVersion":3,"enabled":false})",
                 "missing field `assets`"},
        ReadCase{"VersionAsFloat", R"({"schemaVersion":3.0,"enabled":false,"assets":{}})",
                 "schemaVersion: invalid type: floating point `3.0`, expected u8"},
        ReadCase{"VersionTooLarge", R"({"schemaVersion":256,"enabled":false,"assets":{}})",
                 "schemaVersion: invalid value: integer `256`, expected u8"},
        ReadCase{"AssetNotRecord", ASSET("[]"),
                 "assets.BTC: invalid type: sequence, expected struct AssetLimits"},
        ReadCase{"PresetNotRecord",
                 R"({"schemaVersion":3,"enabled":false,"assets":{},"presetBasis":"x"})",
                 R"(presetBasis: invalid type: string "x", expected struct PresetBasis)"},
        ReadCase{"NegativeSize",
                 ASSET(R"({"deltaUsd":1,"vega01Usd":1,"maxSizes":[1,1,-1,1,1,1],)"
                       R"("filledPerHour":[1,1,1,1,1,1]})"),
                 "assets.BTC.maxSizes[2]: invalid value: integer `-1`, expected u64"},
        ReadCase{"FractionalSize",
                 ASSET(R"({"deltaUsd":1,"vega01Usd":1,"maxSizes":[1,1,1.5,1,1,1],)"
                       R"("filledPerHour":[1,1,1,1,1,1]})"),
                 "assets.BTC.maxSizes[2]: invalid type: floating point `1.5`, expected u64"},
        ReadCase{"FiveSizes",
                 ASSET(R"({"deltaUsd":1,"vega01Usd":1,"maxSizes":[1,1,1,1,1],)"
                       R"("filledPerHour":[1,1,1,1,1,1]})"),
                 "assets.BTC.maxSizes: invalid length 5, expected an array of length 6"},
        ReadCase{"CapAsText", FULL_ASSET(R"(,"floorVol":["1","1","1","1","1","1"])"),
                 R"(assets.BTC.floorVol[0]: invalid type: string "1", expected f64)"},
        ReadCase{"NotANumberToken", R"({"schemaVersion":3,"enabled":false,"assets":{},)"
                                    R"("totalVega01Usd":NaN})",
                 "Invalid JSON: syntax error while parsing value - invalid literal (line 1, "
                 "column 65)"},
        ReadCase{"HugeNumber", R"({"schemaVersion":3,"enabled":false,"assets":{},)"
                               R"("totalVega01Usd":1e400})",
                 "Invalid JSON: the number 1e400 at $.totalVega01Usd is out of range (line 1, "
                 "column 65)"}),
    [](const auto& info) { return info.param.name; });

// Symbols are map keys, so a second BTC replaces the first and its delta of 2 remains. That
// differs from a repeated member inside a record, which is refused as a duplicate field.
TEST(PolicyJson, TheLastOfARepeatedSymbolCounts) {
  const auto read = util::json::decode_text<Policy>(
      R"({"schemaVersion":3,"enabled":false,"assets":{)"
      R"("BTC":{"deltaUsd":1,"vega01Usd":1,"maxSizes":[1,1,1,1,1,1],"filledPerHour":[1,1,1,1,1,1]},)"
      R"("BTC":{"deltaUsd":2,"vega01Usd":1,"maxSizes":[1,1,1,1,1,1],"filledPerHour":[1,1,1,1,1,1]}}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->assets.at("BTC").delta_usd, 2);
}

// Here activityLimits and quoteProfile are spelled out as null, although the writer would omit
// them. Both spellings must give the same policy as the default one.
TEST(PolicyJson, NullAndAbsenceAreTheSameForOptionalMembers) {
  const auto read = util::json::decode_text<Policy>(
      R"({"schemaVersion":3,"activityLimits":null,"quoteProfile":null,"enabled":false,)"
      R"("totalVega01Usd":null,"assets":{},"presetBasis":null})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, Policy{});
}

// ---- validate ----

struct Rule {
  std::string name;
  // Edits the valid baseline in place before it is validated; it may also replace the policy
  // completely.
  std::function<void(Policy&)> change;
  std::string expected;
};

class PolicyRules : public testing::TestWithParam<Rule> {};

// Validation stops at the first broken rule, so a case that breaks several shows which is checked
// earlier.
TEST_P(PolicyRules, FirstFailingRuleDecides) {
  Policy p = enabled_policy();
  GetParam().change(p);
  EXPECT_EQ(check(p), GetParam().expected) << GetParam().name;
}

// Gives an uppercase symbol of a chosen length, for testing both sides of the limit: 32 characters
// pass and 33 fail.
std::string symbol_of(std::size_t length) { return std::string(length, 'A'); }

// Many cases come in pairs around a limit. The total must be above zero, so negative zero fails
// while 4.9e-324, the smallest positive double, passes. The quantity 9007199254740992 is 2 to the
// power 53, where doubles stop holding every whole number, and it is refused. A floor curve may
// stay flat but not fall, and 10 is allowed where 10.000001 is not. A quantity of zero is valid,
// unlike a zero delta.
INSTANTIATE_TEST_SUITE_P(
    Table, PolicyRules,
    testing::Values(
        Rule{"Valid", [](Policy&) {}, "ok"},
        Rule{"EnabledWithoutAssets", [](Policy& p) { p.assets.clear(); }, kSentence1},
        Rule{"EnabledWithoutTotal", [](Policy& p) { p.total_vega01_usd.reset(); }, kSentence1},
        Rule{"DisabledEmpty",
             [](Policy& p) {
               // The enabled baseline is dropped altogether, since an empty policy is acceptable
               // only while it is disabled.
               p = Policy{};
             },
             "ok"},
        Rule{"ZeroTotalWhileDisabled",
             [](Policy& p) {
               // Being disabled excuses a missing total but not a bad one: a total that is present
               // must still be positive.
               p.enabled = false;
               p.total_vega01_usd = 0;
             },
             kSentence1},
        Rule{"NegativeZeroTotal", [](Policy& p) { p.total_vega01_usd = -0.0; }, kSentence1},
        Rule{"SubnormalTotal", [](Policy& p) { p.total_vega01_usd = 4.9e-324; }, "ok"},
        Rule{"TotalAboveSafe", [](Policy& p) { p.total_vega01_usd = 9007199254740994.0; },
             kSentence1},
        Rule{"InfiniteTotal", [](Policy& p) { p.total_vega01_usd = INFINITY; }, kSentence1},
        Rule{"Version2", [](Policy& p) { p.schema_version = 2; }, kSentence1},
        Rule{"Assets128",
             [](Policy& p) {
               // Counts the map's size, not the index, because BTC is already there. The loop adds
               // A0 to A126, 127 entries, which makes exactly 128.
               for (int i = 0; p.assets.size() < 128; ++i) p.assets["A" + std::to_string(i)] = limits();
             },
             "ok"},
        Rule{"Assets129",
             [](Policy& p) {
               // One more entry than above, A127, takes the map to 129 and over the limit.
               for (int i = 0; p.assets.size() < 129; ++i) p.assets["A" + std::to_string(i)] = limits();
             },
             kSentence1},
        Rule{"SymbolA", [](Policy& p) { p.assets["A"] = limits(); }, "ok"},
        Rule{"SymbolX9", [](Policy& p) { p.assets["X9"] = limits(); }, "ok"},
        Rule{"Symbol32", [](Policy& p) { p.assets[symbol_of(32)] = limits(); }, "ok"},
        Rule{"Symbol33", [](Policy& p) { p.assets[symbol_of(33)] = limits(); }, kSentence2},
        Rule{"SymbolLower", [](Policy& p) { p.assets["btc"] = limits(); }, kSentence2},
        Rule{"SymbolDigitFirst", [](Policy& p) { p.assets["9X"] = limits(); }, kSentence2},
        Rule{"SymbolHyphen", [](Policy& p) { p.assets["BTC-USD"] = limits(); }, kSentence2},
        Rule{"SymbolEmpty", [](Policy& p) { p.assets[""] = limits(); }, kSentence2},
        Rule{"ZeroDelta", [](Policy& p) { p.assets["BTC"].delta_usd = 0; }, kSentence2},
        Rule{"NanVega", [](Policy& p) { p.assets["BTC"].vega01_usd = NAN; }, kSentence2},
        Rule{"ZeroSizePasses", [](Policy& p) { p.assets["BTC"].max_sizes[3] = 0; }, "ok"},
        Rule{"SizeAboveSafe",
             [](Policy& p) { p.assets["BTC"].filled_per_hour[5] = 9007199254740992ULL; },
             kSentence2},
        Rule{"FlatFloor", [](Policy& p) { p.assets["BTC"].floor_vol = Curve{.4, .4, .4, .4, .4, .4}; },
             "ok"},
        Rule{"FallingFloor",
             [](Policy& p) { p.assets["BTC"].floor_vol = Curve{.9, .4, .4, .4, .4, .4}; },
             kSentence2},
        Rule{"FloorTen",
             [](Policy& p) { p.assets["BTC"].floor_vol = Curve{10, 10, 10, 10, 10, 10}; }, "ok"},
        Rule{"FloorAboveTen",
             [](Policy& p) { p.assets["BTC"].floor_vol = Curve{.4, .4, .4, .4, .4, 10.000001}; },
             kSentence2},
        Rule{"FloorZero", [](Policy& p) { p.assets["BTC"].floor_vol = Curve{0, .4, .4, .4, .4, .4}; },
             kSentence2},
        Rule{"BothActivityAndProfileInvalid",
             [](Policy& p) {
               // ETH is absent from the policy's assets, so both members are invalid. The activity
               // sentence coming back shows that activity limits are checked before the quote
               // profile.
               p.activity_limits.emplace().assets["ETH"] = {};
               p.quote_profile.emplace().assets["ETH"] = {};
             },
             kActivitySentence},
        Rule{"ProfileInvalid", [](Policy& p) { p.quote_profile.emplace().assets["ETH"] = {}; },
             kProfileSentence},
        Rule{"PresetValid", [](Policy& p) { p.preset_basis = PresetBasis{"0.000001", 1}; }, "ok"},
        Rule{"PresetZeroTime", [](Policy& p) { p.preset_basis = PresetBasis{"100", 0}; },
             kSentence5},
        Rule{"PresetZeroEquity", [](Policy& p) { p.preset_basis = PresetBasis{"0.000000", 1}; },
             kSentence5},
        Rule{"PresetLetters", [](Policy& p) { p.preset_basis = PresetBasis{"abc", 1}; },
             kSentence5},
        Rule{"PresetExponent", [](Policy& p) { p.preset_basis = PresetBasis{"1e3", 1}; },
             kSentence5}),
    [](const auto& info) { return info.param.name; });

// An older version fails validation as it stands and has to go through the upgrade first. The
// upgrade sets version 3 and refuses when the policy holds a member that its stated version should
// not have.
TEST(PolicyUpgrade, LiftsOlderVersionsOnlyWhenTheyCarryNothingNewer) {
  Policy v2 = enabled_policy();
  v2.schema_version = 2;
  EXPECT_EQ(check(v2), kSentence1);
  const auto lifted = Policy::upgrade(v2);
  ASSERT_TRUE(lifted);
  EXPECT_EQ(lifted->schema_version, 3);
  EXPECT_FALSE(lifted->activity_limits);

  Policy v1 = enabled_policy();
  v1.schema_version = 1;
  EXPECT_EQ(Policy::upgrade(v1)->schema_version, 3);

  // The profile added here is a default one with no assets, so its mere presence in a version 1
  // policy is enough for a refusal.
  Policy v1_profile = v1;
  v1_profile.quote_profile.emplace();
  EXPECT_FALSE(Policy::upgrade(v1_profile));

  // Activity limits are refused in version 2 in the same way, even when they set no limit.
  Policy v2_activity = v2;
  v2_activity.activity_limits.emplace();
  EXPECT_FALSE(Policy::upgrade(v2_activity));

  // Covers the version just below the known ones, the one just above, and the largest an eight-bit
  // field can hold. The cast makes a failure print a number, since this type would print as a
  // character.
  for (const std::uint8_t version : {0, 4, 255}) {
    Policy other = enabled_policy();
    other.schema_version = version;
    EXPECT_FALSE(Policy::upgrade(other)) << int(version);
  }
  // The version could be lifted, but the negative delta still breaks an asset rule, so an upgrade
  // cannot bring in bad limits.
  Policy invalid = v2;
  invalid.assets["BTC"].delta_usd = -1;
  EXPECT_FALSE(Policy::upgrade(invalid));
  // A policy already at version 3 comes back unchanged, so callers may upgrade without looking at
  // the version first.
  EXPECT_EQ(Policy::upgrade(enabled_policy()), enabled_policy());
}

// Amounts are whole millionths: 12.5 becomes 12 times 1,000,000 plus 500,000. Input that does not
// fit exactly gives no value instead of a rounded one, so a seventh decimal is refused, as is one
// millionth above the largest unsigned 64-bit number. Digits are needed before the point but not
// after it: "5." is read and ".5" is not.
TEST(MoneyMicro, ReadsExactlyOrNotAtAll) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"0", 0},
      {"12.5", 12'500'000},
      {"5.", 5'000'000},
      {"007.000001", 7'000'001},
      {"18446744073709.551615", 18'446'744'073'709'551'615ULL},
      {"18446744073709.551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {".5", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"1.1234567", std::nullopt},
      {"1,000", std::nullopt},
      {"1e3", std::nullopt},
      {" 1", std::nullopt},
      {"1.2.3", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(money_micro(text), expected) << text;
}

// The last six digits form the fraction and are padded with zeros, so 1 becomes 0.000001. The
// largest 128-bit value shows that the split does not pass through a narrower type or a double.
TEST(MoneyText, SixDecimalsAlways) {
  EXPECT_EQ(money_text(12'500'000), "12.500000");
  EXPECT_EQ(money_text(0), "0.000000");
  EXPECT_EQ(money_text(1), "0.000001");
  EXPECT_EQ(money_text(util::kInt128Max), "170141183460469231731687303715884.105727");
}

}  // namespace
}  // namespace maker_risk
