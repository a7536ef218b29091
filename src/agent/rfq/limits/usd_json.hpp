#pragma once

// The JSON form of Usd, for the .cpp files that declare records holding it.

#include <nlohmann/json.hpp>

#include "agent/rfq/limits/usd.hpp"
#include "util/json/codec.hpp"

namespace util::json {

// A JSON string read through Usd::parse (its message is the reading error) and written as the
// canonical text; any other JSON type, a number included, is an invalid type.
template <>
struct Codec<agent::rfq::limits::Usd> {
  using value_type = agent::rfq::limits::Usd;
  static bool read(const nlohmann::json& in, value_type& out, ReadContext& cx);
  static void write(const value_type& value, Writer& w);
};

}  // namespace util::json
