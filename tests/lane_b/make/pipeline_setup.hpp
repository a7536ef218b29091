#pragma once

// The stored set-up of the Make pipeline, without a test framework, for the pipeline fixtures and
// the routed-offer benchmark alike: the BTC context the simulator's offers use, a reviewed
// subscription that matches them, and the example pricing policy on that context.

#include <cstdint>
#include <string>

#include "agent/rfq/policy/program.hpp"
#include "fixture.hpp"
#include "lane_b/make/store.hpp"
#include "util/json/json.hpp"

namespace lane_b::make::pipeline_test {

inline const exchange::custom::AssetContext kBtcContext{"BTCUSDT", "binance-spot", "spot_1m_candle_close_ending_at_T"};

// "sub-1": the fixture draft reviewed and confirmed by the exchange, wanted enabled.
inline types::SubscriptionView reviewed_subscription() {
  types::SubscriptionView subscription;
  subscription.id = "sub-1";
  subscription.version = 1;
  subscription.reviewed = util::json::decode_text<types::SubscriptionDraft>(fixture::kDraft).value();
  subscription.desired_enabled = true;
  subscription.remote_state = types::RemoteState::confirmed;
  return subscription;
}

// The example policy priced on the BTC context, its prices at most `max_age_ms` old.
inline std::string btc_policy(std::uint64_t max_age_ms) {
  auto program = agent::rfq::policy::format_example();
  program.assets[0].context = kBtcContext;
  program.price_max_age_ms = max_age_ms;
  return agent::rfq::policy::to_compact(program);
}

}  // namespace lane_b::make::pipeline_test
