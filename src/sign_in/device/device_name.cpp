/*
 * Picks a name for this computer from the first source that offers one and brings it into a form
 * fit to send. device_name() tries the environment, the machine-info file, the host name and a
 * fixed fallback in that order, and whichever it takes passes through normalize_device_name(). The
 * sources can be replaced through NameSources.
 */
#include "sign_in/device/device_name.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "util/text/utf8.hpp"

namespace sign_in::device {
namespace {

// Counted in code points, not in bytes or UTF-16 units.
constexpr std::size_t kMaxCharacters = 80;
constexpr std::string_view kFallback = "Maker device";

// Covers the C0 controls, DEL and the C1 controls.
bool is_control(UChar32 c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The value of PRETTY_HOSTNAME in a machine-info file (shell-like assignments), or nothing.
std::optional<std::string> pretty_host_name(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
    std::string_view rest = line;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // Comments and other assignments fail this test and are passed over.
    if (!rest.starts_with(kKey)) continue;
    rest.remove_prefix(kKey.size());
    std::string value;
    char quote = 0;
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
      quote = rest.front();
      rest.remove_prefix(1);
    }
    for (std::size_t i = 0; i < rest.size(); ++i) {
      const char c = rest[i];
      // The closing quote ends the value; the rest of the line is ignored.
      if (quote != 0 && c == quote) break;
      // A backslash makes the next character literal except inside single quotes, so "Al\"s PC" in
      // double quotes yields Al"s PC. As the last character of the line it has nothing to escape
      // and is kept.
      if (c == '\\' && quote != '\'' && i + 1 < rest.size()) {
        value += rest[++i];
        continue;
      }
      value += c;
    }
    // Blanks inside quotes were written on purpose and stay; only an unquoted value loses its
    // trailing ones.
    if (quote == 0) {
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    }
    found = std::move(value);  // the last assignment counts
  }
  return found;
}

std::optional<std::string> kernel_host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  // The size passed leaves out the last byte, which stays zero, so the buffer is terminated even
  // if the name fills it.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
  return std::string(buffer);
}

}  // namespace

std::string normalize_device_name(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  icu::UnicodeString composed;
  if (U_SUCCESS(status)) composed = nfc->normalize(input, status);
  // If ICU cannot normalize, the text goes on uncomposed instead of being lost.
  if (U_FAILURE(status)) composed = input;

  // Code points without control characters.
  std::u32string points;
  for (std::int32_t i = 0; i < composed.length();) {
    const UChar32 c = composed.char32At(i);
    // Advances by two units for a character outside the basic plane, so surrogate pairs stay
    // whole.
    i += U16_LENGTH(c);
    if (!is_control(c)) points.push_back(static_cast<char32_t>(c));
  }
  // Trimming follows the removal of controls, so a space that stood before a trailing control
  // character is trimmed too. The cut comes last and may itself leave a space at the end.
  std::size_t first = 0;
  std::size_t last = points.size();
  while (first < last && u_isUWhiteSpace(static_cast<UChar32>(points[first]))) ++first;
  while (last > first && u_isUWhiteSpace(static_cast<UChar32>(points[last - 1]))) --last;
  if (last - first > kMaxCharacters) last = first + kMaxCharacters;

  icu::UnicodeString kept;
  for (std::size_t i = first; i < last; ++i) kept.append(static_cast<UChar32>(points[i]));
  std::string out;
  kept.toUTF8String(out);
  return out;
}

std::string device_name(const NameSources& sources) {
  // A variable that is set but empty still wins and gives an empty name.
  if (auto set = sources.env("APP_DEVICE_NAME"); set && util::text::is_valid_utf8(*set)) {
    return normalize_device_name(*set);
  }
  auto usable = [](const std::optional<std::string>& name) {
    return name && !name->empty() && util::text::is_valid_utf8(*name);
  };
  if (auto pretty = pretty_host_name(sources.machine_info); usable(pretty)) {
    return normalize_device_name(*pretty);
  }
  // The replaceable function is empty by default, which selects gethostname.
  auto host = sources.host_name ? sources.host_name() : kernel_host_name();
  if (usable(host)) return normalize_device_name(*host);
  return normalize_device_name(kFallback);
}

}  // namespace sign_in::device
