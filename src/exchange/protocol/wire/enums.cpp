#include "exchange/protocol/wire/enums.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "util/json/json.hpp"

namespace exchange::protocol::wire {
namespace {

constexpr std::array<std::string_view, 3> kSources{"binance-spot", "binance-usdm-perp",
                                                   "hyperliquid-xyz-perp"};
constexpr std::array<std::string_view, 3> kRules{
    "spot_1m_candle_close_ending_at_T", "usdm_perp_1m_candle_close_ending_at_T",
    "hyperliquid_xyz_perp_1m_candle_close_ending_at_T"};
constexpr std::array<std::string_view, 4> kWithdrawable{"exact", "conservative", "unavailable",
                                                        "fault"};

bool find_text(std::string_view text, std::span<const std::string_view> texts, std::size_t& index,
               util::json::ReadContext& cx) {
  const auto found = std::find(texts.begin(), texts.end(), text);
  if (found == texts.end()) {
    const std::vector<std::string> names(texts.begin(), texts.end());
    return cx.unknown_variant(text, names);
  }
  index = static_cast<std::size_t>(found - texts.begin());
  return true;
}

template <std::size_t N>
std::string_view at(const std::array<std::string_view, N>& texts, std::size_t index) {
  return index < N ? texts[index] : std::string_view{};
}

template <std::size_t N>
void write_text(const std::array<std::string_view, N>& texts, std::size_t index,
                util::json::Writer& w) {
  if (index >= N) {
    w.null();
  } else {
    w.string(texts[index]);
  }
}

}  // namespace

namespace detail {

bool read_enum_text(const nlohmann::json& in, std::span<const std::string_view> texts,
                    std::size_t& index, util::json::ReadContext& cx) {
  if (in.is_string()) return find_text(in.get_ref<const std::string&>(), texts, index, cx);
  if (!in.is_object()) return cx.invalid_type(in, "variant identifier");
  if (in.size() != 1) return cx.invalid_value(in, "map with a single key");
  const auto member = in.begin();
  if (!find_text(member.key(), texts, index, cx)) return false;
  if (!member.value().is_null()) return cx.invalid_type(member.value(), "unit");
  return true;
}

}  // namespace detail

std::string_view text_of(Source value) { return at(kSources, static_cast<std::size_t>(value)); }
std::string_view text_of(SettlementRule value) {
  return at(kRules, static_cast<std::size_t>(value));
}
std::string_view text_of(WithdrawableStatus value) {
  return at(kWithdrawable, static_cast<std::size_t>(value));
}

}  // namespace exchange::protocol::wire

namespace util::json {

using exchange::protocol::wire::detail::read_enum_text;

bool Codec<exchange::protocol::wire::Source>::read(const nlohmann::json& in, value_type& out,
                                                   ReadContext& cx) {
  std::size_t index = 0;
  if (!read_enum_text(in, exchange::protocol::wire::kSources, index, cx)) return false;
  out = static_cast<value_type>(index);
  return true;
}
void Codec<exchange::protocol::wire::Source>::write(value_type value, Writer& w) {
  exchange::protocol::wire::write_text(exchange::protocol::wire::kSources,
                                       static_cast<std::size_t>(value), w);
}

bool Codec<exchange::protocol::wire::SettlementRule>::read(const nlohmann::json& in,
                                                           value_type& out, ReadContext& cx) {
  std::size_t index = 0;
  if (!read_enum_text(in, exchange::protocol::wire::kRules, index, cx)) return false;
  out = static_cast<value_type>(index);
  return true;
}
void Codec<exchange::protocol::wire::SettlementRule>::write(value_type value, Writer& w) {
  exchange::protocol::wire::write_text(exchange::protocol::wire::kRules,
                                       static_cast<std::size_t>(value), w);
}

bool Codec<exchange::protocol::wire::WithdrawableStatus>::read(const nlohmann::json& in,
                                                               value_type& out, ReadContext& cx) {
  std::size_t index = 0;
  if (!read_enum_text(in, exchange::protocol::wire::kWithdrawable, index, cx)) return false;
  out = static_cast<value_type>(index);
  return true;
}
void Codec<exchange::protocol::wire::WithdrawableStatus>::write(value_type value, Writer& w) {
  exchange::protocol::wire::write_text(exchange::protocol::wire::kWithdrawable,
                                       static_cast<std::size_t>(value), w);
}

}  // namespace util::json
