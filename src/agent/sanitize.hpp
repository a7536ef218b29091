#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace agent::sanitize {

// Short diagnostics: the first line of a child's output, test messages, stored reasons.
inline constexpr std::size_t kDiagnosticLimit = 160;
// Console lines and longer stored texts.
inline constexpr std::size_t kConsoleLimit = 4096;

// What a cleaned text becomes when nothing printable is left of it.
inline constexpr std::string_view kNothingLeft = "The CLI did not complete the check.";

// Turns untrusted text (what an agent program printed, a child's error) into one printable line
// that leaks no credential, address or home path: the first non-blank line, without terminal
// sequences or control characters, cut at the first word that suggests a secret or a user path,
// with address-, URL- and token-like words masked. Never empty; at most `limit` characters
// (code points).
std::string clean_line(std::string_view text, std::size_t limit);

// `clean_line` with the console limit, for one line.
std::string console_line(std::string_view line);

}  // namespace agent::sanitize
