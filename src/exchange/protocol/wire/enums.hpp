#pragma once

// The closed enumerations of the exchange's standard records. Each is read from its text exactly
// as spelled ("binance-spot"), or from an object whose only member is named by the text and holds
// null ({"binance-spot": null}); any other text or value is refused. Written as the text.

#include <cstddef>
#include <span>
#include <string_view>

#include "util/json/fwd.hpp"

namespace util::json {
template <typename T>
struct Codec;
class ReadContext;
class Writer;
}  // namespace util::json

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

namespace detail {
bool read_enum_text(const nlohmann::json& in, std::span<const std::string_view> texts,
                    std::size_t& index, util::json::ReadContext& cx);
}  // namespace detail

}  // namespace exchange::protocol::wire

namespace util::json {

template <>
struct Codec<exchange::protocol::wire::Source> {
  using value_type = exchange::protocol::wire::Source;
  static bool read(const nlohmann::json& in, value_type& out, ReadContext& cx);
  static void write(value_type value, Writer& w);
};

template <>
struct Codec<exchange::protocol::wire::SettlementRule> {
  using value_type = exchange::protocol::wire::SettlementRule;
  static bool read(const nlohmann::json& in, value_type& out, ReadContext& cx);
  static void write(value_type value, Writer& w);
};

template <>
struct Codec<exchange::protocol::wire::WithdrawableStatus> {
  using value_type = exchange::protocol::wire::WithdrawableStatus;
  static bool read(const nlohmann::json& in, value_type& out, ReadContext& cx);
  static void write(value_type value, Writer& w);
};

}  // namespace util::json
