#pragma once

// The custom market's enumerations (sides and statuses) are read from their text ("buy") or from
// an object whose only member is named by the text and holds null ({"buy": null}), and are
// written as their text. These two helpers hold that rule once; each enumeration gives its table.

#include <cstddef>
#include <span>
#include <string_view>

#include "util/json/fwd.hpp"

namespace util::json {
template <typename T>
struct Codec;
class ReadContext;
class Writer;
}  // namespace util::json

namespace exchange::custom::detail {

// Finds the index of the text in `texts`. Refusals: an unknown text ("unknown variant `x`,
// expected `buy` or `sell`"), a value that is neither a string nor an object ("expected string or
// map"), an object without exactly one member ("expected map with a single key"), and a member
// whose value is not null ("expected unit").
bool read_enum_text(const nlohmann::json& in, std::span<const std::string_view> texts,
                    std::size_t& index, util::json::ReadContext& cx);

void write_enum_text(std::span<const std::string_view> texts, std::size_t index,
                     util::json::Writer& w);

}  // namespace exchange::custom::detail
