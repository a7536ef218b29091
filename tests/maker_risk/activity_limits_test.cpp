/*
 * Checks the configured activity limits at two stages that refuse input differently. The JSON
 * decoder rejects wrong shapes and types with a message that names the path, while validate
 * rejects well-formed limits whose amounts, counts or assets break a rule. Validation runs against
 * a Policy that supplies the configured symbols, and several cases put the last accepted input
 * beside the first refused one.
 */
#include <gtest/gtest.h>

#include <string>

#include "maker_risk/activity/activity_limits.hpp"
#include "maker_risk/policy.hpp"
#include "util/json/json.hpp"

namespace maker_risk::activity {
namespace {

constexpr const char* kSentence =
    "Maker activity limits need configured assets, nonnegative USD amounts (up to six decimals), "
    "and whole fill counts. Empty means off; zero stops new quoting.";

Policy policy_with(std::initializer_list<std::string> symbols) {
  Policy p;
  for (const auto& s : symbols) p.assets[s] = AssetLimits{};
  return p;
}

// Folds the result into one string, so a mismatch prints the refusal text instead of a bare true
// or false.
std::string check(const ActivityLimits& a, const Policy& p) {
  const auto r = a.validate(p);
  return r ? "ok" : r.error();
}

TEST(ActivityLimitsJson, EmptyScopesAreEmptyObjects) {
  EXPECT_EQ(util::json::to_text(ActivityLimits{}), R"({"total":{},"assets":{}})");
  EXPECT_EQ(util::json::decode_text<ActivityLimits>("{}").value(), ActivityLimits{});
}

TEST(ActivityLimitsJson, CountsAreWrittenAllFourOrNotAtAll) {
  ActivityLimits a;
  // With one count set, the array keeps its four places and writes null for the unset ones; with
  // none set, as under BTC, the key is left out.
  a.total.fill_count_limits = {std::nullopt, std::nullopt, 5, 20};
  a.assets["BTC"].daily_loss_limit_usd = "25.50";
  const std::string text = util::json::to_text(a);
  EXPECT_EQ(text,
            R"({"total":{"fillCountLimits":[null,null,5,20]},)"
            R"("assets":{"BTC":{"dailyLossLimitUsd":"25.50"}}})");
  EXPECT_EQ(util::json::decode_text<ActivityLimits>(text).value(), a);
}

TEST(ActivityLimitsJson, Refusals) {
  // Null may stand for one count but not for the whole array. -4 is an integer out of range, hence
  // an invalid value, while 4.5 is an invalid type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"total":{"fillCountLimits":[1,2,3]}})",
       "total.fillCountLimits: invalid length 3, expected an array of length 4"},
      {R"({"total":{"fillCountLimits":null}})",
       "total.fillCountLimits: invalid type: null, expected an array of length 4"},
      {R"({"total":{"fillCountLimits":[1,2,3,-4]}})",
       "total.fillCountLimits[3]: invalid value: integer `-4`, expected u64"},
      {R"({"total":{"fillCountLimits":[1,2,3,4.5]}})",
       "total.fillCountLimits[3]: invalid type: floating point `4.5`, expected u64"},
      {R"({"total":{"dailyLossLimitUsd":100}})",
       "total.dailyLossLimitUsd: invalid type: integer `100`, expected a string"},
      {R"({"total":{},"total":{}})", "duplicate field `total`"},
      {R"({"total":{"x":1}})",
       "total: unknown field `x`, expected `dailyLossLimitUsd` or `fillCountLimits`"},
      {R"({"total":[]})", "total: invalid type: sequence, expected struct ScopeLimits"},
      {R"([])", "invalid type: sequence, expected struct ActivityLimits"},
  };
  for (const auto& [text, error] : cases) {
    const auto read = util::json::decode_text<ActivityLimits>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), error) << text;
  }
}

TEST(ActivityLimitsValidate, AmountsCountsAndAssets) {
  const Policy btc = policy_with({"BTC"});
  const auto with_loss = [](std::string text) {
    ActivityLimits a;
    a.total.daily_loss_limit_usd = std::move(text);
    return a;
  };
  // In micro-dollars this is 9007199254740991, or 2^53 - 1, the same ceiling as for counts below;
  // one micro-dollar more is refused.
  EXPECT_EQ(check(with_loss("9007199254.740991"), btc), "ok");
  EXPECT_EQ(check(with_loss("0"), btc), "ok");
  EXPECT_EQ(check(with_loss("9007199254.740992"), btc), kSentence);
  EXPECT_EQ(check(with_loss("1.0000000"), btc), kSentence);  // seven decimals
  EXPECT_EQ(check(with_loss("-1"), btc), kSentence);
  EXPECT_EQ(check(with_loss(std::string(25, '1')), btc), kSentence);
  // Length is limited separately from value: both strings mean 0.5, yet the extra leading zero is
  // enough to refuse the second.
  EXPECT_EQ(check(with_loss("0000000000000000000000.5"), btc), "ok");        // 24 bytes
  EXPECT_EQ(check(with_loss("00000000000000000000000.5"), btc), kSentence);  // 25 bytes

  ActivityLimits counts;
  counts.total.fill_count_limits = {0, 9007199254740991ULL, std::nullopt, 1};
  EXPECT_EQ(check(counts, btc), "ok");
  counts.total.fill_count_limits[2] = 9007199254740992ULL;
  EXPECT_EQ(check(counts, btc), kSentence);

  ActivityLimits unconfigured;
  // An entry without any limit still has to name a configured asset.
  unconfigured.assets["ETH"] = {};
  EXPECT_EQ(check(unconfigured, btc), kSentence);
  EXPECT_EQ(check(unconfigured, Policy{}), kSentence);

  Policy many;
  ActivityLimits per_asset;
  for (int i = 0; i < 129; ++i) {
    const std::string symbol = "A" + std::to_string(i);
    many.assets[symbol] = AssetLimits{};
    // Configures 129 assets but limits only A0 to A127, so adding A128 breaks the cap of 128
    // entries and not the rule on configured symbols.
    if (i < 128) per_asset.assets[symbol] = {};
  }
  EXPECT_EQ(check(per_asset, many), "ok");
  per_asset.assets["A128"] = {};
  EXPECT_EQ(check(per_asset, many), kSentence);
}

}  // namespace
}  // namespace maker_risk::activity
