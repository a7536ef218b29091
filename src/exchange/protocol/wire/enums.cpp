/*
 * Pairs each enumerator of the three wire enumerations with its text, one table per enumeration.
 * The JSON layer reaches a table through json_enum, and text_of looks its answer up in that same
 * table, so the JSON form and the plain text share one spelling. Each table is built on the first
 * call and lives until the program ends, so the returned references stay valid.
 */
#include "exchange/protocol/wire/enums.hpp"

#include "util/json/json.hpp"

namespace exchange::protocol::wire {

// A value of another kind than a string or an object is told that an enumeration text was expected.
constexpr std::string_view kWrongType = "variant identifier";

const util::json::Enum<Source>& json_enum(util::json::Tag<Source>) {
  static const auto table =
      util::json::Enum<Source>{{Source::binance_spot, "binance-spot"},
                               {Source::binance_usdm_perp, "binance-usdm-perp"},
                               {Source::hyperliquid_xyz_perp, "hyperliquid-xyz-perp"}}
          .unit_map_form(kWrongType);
  return table;
}

// The texts are separate literals, so renaming an enumerator leaves the wire spelling as it was;
// an added enumerator needs its own pair here.
const util::json::Enum<SettlementRule>& json_enum(util::json::Tag<SettlementRule>) {
  using enum SettlementRule;
  static const auto table =
      util::json::Enum<SettlementRule>{
          {spot_1m_candle_close_ending_at_T, "spot_1m_candle_close_ending_at_T"},
          {usdm_perp_1m_candle_close_ending_at_T, "usdm_perp_1m_candle_close_ending_at_T"},
          {hyperliquid_xyz_perp_1m_candle_close_ending_at_T,
           "hyperliquid_xyz_perp_1m_candle_close_ending_at_T"}}
          .unit_map_form(kWrongType);
  return table;
}

const util::json::Enum<WithdrawableStatus>& json_enum(util::json::Tag<WithdrawableStatus>) {
  using enum WithdrawableStatus;
  static const auto table =
      util::json::Enum<WithdrawableStatus>{{exact, "exact"},
                                           {conservative, "conservative"},
                                           {unavailable, "unavailable"},
                                           {fault, "fault"}}
          .unit_map_form(kWrongType);
  return table;
}

// Source::binance_spot gives "binance-spot": hyphens in the text, underscores in the enumerator.
std::string_view text_of(Source value) { return json_enum(util::json::Tag<Source>{}).text(value); }
std::string_view text_of(SettlementRule value) {
  return json_enum(util::json::Tag<SettlementRule>{}).text(value);
}
std::string_view text_of(WithdrawableStatus value) {
  return json_enum(util::json::Tag<WithdrawableStatus>{}).text(value);
}

}  // namespace exchange::protocol::wire
