/*
 * Zeroes strings using an explicit stack, so deep nesting cannot exhaust the call stack.
 */
#include "util/json/wipe.hpp"

#include <vector>

namespace util::json {

void wipe_strings(nlohmann::json& value) {
  std::vector<nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    nlohmann::json* item = pending.back();
    pending.pop_back();
    if (item->is_string()) {
      auto& text = item->get_ref<std::string&>();
      // Capacity rather than size, to reach leftovers of longer earlier content.
      util::wipe_bytes(text.data(), text.capacity());
    } else if (item->is_structured()) {
      for (auto& child : *item) pending.push_back(&child);
    }
  }
}

}  // namespace util::json
