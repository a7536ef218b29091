#pragma once

// Enumerations written as strings through a small table:
//   const util::json::Enum<Side>& json_enum(util::json::Tag<Side>) {
//     static const util::json::Enum<Side> table{{Side::buy, "buy"}, {Side::sell, "sell"}};
//     return table;
//   }
// A string outside the table is refused with "unknown variant `x`, expected `buy` or `sell`",
// anything but a string with "invalid type: …, expected variant identifier".
//
// Some records also take the general object form of an enumeration, an object whose only member is
// named by the text and holds null ({"buy": null}):
//   static const auto table = util::json::Enum<Side>{...}.unit_map_form("string or map");
// Then a value that is neither a string nor an object is refused with "invalid type: …, expected
// <the given description>", an object without exactly one member (a member given twice in the text
// counts) with "invalid value: …, expected map with a single key", and a member whose value is not
// null with "invalid type: …, expected unit".

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json/codec.hpp"
#include "util/json/fwd.hpp"
#include "util/json/read_context.hpp"
#include "util/json/writer.hpp"

namespace util::json {

namespace detail {

class EnumSpec {
 public:
  EnumSpec(std::vector<std::int64_t> values, std::vector<std::string> texts);

  bool read(const nlohmann::json& in, std::int64_t& out, ReadContext& cx) const;
  // The value's text; null for a value outside the table.
  void write(std::int64_t value, Writer& w) const;
  // The value's text; empty for a value outside the table.
  std::string_view text(std::int64_t value) const;

 protected:
  void accept_unit_map(std::string_view wrong_type) { unit_map_wrong_type_ = wrong_type; }

 private:
  bool find(const std::string& text, std::int64_t& out, ReadContext& cx) const;

  std::vector<std::int64_t> values_;
  std::vector<std::string> texts_;
  std::optional<std::string> unit_map_wrong_type_;  // set when {"text": null} is accepted too
};

}  // namespace detail

template <typename E>
class Enum : public detail::EnumSpec {
 public:
  Enum(std::initializer_list<std::pair<E, std::string_view>> table)
      : EnumSpec(values_of(table), texts_of(table)) {}

  // Accepts {"text": null} as well; `wrong_type` is what a value of another kind is told it
  // should have been.
  Enum unit_map_form(std::string_view wrong_type) && {
    accept_unit_map(wrong_type);
    return std::move(*this);
  }

  std::string_view text(E value) const { return EnumSpec::text(static_cast<std::int64_t>(value)); }

 private:
  static std::vector<std::int64_t> values_of(std::initializer_list<std::pair<E, std::string_view>> t) {
    std::vector<std::int64_t> out;
    for (const auto& entry : t) out.push_back(static_cast<std::int64_t>(entry.first));
    return out;
  }
  static std::vector<std::string> texts_of(std::initializer_list<std::pair<E, std::string_view>> t) {
    std::vector<std::string> out;
    for (const auto& entry : t) out.emplace_back(entry.second);
    return out;
  }
};

namespace detail {
template <typename E>
concept HasEnum = std::is_enum_v<E> && requires {
  { json_enum(Tag<E>{}) } -> std::convertible_to<const Enum<E>&>;
};
}  // namespace detail

template <detail::HasEnum E>
struct Codec<E> {
  using value_type = E;
  static bool read(const nlohmann::json& in, E& out, ReadContext& cx) {
    std::int64_t v = 0;
    if (!static_cast<const detail::EnumSpec&>(json_enum(Tag<E>{})).read(in, v, cx)) return false;
    out = static_cast<E>(v);
    return true;
  }
  static void write(E value, Writer& w) {
    static_cast<const detail::EnumSpec&>(json_enum(Tag<E>{}))
        .write(static_cast<std::int64_t>(value), w);
  }
};

}  // namespace util::json
