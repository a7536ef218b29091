/*
 * Finds a document by binary search, which works only while documents() is sorted by name in the
 * byte order that string_view's `<` uses.
 */
#include "exchange/custom/schema/embedded.hpp"

#include <algorithm>

namespace exchange::custom::schema::embedded {

std::optional<std::string_view> text(std::string_view name) {
  const auto all = documents();
  const auto it = std::lower_bound(all.begin(), all.end(), name,
                                   [](const Document& d, std::string_view n) { return d.name < n; });
  if (it == all.end() || it->name != name) return std::nullopt;
  return it->text;
}

}  // namespace exchange::custom::schema::embedded
