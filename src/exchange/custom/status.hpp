#pragma once

// Where a quote and a request for quotes stand. Values are only compared for equality; the
// declaration order is the order in which a refusal lists the names.

#include "exchange/custom/enum_codec.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom {

// "live" while the quote stands; every other value is final.
enum class QuoteStatus { live, won, lost, expired, withdrawn, rejected };

// "open" while quotes are collected, "accepted" while the fill awaits the batch clearing; the
// other four are final.
enum class RequestStatus { open, accepted, filled, rejected, expired, cancelled };

}  // namespace exchange::custom

namespace util::json {

template <>
struct Codec<exchange::custom::QuoteStatus> {
  using value_type = exchange::custom::QuoteStatus;
  static bool read(const nlohmann::json& in, value_type& out, ReadContext& cx);
  static void write(value_type value, Writer& w);
};

template <>
struct Codec<exchange::custom::RequestStatus> {
  using value_type = exchange::custom::RequestStatus;
  static bool read(const nlohmann::json& in, value_type& out, ReadContext& cx);
  static void write(value_type value, Writer& w);
};

}  // namespace util::json
