#pragma once

// JSON that carries secrets: a codec that reads a string member straight into a wiped buffer, and
// a reader and a writer that leave no copy of the text behind unwiped once they are done.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json/json.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace util::json {

// A string member held in a SecretBuffer.
struct SecretText {
  using value_type = util::SecretBuffer;
  static bool read(const nlohmann::json& in, util::SecretBuffer& out, ReadContext& cx) {
    if (!in.is_string()) return cx.invalid_type(in, "a string");
    out = util::SecretBuffer(in.get_ref<const std::string&>());
    return true;
  }
  static void write(const util::SecretBuffer& value, Writer& w) { w.string(value.view()); }
};

// Overwrites every string value inside `value` (not the keys) with zeros.
void wipe_strings(nlohmann::json& value);

// The record as compact text (members in declaration order), in a wiped buffer.
template <typename T, CodecType C = Codec<T>>
util::SecretBuffer to_secret_text(const T& value) {
  TextWriter w;
  C::write(value, w);
  std::string text = w.take();
  return util::SecretBuffer::take(text);
}

// Reads T from text like decode_text (a key given twice anywhere is refused), then wipes the
// strings of the parsed value.
template <typename T, CodecType C = Codec<T>>
util::Result<T> decode_secret_text(std::string_view text, const Limits& limits = {}) {
  auto parsed = parse_strict(text, limits);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto out = decode<T, C>(*parsed);
  wipe_strings(*parsed);
  return out;
}

}  // namespace util::json
