#pragma once

// One routed RFQ and a market that prices it: a call spread on BTCUSDT of size 2 (maximum payout
// 200 USD), expiring one day after the server time, its quote window ending five minutes after
// it, and a frame whose one price fact is 500 ms old.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/rfq/orchestration/pricing.hpp"
#include "rfq/support/fakes.hpp"
#include "util/support/coroutines.hpp"

namespace rfq_test {

inline constexpr std::int64_t kNow = 1767224400000;  // a whole minute
inline constexpr std::int64_t kDay = 86400000;
inline constexpr std::uint64_t kConfiguration = 7;

exchange::custom::AssetContext btc();
exchange::custom::AssetContext eth();

struct OfferShape {
  std::string rfq_id = "rfq_1";
  std::string size = "2";
  std::string side = "buy";
  std::int64_t expiry = kNow + kDay;
  std::int64_t window = kNow + 300000;
};
exchange::custom::Offer offer(const OfferShape& shape = {});

lane_b::make::types::MakeLimits limits();
Frame frame();

// A pricing of `offer` (request token "token-1", revision 3) over a market answering `market`.
std::shared_ptr<Pricing> pricing(std::shared_ptr<FakeMarket> market,
                                 const exchange::custom::Offer& priced = offer());

using util_test::run;

}  // namespace rfq_test
