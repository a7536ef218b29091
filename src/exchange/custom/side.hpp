#pragma once

// Which way a trade goes: "buy" or "sell". Whose side it is depends on the record that holds it.

#include "util/json/fwd.hpp"

namespace exchange::custom {

enum class Side { buy, sell };

// "buy" or "sell", also as {"buy": null}; written as the text.
const util::json::Enum<Side>& json_enum(util::json::Tag<Side>);

}  // namespace exchange::custom

