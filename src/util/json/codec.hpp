#pragma once

// Codecs: how one C++ type is read from an in-memory JSON value and written to a Writer.
//
// A codec is a type with
//   using value_type = V;
//   static bool read(const nlohmann::json& in, V& out, ReadContext& cx);  // false after cx.fail…
//   static void write(const V& value, Writer& out);
// `read` fills a value-initialised `out`. `Codec<V>` is the standard codec of V; a record member
// may name another one (see record.hpp), and the adapters OptionalCodec, ListCodec, ArrayCodec, SetCodec,
// KeyedMapCodec (with MapCodec) and MemberCodec wrap any codec.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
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

namespace detail {
// Any range of values as a JSON array, each through codec C.
template <typename C, typename Range>
void write_sequence(const Range& items, Writer& w) {
  w.begin_array();
  for (const auto& item : items) C::write(item, w);
  w.end_array();
}
}  // namespace detail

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
    detail::write_sequence<C>(value, w);
  }
};

// A JSON array of exactly N elements ("an array of length N"); failures name the element.
template <CodecType C, std::size_t N>
struct ArrayCodec {
  using value_type = std::array<typename C::value_type, N>;
  static bool read(const nlohmann::json& in, value_type& out, ReadContext& cx) {
    if (!in.is_array()) return cx.invalid_type(in, expected());
    if (in.size() != N) return cx.invalid_length(in.size(), expected());
    for (std::size_t i = 0; i < N; ++i) {
      if (!C::read(in[i], out[i], cx)) {
        cx.at_index(i);
        return false;
      }
    }
    return true;
  }
  static void write(const value_type& value, Writer& w) {
    detail::write_sequence<C>(value, w);
  }

 private:
  static std::string expected() { return "an array of length " + std::to_string(N); }
};

// How the member names of a keyed map become keys and back. A key type has
//   using key_type = K;
//   static std::optional<K> read(const std::string& name, ReadContext& cx);  // none after cx.fail…
//   static std::string write(const K& key);
// and names its own failure (the map adds no path segment for a refused name).
template <typename K>
concept KeyType = requires(const std::string& name, const typename K::key_type& key,
                           ReadContext& cx) {
  { K::read(name, cx) } -> std::same_as<std::optional<typename K::key_type>>;
  { K::write(key) } -> std::convertible_to<std::string>;
};

// The member name itself.
struct TextKey {
  using key_type = std::string;
  static std::optional<std::string> read(const std::string& name, ReadContext&) { return name; }
  static std::string write(const std::string& key) { return key; }
};

// An unsigned 64-bit number in canonical decimal ("0", "17"; no sign, no leading zero), refused
// with "invalid map key: expected a decimal u64".
struct DecimalKey {
  using key_type = std::uint64_t;
  static std::optional<std::uint64_t> read(const std::string& name, ReadContext& cx);
  static std::string write(std::uint64_t key) { return std::to_string(key); }
};

// A key given twice in the text of one map: refused ("duplicate key `BTC`") or the last one kept.
// Only a read straight from text can see repeats; an in-memory value has merged them already.
enum class Repeats { refuse, keep_last };
// A member name that the key type refuses: the map is refused, or the member is left out.
enum class BadKeys { refuse, skip };

struct MapRules {
  Repeats repeats = Repeats::refuse;
  BadKeys bad_keys = BadKeys::refuse;
};

// A JSON object read as a map ("a map"): each member name through the key type, each value
// through codec C; a failing value is named by its key. Written in key order.
template <CodecType C, KeyType K = TextKey, MapRules Rules = MapRules{},
          typename Compare = std::less<typename K::key_type>>
