/*
 * Checks how a compiled policy is matched against the assets a user allows and the exchange lists,
 * and how the user's make limits become the hard limits for evaluation. The first test varies the
 * allowed names and the listed contexts around one policy and expects a single refusal for every
 * mismatch. The second converts default and decoded limits and compares the resulting fields.
 */
#include "lane_b/make/policy_context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/json/json.hpp"

namespace {

using exchange::custom::AssetContext;

// An asset counts as listed alike only if name, source and settlement all match the policy's
// context.
const AssetContext kBtc{"BTCUSDT", "binance-usdm-perp", "usdm_perp_1m_candle_close_ending_at_T"};
const AssetContext kEth{"ETHUSDT", "binance-spot", "spot_1m_candle_close_ending_at_T"};

TEST(PolicyContext, PolicyAssetsMustBeAllowedAndListedAlike) {
  agent::rfq::policy::Program program = agent::rfq::policy::format_example();  // BTCUSDT only
  const auto policy = agent::rfq::policy::compile(program).value();
  const agent::rfq::policy::Error refused{
      "policy_context",
      "Policy assets must be currently listed and explicitly allowed with matching source and "
      "settlement"};

  // Further allowed or listed assets do no harm, and their order is irrelevant. Each refused row
  // breaks one condition; names are compared with case, so btcusdt does not allow BTCUSDT.
  const struct {
    const char* name;
    std::vector<std::string> allowed;
    std::vector<AssetContext> listed;
    bool accepted;
  } cases[] = {
      {"allowed and listed", {"ETHUSDT", "BTCUSDT"}, {kEth, kBtc}, true},
      {"not allowed", {"ETHUSDT"}, {kEth, kBtc}, false},
      {"allowed in another case", {"btcusdt"}, {kBtc}, false},
      {"not listed", {"BTCUSDT"}, {kEth}, false},
      {"nothing listed", {"BTCUSDT"}, {}, false},
      {"listed with another source",
       {"BTCUSDT"},
       {{"BTCUSDT", "binance-spot", "usdm_perp_1m_candle_close_ending_at_T"}},
       false},
      {"listed with another settlement",
       {"BTCUSDT"},
       {{"BTCUSDT", "binance-usdm-perp", "spot_1m_candle_close_ending_at_T"}},
       false},
  };
  for (const auto& c : cases) {
    const auto checked = lane_b::make::policy_context(policy, c.allowed, c.listed);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error(), refused) << c.name;
    }
  }
}

TEST(PolicyContext, EvaluationGetsTheSizeCapAssetsAndExpiryBoundsOfTheMakeLimits) {
  // A default-constructed store allows no assets and a size of 1, with expiries from 15 minutes
  // (900,000 ms) to 30 days (2,592,000,000 ms). The size stays text, so "0.50" keeps its trailing
  // zero.
  const struct {
    const char* name;
    lane_b::make::types::MakeLimits limits;
    std::vector<std::string> allowed;
    std::string max_size;
    std::uint64_t min_expiry_ms, max_expiry_ms;
  } cases[] = {
      {"a new store's limits", {}, {}, "1", 900000, 2592000000},
      {"limits the user set",
       util::json::decode_text<lane_b::make::types::MakeLimits>(
           R"({"maxLiveQuotes":4,"allowedAssets":["ETHUSDT","BTCUSDT"],"perRfqBps":250,)"
           R"("aggregateBps":2000,"maxSize":"0.50","minExpiryMs":3600000,"maxExpiryMs":86400000})")
           .value(),
       {"ETHUSDT", "BTCUSDT"},
       "0.50",
       3600000,
       86400000},
  };
  for (const auto& c : cases) {
    const auto hard = lane_b::make::hard_limits(c.limits);
    EXPECT_EQ(hard.allowed_assets, c.allowed) << c.name;
    EXPECT_EQ(hard.max_size, c.max_size) << c.name;
    EXPECT_EQ(hard.min_expiry_ms, c.min_expiry_ms) << c.name;
    EXPECT_EQ(hard.max_expiry_ms, c.max_expiry_ms) << c.name;
  }
}

}  // namespace
