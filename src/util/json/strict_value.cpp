/*
 * Copies a value to the output only after a depth-first walk through its objects and arrays has
 * met no key that the context reports as repeated; on failure the output stays untouched.
 */
#include "util/json/strict_value.hpp"

namespace util::json {
namespace {

bool refuse_repeats(const nlohmann::json& value, ReadContext& cx) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (cx.repeated(value, it.key())) return cx.fail("duplicate key `" + it.key() + "`");
      if (!refuse_repeats(it.value(), cx)) {
        // Path steps are added from the inside out, as the recursion unwinds.
        cx.at_member(it.key());
        return false;
      }
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!refuse_repeats(value[i], cx)) {
        cx.at_index(i);
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool StrictValueCodec::read(const nlohmann::json& in, nlohmann::json& out, ReadContext& cx) {
  if (!refuse_repeats(in, cx)) return false;
  out = in;
  return true;
}

}  // namespace util::json
