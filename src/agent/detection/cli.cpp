/*
 * Decides whether a detected program's version belongs to a certified release, and maps program
 * kinds to their JSON names. `certified_profile` parses the version strictly and compares it with
 * the release fixed for the kind.
 */
#include "agent/detection/cli.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/json/json.hpp"

namespace agent::detection {
namespace {

using Version = std::array<std::uint64_t, 3>;

// "major.minor.patch", each a plain run of ASCII digits.
std::optional<Version> parse_version(std::string_view text) {
  Version out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    if (begin == end || *begin < '0' || *begin > '9') return std::nullopt;
    // A number too large for 64 bits is reported as an error here and makes the whole version
    // invalid.
    const auto [stop, error] = std::from_chars(begin, end, out[i]);
    if (error != std::errc{}) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(stop - begin));
  }
  // Trailing text is refused, so "2.1.322-beta" does not parse, and neither does "2.1".
  if (!text.empty()) return std::nullopt;
  return out;
}

constexpr Version certified_release(CliKind kind) {
  return kind == CliKind::claude ? Version{2, 1, 322} : Version{0, 164, 0};
}

}  // namespace

const util::json::Enum<CliKind>& json_enum(util::json::Tag<CliKind>) {
  static const util::json::Enum<CliKind> table{
      {CliKind::claude, "claude"},
      {CliKind::codex, "codex"},
  };
  return table;
}

bool DetectedCli::certified_profile() const {
  const auto parsed = parse_version(version);
  if (!parsed) return false;
  const Version certified = certified_release(kind);
  const Version& v = *parsed;
  if (v[0] != certified[0] || v[1] != certified[1]) return false;
  if (v[2] == certified[2]) return true;
  // For Claude, 2.1.322 passes at once, 2.1.323 passes only when `verified` is set, and 2.1.321
  // and 2.2.0 fail.
  return v[2] > certified[2] && verified;
}

}  // namespace agent::detection
