#pragma once

// The closed enumerations of the exchange's standard records. Each is read from its text exactly
// as spelled ("binance-spot"), or from an object whose only member is named by the text and holds
// null ({"binance-spot": null}); any other text or value is refused. Written as the text.

#include <string_view>

#include "util/json/fwd.hpp"

namespace exchange::protocol::wire {

// The outside markets whose prices settle the standard contracts.
enum class Source { binance_spot, binance_usdm_perp, hyperliquid_xyz_perp };

// How a contract on a source settles: at the close of the one-minute candle that ends at expiry.
enum class SettlementRule {
  spot_1m_candle_close_ending_at_T,
  usdm_perp_1m_candle_close_ending_at_T,
  hyperliquid_xyz_perp_1m_candle_close_ending_at_T,
};

// How far the account's withdrawable figure can be relied on.
enum class WithdrawableStatus { exact, conservative, unavailable, fault };

// The texts, in declaration order.
std::string_view text_of(Source value);
std::string_view text_of(SettlementRule value);
std::string_view text_of(WithdrawableStatus value);

const util::json::Enum<Source>& json_enum(util::json::Tag<Source>);
const util::json::Enum<SettlementRule>& json_enum(util::json::Tag<SettlementRule>);
const util::json::Enum<WithdrawableStatus>& json_enum(util::json::Tag<WithdrawableStatus>);

}  // namespace exchange::protocol::wire
