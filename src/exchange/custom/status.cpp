#include "exchange/custom/status.hpp"

#include <array>
#include <cstddef>
#include <string_view>

#include "util/json/json.hpp"

namespace {
constexpr std::array<std::string_view, 6> kQuoteStatuses{"live",    "won",       "lost",
                                                         "expired", "withdrawn", "rejected"};
constexpr std::array<std::string_view, 6> kRequestStatuses{"open",     "accepted", "filled",
                                                           "rejected", "expired",  "cancelled"};
}  // namespace

namespace util::json {

bool Codec<exchange::custom::QuoteStatus>::read(const nlohmann::json& in, value_type& out,
                                                ReadContext& cx) {
  std::size_t index = 0;
  if (!exchange::custom::detail::read_enum_text(in, kQuoteStatuses, index, cx)) return false;
  out = static_cast<value_type>(index);
  return true;
}

void Codec<exchange::custom::QuoteStatus>::write(value_type value, Writer& w) {
  exchange::custom::detail::write_enum_text(kQuoteStatuses, static_cast<std::size_t>(value), w);
}

bool Codec<exchange::custom::RequestStatus>::read(const nlohmann::json& in, value_type& out,
                                                  ReadContext& cx) {
  std::size_t index = 0;
  if (!exchange::custom::detail::read_enum_text(in, kRequestStatuses, index, cx)) return false;
  out = static_cast<value_type>(index);
  return true;
}

void Codec<exchange::custom::RequestStatus>::write(value_type value, Writer& w) {
  exchange::custom::detail::write_enum_text(kRequestStatuses, static_cast<std::size_t>(value), w);
}

}  // namespace util::json
