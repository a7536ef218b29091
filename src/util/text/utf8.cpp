/*
 * Decodes UTF-8 one sequence at a time and builds counting, validation and repair on that decoder.
 * Counting gives up at the first malformed sequence, whereas repair writes a replacement and moves
 * on by the reported skip.
 */
#include "util/text/utf8.hpp"

namespace util::text {
Utf8Sequence decode_at(std::string_view bytes, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {1, 1, lead};
  std::size_t length = 0;
  char32_t code_point = 0;
  // A narrowed range applies to the second byte alone; E0 80 80 fails here because its value would
  // fit in fewer bytes.
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    // 80 to C1 and F5 to FF cannot start a sequence, so one byte is skipped.
    return {0, 1, 0};
  }
  std::size_t skip = 1;
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= bytes.size()) return {0, skip, 0};
    const unsigned char b = byte(i + k);
    const bool ok = k == 1 ? (b >= low && b <= high) : (b & 0xC0) == 0x80;
    // The offending byte is left out of skip because it may start a sequence itself: E2 82 41
    // skips two bytes and leaves 41 to be read as 'A'.
    if (!ok) return {0, skip, 0};
    code_point = (code_point << 6) | (b & 0x3F);
    ++skip;
  }
  return {length, length, code_point};
}


std::optional<std::size_t> code_point_count(std::string_view bytes) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < bytes.size(); ++count) {
    const std::size_t length = decode_at(bytes, i).length;
    if (length == 0) return std::nullopt;
    i += length;
  }
  return count;
}

bool is_valid_utf8(std::string_view bytes) { return code_point_count(bytes).has_value(); }

std::string well_formed(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out += bytes[i++];
      continue;
    }
    const auto sequence = decode_at(bytes, i);
    if (sequence.length > 0) {
      out.append(bytes.data() + i, sequence.length);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += sequence.skip;
  }
  return out;
}

}  // namespace util::text
