#pragma once

// Codecs: how one C++ type is read from an in-memory JSON value and written to a Writer.
//
// A codec is a type with
//   using value_type = V;
//   static bool read(const nlohmann::json& in, V& out, ReadContext& cx);  // false after cx.fail…
//   static void write(const V& value, Writer& out);
// `read` fills a value-initialised `out`. `Codec<V>` is the standard codec of V; a record member
// may name another one (see record.hpp), and the adapters OptionalCodec, ListCodec and MapCodec
// wrap any codec.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json/fwd.hpp"
#include "util/json/read_context.hpp"
#include "util/json/writer.hpp"

namespace util::json {

template <typename T>
struct Codec;  // specialised below and in record.hpp, enumeration.hpp, tagged_variant.hpp

template <typename C>
concept CodecType = requires(const nlohmann::json& in, typename C::value_type& out,
                             const typename C::value_type& value, ReadContext& cx, Writer& w) {
  { C::read(in, out, cx) } -> std::same_as<bool>;
  C::write(value, w);
};

namespace detail {
bool read_unsigned(const nlohmann::json& in, std::uint64_t max, std::string_view name,
                   std::uint64_t& out, ReadContext& cx);
bool read_signed(const nlohmann::json& in, std::int64_t min, std::int64_t max,
                 std::string_view name, std::int64_t& out, ReadContext& cx);

template <typename T>
consteval std::string_view integer_name() {
  constexpr bool is_signed = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return is_signed ? "i8" : "u8";
    case 2: return is_signed ? "i16" : "u16";
    case 4: return is_signed ? "i32" : "u32";
    default: return is_signed ? "i64" : "u64";
  }
}

template <typename T>
concept PlainInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                       !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                       !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
                       sizeof(T) <= 8;
}  // namespace detail

// JSON true/false; "a boolean".
template <>
struct Codec<bool> {
  using value_type = bool;
  static bool read(const nlohmann::json& in, bool& out, ReadContext& cx);
  static void write(bool value, Writer& w) { w.boolean(value); }
};

// JSON integers within the type's range, named "u8" … "u64", "i8" … "i64". A number with a fraction
// or exponent ("7.0") is an invalid type; an integer out of range an invalid value.
template <detail::PlainInteger T>
struct Codec<T> {
  using value_type = T;
  static bool read(const nlohmann::json& in, T& out, ReadContext& cx) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = 0;
      if (!detail::read_signed(in, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                               detail::integer_name<T>(), v, cx)) {
        return false;
      }
      out = static_cast<T>(v);
    } else {
      std::uint64_t v = 0;
      if (!detail::read_unsigned(in, std::numeric_limits<T>::max(), detail::integer_name<T>(), v,
                                 cx)) {
        return false;
      }
      out = static_cast<T>(v);
    }
    return true;
  }
  static void write(T value, Writer& w) {
    if constexpr (std::is_signed_v<T>) {
      w.integer(value);
    } else {
      w.unsigned_integer(value);
    }
  }
};

// An unsigned machine-width count, read like u64 but named "usize" in messages.
struct Usize {
  using value_type = std::size_t;
  static bool read(const nlohmann::json& in, std::size_t& out, ReadContext& cx);
  static void write(std::size_t value, Writer& w) { w.unsigned_integer(value); }
};

// Any JSON number; "f64".
template <>
struct Codec<double> {
  using value_type = double;
  static bool read(const nlohmann::json& in, double& out, ReadContext& cx);
  static void write(double value, Writer& w) { w.number(value); }
};

// JSON strings only; "a string". Text that holds money stays text: a number is refused.
template <>
struct Codec<std::string> {
  using value_type = std::string;
  static bool read(const nlohmann::json& in, std::string& out, ReadContext& cx);
  static void write(const std::string& value, Writer& w) { w.string(value); }
};

// Any JSON value, kept as it is.
template <>
struct Codec<nlohmann::json> {
  using value_type = nlohmann::json;
  static bool read(const nlohmann::json& in, nlohmann::json& out, ReadContext& cx);
  static void write(const nlohmann::json& value, Writer& w) { w.value(value); }
};

// null is none; anything else is read by the inner codec. None is written as null.
template <CodecType C>
struct OptionalCodec {
  using value_type = std::optional<typename C::value_type>;
  static bool read(const nlohmann::json& in, value_type& out, ReadContext& cx) {
    if (in.is_null()) {
      out.reset();
      return true;
    }
    return C::read(in, out.emplace(), cx);
  }
  static void write(const value_type& value, Writer& w) {
    if (value) {
      C::write(*value, w);
    } else {
      w.null();
    }
  }
};

// A JSON array read element by element ("a sequence"); failures name the element: "[2]".
template <CodecType C>
struct ListCodec {
  using value_type = std::vector<typename C::value_type>;
  static bool read(const nlohmann::json& in, value_type& out, ReadContext& cx) {
    if (!in.is_array()) return cx.invalid_type(in, "a sequence");
    out.reserve(in.size());
    std::size_t index = 0;
    for (const auto& element : in) {
      typename C::value_type item{};
      if (!C::read(element, item, cx)) {
        cx.at_index(index);
        return false;
      }
      out.push_back(std::move(item));
      ++index;
    }
    return true;
  }
  static void write(const value_type& value, Writer& w) {
    w.begin_array();
    for (const auto& item : value) C::write(item, w);
    w.end_array();
  }
};

// A JSON object with arbitrary keys ("a map"); failures name the key. Written in key order.
template <CodecType C, typename Compare = std::less<std::string>>
struct MapCodec {
  using value_type = std::map<std::string, typename C::value_type, Compare>;
  static bool read(const nlohmann::json& in, value_type& out, ReadContext& cx) {
    if (!in.is_object()) return cx.invalid_type(in, "a map");
    for (auto it = in.begin(); it != in.end(); ++it) {
      typename C::value_type item{};
      if (!C::read(it.value(), item, cx)) {
        cx.at_member(it.key());
        return false;
      }
      out.insert_or_assign(it.key(), std::move(item));
    }
    return true;
  }
  static void write(const value_type& value, Writer& w) {
    w.begin_object();
    for (const auto& [key, item] : value) {
      w.key(key);
      C::write(item, w);
    }
    w.end_object();
  }
};

template <typename T>
struct Codec<std::optional<T>> : OptionalCodec<Codec<T>> {};

template <typename T>
struct Codec<std::vector<T>> : ListCodec<Codec<T>> {};

template <typename T, typename Compare>
struct Codec<std::map<std::string, T, Compare>> : MapCodec<Codec<T>, Compare> {};

}  // namespace util::json
