#pragma once

// Fresh local identifiers of the Make lane: 32 lower-case hexadecimal characters of 16 random
// bytes.

#include <expected>
#include <string>

#include "lane_b/make/types/error.hpp"

namespace lane_b::make {

// storageUnavailable when the random source fails.
std::expected<std::string, types::MakeError> id();

}  // namespace lane_b::make
