#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "util/result.hpp"

namespace util::random {

// Fills the buffer with bytes from the operating system's random source (getrandom(2)), retrying
// interrupted and short reads.
util::Status fill(std::span<std::uint8_t> buffer);

// `count` characters drawn uniformly from the ASCII letters and digits, for unique file names.
util::Result<std::string> alphanumeric(std::size_t count);

}  // namespace util::random
