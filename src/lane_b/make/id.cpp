/*
 * Draws 16 random bytes and writes each as two hexadecimal digits, failing rather than returning a
 * weaker id.
 */
#include "lane_b/make/id.hpp"

#include <array>
#include <cstdint>

#include "util/random.hpp"

namespace lane_b::make {

std::expected<std::string, types::MakeError> id() {
  std::array<std::uint8_t, 16> bytes{};
  if (!util::random::fill(bytes)) {
    return std::unexpected(types::MakeError(types::ErrorCode::storageUnavailable,
                                            types::sentence::kStorageUnavailable));
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (const std::uint8_t byte : bytes) {
    // High half first, zeros kept: 0x05 gives 05, so the length is fixed.
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

}  // namespace lane_b::make
