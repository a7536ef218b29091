#pragma once

// A JSON value kept as it is (like Codec<nlohmann::json>), for files whose readers refuse a key
// given twice anywhere: reading straight from text, a key repeated in any object inside the value
// is refused ("duplicate key `name`", named by its path). From an in-memory value, which cannot
// show repeats, it reads like Codec<nlohmann::json>.

#include <nlohmann/json.hpp>

#include "util/json/codec.hpp"

namespace util::json {

struct StrictValueCodec {
  using value_type = nlohmann::json;
  static bool read(const nlohmann::json& in, nlohmann::json& out, ReadContext& cx);
  static void write(const nlohmann::json& value, Writer& w) { w.value(value); }
};

}  // namespace util::json
