/*
 * Turns bytes from the kernel into a filled buffer or into random text. The text side draws pools
 * of 64 bytes through the same fill routine and maps usable bytes to letters and digits, so a
 * failed read there ends the call with the same error sentence.
 */
#include "util/random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace util::random {

util::Status fill(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got = ::getrandom(buffer.data() + done, buffer.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return util::fail("The operating system's random source failed (" +
                        std::system_category().message(errno) + ").");
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

util::Result<std::string> alphanumeric(std::size_t count) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kSize = sizeof(kAlphabet) - 1;  // 62
  // Bytes at or above the largest multiple of 62 are drawn again, so every character is equally
  // likely.
  constexpr unsigned kLimit = 256 / kSize * kSize;
  std::string text;
  text.reserve(count);
  std::array<std::uint8_t, 64> pool{};
  while (text.size() < count) {
    if (auto filled = fill(pool); !filled) return util::fail(std::move(filled.error()));
    for (const std::uint8_t byte : pool) {
      // The limit is 256 / 62 * 62 = 248, so 248 to 255 are skipped; 61 gives '9' and 62 starts
      // over at 'A'.
      if (byte >= kLimit) continue;
      text.push_back(kAlphabet[byte % kSize]);
      if (text.size() == count) break;
    }
  }
  return text;
}

}  // namespace util::random
