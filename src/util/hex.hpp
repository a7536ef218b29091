#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace util::hex {

// Lower-case hexadecimal text of the bytes: two digits per byte, "0" to "9" and "a" to "f".
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// The bytes written by hexadecimal text. The text must consist of pairs of hexadecimal digits
// (either case) and nothing else: no prefix, sign, separator or white space.
util::Result<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace util::hex
