#include "exchange/custom/side.hpp"

#include <array>
#include <cstddef>
#include <string_view>

#include "util/json/json.hpp"

namespace {
constexpr std::array<std::string_view, 2> kSides{"buy", "sell"};
}  // namespace

namespace util::json {

bool Codec<exchange::custom::Side>::read(const nlohmann::json& in, value_type& out,
                                         ReadContext& cx) {
  std::size_t index = 0;
  if (!exchange::custom::detail::read_enum_text(in, kSides, index, cx)) return false;
  out = static_cast<value_type>(index);
  return true;
}

void Codec<exchange::custom::Side>::write(value_type value, Writer& w) {
  exchange::custom::detail::write_enum_text(kSides, static_cast<std::size_t>(value), w);
}

}  // namespace util::json
