#pragma once

// Reading any codec type (primitives, containers, records, enumerations, tagged variants) from an
// in-memory value or straight from text. See "util/json/json.hpp" for the whole kit.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/json/codec.hpp"
#include "util/json/enumeration.hpp"
#include "util/json/parse.hpp"
#include "util/json/parsed_text.hpp"
#include "util/json/read_context.hpp"
#include "util/json/record.hpp"
#include "util/json/tagged_variant.hpp"
#include "util/json/untagged_variant.hpp"
#include "util/result.hpp"

namespace util::json {

// Reads T from an in-memory value (which cannot show repeated keys: they were merged before).
template <typename T, CodecType C = Codec<T>>
std::expected<T, ReadError> decode_detailed(const nlohmann::json& value) {
  static_assert(std::is_same_v<typename C::value_type, T>, "codec does not fit the type");
  T out{};
  ReadContext cx;
  if (!C::read(value, out, cx)) return std::unexpected(cx.take_error());
  return out;
}

template <typename T, CodecType C = Codec<T>>
util::Result<T> decode(const nlohmann::json& value) {
  auto read = decode_detailed<T, C>(value);
  if (!read) return util::fail(read.error().sentence());
  return std::move(*read);
}

// Reads T from `node`, a value inside the parsed `text` (its root when left out): a key that the
// text gave twice in an object read as a record is refused ("duplicate field `name`"); in a map, or
// in a value kept as nlohmann::json, the last one counts.
template <typename T, CodecType C = Codec<T>>
std::expected<T, ReadError> decode_detailed(const ParsedText& text, const nlohmann::json& node) {
  static_assert(std::is_same_v<typename C::value_type, T>, "codec does not fit the type");
  T out{};
  ReadContext cx(text);
  if (!cx.begin(node) || !C::read(node, out, cx)) return std::unexpected(cx.take_error());
  return out;
}

template <typename T, CodecType C = Codec<T>>
std::expected<T, ReadError> decode_detailed(const ParsedText& text) {
  return decode_detailed<T, C>(text, text.root());
}

template <typename T, CodecType C = Codec<T>>
util::Result<T> decode(const ParsedText& text, const nlohmann::json& node) {
  auto read = decode_detailed<T, C>(text, node);
  if (!read) return util::fail(read.error().sentence());
  return std::move(*read);
}

template <typename T, CodecType C = Codec<T>>
util::Result<T> decode(const ParsedText& text) {
  return decode<T, C>(text, text.root());
}

// Reads T straight from text: the text is parsed strictly within the limits ("Invalid JSON …"
// with an empty path on failure), then read as above.
template <typename T, CodecType C = Codec<T>>
std::expected<T, ReadError> decode_text_detailed(std::string_view text, const Limits& limits = {}) {
  auto parsed = ParsedText::parse(text, limits);
  if (!parsed) return std::unexpected(ReadError{{}, std::move(parsed.error())});
  return decode_detailed<T, C>(*parsed);
}

template <typename T, CodecType C = Codec<T>>
util::Result<T> decode_text(std::string_view text, const Limits& limits = {}) {
  auto read = decode_text_detailed<T, C>(text, limits);
  if (!read) return util::fail(read.error().sentence());
  return std::move(*read);
}

}  // namespace util::json
