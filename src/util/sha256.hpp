#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace util::sha256 {

using Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of the bytes.
Digest digest(std::span<const std::uint8_t> bytes);
Digest digest(std::string_view bytes);

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal characters.
std::string hex(std::span<const std::uint8_t> bytes);
std::string hex(std::string_view bytes);

}  // namespace util::sha256
