#pragma once

// The account's fill and open-position rows outside the custom market, as the exchange snapshot
// shows them and the replay checkpoint stores them (one JSON form for both).
//
// JSON: a compact object with every key, in declaration order. Read back (from the checkpoint
// only): keys it does not name are skipped, a key given twice in one object fails the read, a
// missing `role` reads as the empty text; every other key is required.

#include <cstdint>
#include <string>

#include "util/json/fwd.hpp"

namespace exchange {

struct Fill {
  std::uint64_t id = 0;  // the display id: a local number per account, not the exchange's id
  std::string
      contract;  // one line: asset, direction, strike and expiry ("BTC ≥ 65,000 at 14:05 UTC")
  std::uint64_t size = 0;
  std::string price;  // US dollars, from `fill_price`
  std::string fee;    // US dollars, money text
  std::string role;   // "maker" or "requester", as the exchange sent it

  bool operator==(const Fill&) const = default;
};

struct OpenPosition {
  Fill fill;           // the fill that opened the position
  std::string locked;  // collateral it locks, US dollars, money text

  bool operator==(const OpenPosition&) const = default;
};

// A standard fill's price, given in whole thousandths of a dollar, as dollar text: "0." and three
// digits below one dollar (5 gives "0.005", 425 gives "0.425"); whole dollars, a point and three
// digits from one dollar on (1000 gives "1.000", 12345 gives "12.345").
std::string fill_price(std::uint64_t thousandths);

const util::json::Record<Fill>& json_record(util::json::Tag<Fill>);
const util::json::Record<OpenPosition>& json_record(util::json::Tag<OpenPosition>);

}  // namespace exchange
