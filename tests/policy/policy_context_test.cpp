#include "lane_b/make/policy_context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using exchange::custom::AssetContext;

const AssetContext kBtc{"BTCUSDT", "binance-usdm-perp", "usdm_perp_1m_candle_close_ending_at_T"};
const AssetContext kEth{"ETHUSDT", "binance-spot", "spot_1m_candle_close_ending_at_T"};

TEST(PolicyContext, PolicyAssetsMustBeAllowedAndListedAlike) {
  agent::rfq::policy::Program program = agent::rfq::policy::format_example();  // BTCUSDT only
  const auto policy = agent::rfq::policy::compile(program).value();
  const agent::rfq::policy::Error refused{
      "policy_context",
      "Policy assets must be currently listed and explicitly allowed with matching source and "
      "settlement"};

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

}  // namespace
