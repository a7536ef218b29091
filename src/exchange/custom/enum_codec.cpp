/*
 * Translates between an enumeration's text table and an index into it, so that the position of a
 * text in the table is the value callers work with. Reading accepts both JSON forms and sends each
 * through the same lookup, which reports failures on the context.
 */
#include "exchange/custom/enum_codec.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "util/json/json.hpp"

namespace exchange::custom::detail {
namespace {

// On an unknown text `index` keeps its old value, and the whole table goes into the refusal as the
// expected names.
bool find_text(const std::string& text, std::span<const std::string_view> texts, std::size_t& index,
               util::json::ReadContext& cx) {
  const auto found = std::find(texts.begin(), texts.end(), text);
  if (found == texts.end()) {
    const std::vector<std::string> names(texts.begin(), texts.end());
    return cx.unknown_variant(text, names);
  }
  index = static_cast<std::size_t>(found - texts.begin());
  return true;
}

}  // namespace

bool read_enum_text(const nlohmann::json& in, std::span<const std::string_view> texts,
                    std::size_t& index, util::json::ReadContext& cx) {
  if (in.is_string()) return find_text(in.get_ref<const std::string&>(), texts, index, cx);
  if (!in.is_object()) return cx.invalid_type(in, "string or map");
  // A member given twice in the text is a second member, not a single key.
  if (in.size() != 1 || cx.repeated(in, in.begin().key())) {
    return cx.invalid_value(in, "map with a single key");
  }
  const auto member = in.begin();
  // The name is looked up before the null check, so `index` may already be set when the read
  // fails; rely on the return value.
  if (!find_text(member.key(), texts, index, cx)) return false;
  if (!member.value().is_null()) return cx.invalid_type(member.value(), "unit");
  return true;
}

void write_enum_text(std::span<const std::string_view> texts, std::size_t index,
                     util::json::Writer& w) {
  // An index past the table is written as null instead of reading beyond the span.
  if (index >= texts.size()) {
    w.null();
    return;
  }
  w.string(texts[index]);
}

}  // namespace exchange::custom::detail
