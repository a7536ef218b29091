/*
 * Converts between bytes and hexadecimal text through a digit table one way and a per-character
 * lookup the other. Decoding stops at the first bad character and returns no partial result.
 */
#include "util/hex.hpp"

namespace util::hex {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// The value of one hexadecimal digit, or -1.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // High half first: 0xAF gives index 10, "a", then 15, "f".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

std::string encode(std::string_view bytes) {
  // The cast to unsigned bytes keeps values above 127 from becoming negative table indexes.
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

util::Result<std::vector<std::uint8_t>> decode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return util::fail("The hexadecimal text has an odd number of characters.");
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit_value(text[i]);
    const int low = digit_value(text[i + 1]);
    if (high < 0 || low < 0) {
      // Reports the first bad character of the pair, counted from 1: in "1g" the low digit fails,
      // at is 1 and the message says position 2.
      const std::size_t at = high < 0 ? i : i + 1;
      return util::fail(
          "The hexadecimal text has a character that is not a hexadecimal digit at position " +
          std::to_string(at + 1) + ".");
    }
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

}  // namespace util::hex
