#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace util::text {

// True when the bytes are well-formed UTF-8: shortest forms only, no surrogates, nothing above
// U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The number of code points in well-formed UTF-8, or nothing when the bytes are not well-formed.
std::optional<std::size_t> code_point_count(std::string_view bytes);

}  // namespace util::text
