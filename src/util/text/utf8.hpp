#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace util::text {

// One UTF-8 sequence as read at a position of a text.
struct Utf8Sequence {
  // Bytes of the well-formed sequence, or 0 when the bytes there are not one.
  std::size_t length = 0;
  // When not well-formed: the bytes that form the longest start of a sequence (at least 1), which
  // a writer replaces by one U+FFFD. Equal to `length` otherwise.
  std::size_t skip = 0;
  char32_t code_point = 0;  // when well-formed
};

// Reads the sequence that starts at `bytes[i]` (i < bytes.size()): shortest forms only, no
// surrogates, nothing above U+10FFFF.
Utf8Sequence decode_at(std::string_view bytes, std::size_t i);

// True when the bytes are well-formed UTF-8: shortest forms only, no surrogates, nothing above
// U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The number of code points in well-formed UTF-8, or nothing when the bytes are not well-formed.
std::optional<std::size_t> code_point_count(std::string_view bytes);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string well_formed(std::string_view bytes);

}  // namespace util::text
