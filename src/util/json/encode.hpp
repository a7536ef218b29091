#pragma once

// Writing any codec type as text or as an in-memory value. See "util/json/json.hpp".

#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "util/json/codec.hpp"
#include "util/json/enumeration.hpp"
#include "util/json/record.hpp"
#include "util/json/tagged_variant.hpp"
#include "util/json/untagged_variant.hpp"
#include "util/json/writer.hpp"

namespace util::json {

// Text: records with their members in declaration order, maps and in-memory values in key order.
template <typename T, CodecType C = Codec<T>>
std::string to_text(const T& value, Style style = Style::compact) {
  TextWriter w(style);
  C::write(value, w);
  return w.take();
}

// An in-memory value: objects order their keys by byte value.
template <typename T, CodecType C = Codec<T>>
nlohmann::json to_value(const T& value) {
  ValueWriter w;
  C::write(value, w);
  return w.take();
}

}  // namespace util::json
