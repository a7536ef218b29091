#pragma once

// Untagged variants: a std::variant read as the first alternative, in alternative order, whose
// codec accepts the value; written as the current alternative alone. Declared with the name that
// failures use:
//   using Row = std::variant<custom::Position, Position>;
//   const util::json::UntaggedVariant<Row>& json_untagged(util::json::Tag<Row>) {
//     static const util::json::UntaggedVariant<Row> variant("PositionRow");
//     return variant;
//   }
// A value that no alternative accepts is refused with "data did not match any variant of untagged
// enum PositionRow"; the alternatives' own failures are dropped. Each attempt reads the caller's
// text with a clean context (a key given twice in the text is refused by a record alternative as
// usual).

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "util/json/codec.hpp"
#include "util/json/fwd.hpp"
#include "util/json/read_context.hpp"
#include "util/json/writer.hpp"

namespace util::json {

template <typename V>
class UntaggedVariant {
 public:
  explicit UntaggedVariant(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

namespace detail {
template <typename V>
concept HasUntagged = requires {
  { json_untagged(Tag<V>{}) } -> std::convertible_to<const UntaggedVariant<V>&>;
};

template <typename V, std::size_t I>
bool read_untagged(const nlohmann::json& in, V& out, const ReadContext& cx) {
  if constexpr (I == std::variant_size_v<V>) {
    return false;
  } else {
    using Alt = std::variant_alternative_t<I, V>;
    Alt value{};
    ReadContext attempt = cx.fresh();  // the same text, a clean failure; its failure is dropped
    if (Codec<Alt>::read(in, value, attempt)) {
      out.template emplace<I>(std::move(value));
      return true;
    }
    return read_untagged<V, I + 1>(in, out, cx);
  }
}
}  // namespace detail

template <detail::HasUntagged V>
struct Codec<V> {
  using value_type = V;
  static bool read(const nlohmann::json& in, V& out, ReadContext& cx) {
    if (detail::read_untagged<V, 0>(in, out, cx)) return true;
    return cx.fail("data did not match any variant of untagged enum " +
                   json_untagged(Tag<V>{}).name());
  }
  static void write(const V& value, Writer& w) {
    std::visit([&](const auto& alt) { Codec<std::decay_t<decltype(alt)>>::write(alt, w); },
               value);
  }
};

}  // namespace util::json