struct KeyedMapCodec {
  using value_type = std::map<typename K::key_type, typename C::value_type, Compare>;
  static bool read(const nlohmann::json& in, value_type& out, ReadContext& cx) {
    if (!in.is_object()) return cx.invalid_type(in, "a map");
    for (auto it = in.begin(); it != in.end(); ++it) {
      const std::string& name = it.key();
      std::optional<typename K::key_type> key;
      if constexpr (Rules.bad_keys == BadKeys::skip) {
        ReadContext scratch = cx.fresh();  // a refused name is only left out
        key = K::read(name, scratch);
        if (!key) continue;
      } else {
        key = K::read(name, cx);
        if (!key) return false;
      }
      if constexpr (Rules.repeats == Repeats::refuse) {
        if (cx.repeated(in, name)) return cx.fail("duplicate key `" + name + "`");
      }
      typename C::value_type item{};
      if (!C::read(it.value(), item, cx)) {
        cx.at_member(name);
        return false;
      }
      out.insert_or_assign(std::move(*key), std::move(item));
    }
    return true;
  }
  static void write(const value_type& value, Writer& w) {
    w.begin_object();
    for (const auto& [key, item] : value) {
      w.key(K::write(key));
      C::write(item, w);
    }
    w.end_object();
  }
};

// A map with arbitrary text keys in which a repeated key keeps its last value.
template <CodecType C, typename Compare = std::less<std::string>>
using MapCodec = KeyedMapCodec<C, TextKey, MapRules{Repeats::keep_last, BadKeys::refuse}, Compare>;

// A JSON array read as an ordered set ("a sequence"): a member given twice is kept once; written
// in set order.
template <CodecType C, typename Compare = std::less<typename C::value_type>>
struct SetCodec {
  using value_type = std::set<typename C::value_type, Compare>;
  static bool read(const nlohmann::json& in, value_type& out, ReadContext& cx) {
    typename ListCodec<C>::value_type items;
    if (!ListCodec<C>::read(in, items, cx)) return false;
    out.insert(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    return true;
  }
  static void write(const value_type& value, Writer& w) {
    detail::write_sequence<C>(value, w);
  }
};

// A type read and written as one of its members: a struct that wraps a variant, say. Named by
// the type's codec declaration (see HasCodecDeclaration below):
//   util::json::MemberCodec<&SheetAck::status> json_codec(util::json::Tag<SheetAck>);
namespace detail {
template <typename P>
struct MemberPointer;
template <typename T, typename M>
struct MemberPointer<M T::*> {
  using owner = T;
  using member = M;
};
}  // namespace detail

template <auto Member>
struct MemberCodec {
  using value_type = typename detail::MemberPointer<decltype(Member)>::owner;
  using member_type = typename detail::MemberPointer<decltype(Member)>::member;
  static bool read(const nlohmann::json& in, value_type& out, ReadContext& cx) {
    return Codec<member_type>::read(in, out.*Member, cx);
  }
  static void write(const value_type& value, Writer& w) {
    Codec<member_type>::write(value.*Member, w);
  }
};

template <typename T>
struct Codec<std::optional<T>> : OptionalCodec<Codec<T>> {};

template <typename T>
struct Codec<std::vector<T>> : ListCodec<Codec<T>> {};

template <typename T, typename Compare>
struct Codec<std::map<std::string, T, Compare>> : MapCodec<Codec<T>, Compare> {};

template <typename T, typename Compare>
struct Codec<std::set<T, Compare>> : SetCodec<Codec<T>, Compare> {};

template <typename T, std::size_t N>
struct Codec<std::array<T, N>> : ArrayCodec<Codec<T>, N> {};

// A type whose header names its codec: a function declared (never defined) in the type's
// namespace, whose return type is the codec, found by argument-dependent lookup:
//   util::json::MemberCodec<&SheetAck::status> json_codec(util::json::Tag<SheetAck>);
namespace detail {
template <typename T>
concept HasCodecDeclaration =
    requires { typename decltype(json_codec(Tag<T>{}))::value_type; } &&
    std::same_as<typename decltype(json_codec(Tag<T>{}))::value_type, T>;
}  // namespace detail

template <detail::HasCodecDeclaration T>
struct Codec<T> : decltype(json_codec(Tag<T>{})) {};

}  // namespace util::json
