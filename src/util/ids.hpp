#pragma once

#include <string>

#include "util/result.hpp"

namespace util::ids {

// A new local identifier: 16 bytes from the operating system's random source as 32 lower-case
// hexadecimal characters.
util::Result<std::string> local_id();

// A new per-run secret (bearer tokens and the like): 32 random bytes as 64 lower-case hexadecimal
// characters.
util::Result<std::string> secret();

}  // namespace util::ids
