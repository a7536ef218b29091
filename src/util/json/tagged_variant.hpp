#pragma once

// Tagged variants: a std::variant whose alternatives are records, written as one object whose tag
// member (first when written as text) names the alternative and whose other members are the
// alternative's. Declared with the tag texts in alternative order:
//   using Input = std::variant<Snapshot, Reset>;
//   const util::json::TaggedVariant<Input>& json_variant(util::json::Tag<Input>) {
//     static const auto variant =
//         util::json::TaggedVariant<Input>("Input", "action", {"snapshot", "reset"}).array_form();
//     return variant;
//   }
// Messages: a missing tag is "missing field `action`"; a tag that is not a string "invalid type: …,
// expected variant identifier"; an unknown tag "unknown variant `x`, expected …"; anything but an
// object (or array, when allowed) "invalid type: …, expected internally tagged enum Input". Tag
// failures carry the tag's name in their path ("blocks[2].kind: unknown variant …").
// The positional form is [tag, members in declaration order…]; a short one is "invalid length n,
// expected struct variant Input::Reset with 1 element", a long one "invalid length n, expected
// 1 element in sequence" (n counts the elements after the tag).

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json/codec.hpp"
#include "util/json/fwd.hpp"
#include "util/json/read_context.hpp"
#include "util/json/record.hpp"
#include "util/json/writer.hpp"

namespace util::json {

namespace detail {

struct Alternative {
  std::string tag;
  const RecordSpec& (*spec)();
  void* (*emplace)(void* variant);           // makes the alternative current, returns it
  const void* (*get)(const void* variant);   // the alternative, or null when another is current
};

class VariantSpec {
 public:
  VariantSpec(std::string name, std::string tag_key, std::vector<Alternative> alternatives);

  bool read(const nlohmann::json& in, void* variant, ReadContext& cx) const;
  void write(const void* variant, std::size_t index, Writer& w) const;

 protected:
  void set_array_form() { array_form_ = true; }

 private:
  bool read_tag(const nlohmann::json& tag, std::size_t& index, ReadContext& cx) const;

  std::string name_;      // "Input"
  std::string tag_key_;   // "action"
  std::vector<Alternative> alternatives_;
  std::vector<std::string> tags_;
  bool array_form_ = false;
};

}  // namespace detail

template <typename V>
class TaggedVariant : public detail::VariantSpec {
 public:
  template <std::size_t N>
  TaggedVariant(std::string name, std::string tag_key, const std::string_view (&tags)[N])
      : VariantSpec(std::move(name), std::move(tag_key),
                    alternatives(tags, std::make_index_sequence<N>{})) {
    static_assert(N == std::variant_size_v<V>, "one tag per alternative, in alternative order");
  }

  // [tag, members…] is accepted too.
  TaggedVariant& array_form() {
    set_array_form();
    return *this;
  }

 private:
  template <std::size_t I>
  static detail::Alternative alternative(std::string_view tag) {
    using Alt = std::variant_alternative_t<I, V>;
    return detail::Alternative{
        std::string(tag),
        []() -> const detail::RecordSpec& { return json_record(Tag<Alt>{}); },
        [](void* v) -> void* { return &static_cast<V*>(v)->template emplace<I>(); },
        [](const void* v) -> const void* { return std::get_if<I>(static_cast<const V*>(v)); },
    };
  }
  template <std::size_t N, std::size_t... I>
  static std::vector<detail::Alternative> alternatives(const std::string_view (&tags)[N],
                                                       std::index_sequence<I...>) {
    return {alternative<I>(tags[I])...};
  }
};

namespace detail {
template <typename V>
concept HasVariant = requires {
  { json_variant(Tag<V>{}) } -> std::convertible_to<const TaggedVariant<V>&>;
};
}  // namespace detail

template <detail::HasVariant V>
struct Codec<V> {
  using value_type = V;
  static bool read(const nlohmann::json& in, V& out, ReadContext& cx) {
    return static_cast<const detail::VariantSpec&>(json_variant(Tag<V>{})).read(in, &out, cx);
  }
  static void write(const V& value, Writer& w) {
    static_cast<const detail::VariantSpec&>(json_variant(Tag<V>{})).write(&value, value.index(), w);
  }
};

}  // namespace util::json
