#pragma once

// The keyed maps of the Make store (the inbox by RFQ id, the subscriptions by id): a JSON object
// written in ascending byte order of its keys whose reader refuses a key given twice. Keeping the
// last value would silently drop an entry, and a dropped subscription may still be enabled on the
// exchange with nothing left to recreate or disable it.
//
// This is the store's own small map codec, used only for these maps; it gives way to the JSON
// kit's refusing map mode once that is available.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "util/json/codec.hpp"

namespace lane_b::make::types {

template <util::json::CodecType C>
struct StoreMapCodec {
  using value_type = std::map<std::string, typename C::value_type>;
  static bool read(const nlohmann::json& in, value_type& out, util::json::ReadContext& cx) {
    if (!in.is_object()) return cx.invalid_type(in, "a map");
    for (auto it = in.begin(); it != in.end(); ++it) {
      if (cx.repeated(in, it.key())) return cx.fail("duplicate key `" + it.key() + "`");
      typename C::value_type item{};
      if (!C::read(it.value(), item, cx)) {
        cx.at_member(it.key());
        return false;
      }
      out.emplace(it.key(), std::move(item));
    }
    return true;
  }
  static void write(const value_type& value, util::json::Writer& w) {
    util::json::MapCodec<C>::write(value, w);
  }
};

}  // namespace lane_b::make::types
