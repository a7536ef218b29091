#pragma once

// Which way a trade goes: "buy" or "sell". Whose side it is depends on the record that holds it.

#include "exchange/custom/enum_codec.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom {

enum class Side { buy, sell };

}  // namespace exchange::custom

namespace util::json {

// "buy" or "sell", also as {"buy": null}; written as the text.
template <>
struct Codec<exchange::custom::Side> {
  using value_type = exchange::custom::Side;
  static bool read(const nlohmann::json& in, value_type& out, ReadContext& cx);
  static void write(value_type value, Writer& w);
};

}  // namespace util::json
