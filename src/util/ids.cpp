/*
 * Makes random identifiers as hexadecimal text, two characters per random byte, and passes on a
 * failure of the random source instead of returning an identifier.
 */
#include "util/ids.hpp"

#include <array>
#include <cstdint>

#include "util/hex.hpp"
#include "util/random.hpp"

namespace util::ids {
namespace {

template <std::size_t N>
util::Result<std::string> random_hex() {
  std::array<std::uint8_t, N> bytes{};
  if (auto filled = util::random::fill(bytes); !filled)
    return util::fail(std::move(filled.error()));
  return util::hex::encode(bytes);
}

}  // namespace

util::Result<std::string> local_id() { return random_hex<16>(); }

util::Result<std::string> secret() { return random_hex<32>(); }

}  // namespace util::ids
