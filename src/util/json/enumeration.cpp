/*
 * Translates between enumeration values, held as 64-bit integers, and their texts with two
 * parallel vectors: a position found in one is used as the index into the other. Reading searches
 * the texts and writing searches the values, both linearly from the front. If a value is listed
 * under two texts, both are therefore read, but the first is the one written.
 */
#include "util/json/enumeration.hpp"

#include <algorithm>

namespace util::json::detail {

EnumSpec::EnumSpec(std::vector<std::int64_t> values, std::vector<std::string> texts)
    : values_(std::move(values)), texts_(std::move(texts)) {}

bool EnumSpec::find(const std::string& text, std::int64_t& out, ReadContext& cx) const {
  const auto found = std::find(texts_.begin(), texts_.end(), text);
  if (found == texts_.end()) return cx.unknown_variant(text, texts_);
  out = values_[static_cast<std::size_t>(found - texts_.begin())];
  return true;
}

// A string is looked up directly; the object form counts only once `unit_map_wrong_type_` is set.
// The size test runs before begin().key(), which needs a member to exist.
bool EnumSpec::read(const nlohmann::json& in, std::int64_t& out, ReadContext& cx) const {
  if (in.is_string()) return find(in.get_ref<const std::string&>(), out, cx);
  if (!unit_map_wrong_type_) return cx.invalid_type(in, "variant identifier");
  if (!in.is_object()) return cx.invalid_type(in, *unit_map_wrong_type_);
  // A member given twice in the text is a second member, not a single key.
  if (in.size() != 1 || cx.repeated(in, in.begin().key())) {
    return cx.invalid_value(in, "map with a single key");
  }
  const auto member = in.begin();
  // This sets `out` before the member's value is checked, so a caller must ignore `out` when the
  // result is false.
  if (!find(member.key(), out, cx)) return false;
  if (!member.value().is_null()) return cx.invalid_type(member.value(), "unit");
  return true;
}

std::string_view EnumSpec::text(std::int64_t value) const {
  const auto found = std::find(values_.begin(), values_.end(), value);
  if (found == values_.end()) return {};
  return texts_[static_cast<std::size_t>(found - values_.begin())];
}

void EnumSpec::write(std::int64_t value, Writer& w) const {
  const auto found = std::find(values_.begin(), values_.end(), value);
  if (found == values_.end()) {
    w.null();
    return;
  }
  w.string(texts_[static_cast<std::size_t>(found - values_.begin())]);
}

}  // namespace util::json::detail
