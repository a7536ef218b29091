#include "agent/sanitize.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "util/text/utf8.hpp"

namespace agent::sanitize {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

// Words after which the rest of a line is dropped: credentials and home-directory paths. Searched
// in the line with ASCII letters lower-cased.
constexpr std::array<std::string_view, 14> kCutWords = {
    "key",   "token", "bearer", "email",   "authorization", "password", "secret",
    "/users", "/home", "~/",    "c:\\users\\", "\\users",     "%2fusers", "%2fhome",
};

// Starts of vendor tokens, lower-cased: the secret-key prefix in both forms, GitHub's classic and
// fine-grained personal access tokens, Slack tokens, AWS access key ids, and a base64url-encoded
// JSON object (the head of a JSON Web Token).
constexpr std::array<std::string_view, 7> kTokenPrefixes = {
    "sk-", "sk_", "ghp_", "github_pat_", "xox", "akia", "eyj",
};

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// One code point of well-formed text: its value and its bytes.
struct Char {
  char32_t value;
  std::string_view bytes;
};

std::vector<Char> chars_of(std::string_view text) {
  std::vector<Char> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto sequence = util::text::decode_at(text, i);
    out.push_back({sequence.code_point, text.substr(i, sequence.length)});
    i += sequence.length;
  }
  return out;
}

bool is_blank(std::string_view text) {
  return std::ranges::all_of(chars_of(text), [](const Char& c) { return is_unicode_space(c.value); });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The first line that holds more than white space, untrimmed; empty when there is none.
std::string_view pick_line(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!is_blank(line)) return line;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

// Drops terminal control sequences, operating-system commands and control characters. A sequence
// that is not ended drops the rest of the line.
std::string strip_controls(std::string_view line) {
  const auto chars = chars_of(line);
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i].value;
    if (c == 0x1B) {
      if (i + 1 >= chars.size()) break;
      const char32_t next = chars[++i].value;
      if (next == '[') {
        while (++i < chars.size() && !(chars[i].value >= 0x40 && chars[i].value <= 0x7E)) {
        }
      } else if (next == ']') {
        for (++i; i < chars.size(); ++i) {
          if (chars[i].value == 0x07) break;
          if (chars[i].value == 0x1B && i + 1 < chars.size() && chars[i + 1].value == '\\') {
            ++i;
            break;
          }
        }
      }
      continue;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    out += chars[i].bytes;
  }
  return out;
}

bool masked(std::string_view word) {
  if (word.find('@') != std::string_view::npos) return true;
  if (word.find("://") != std::string_view::npos) return true;
  const std::string lower = ascii_lower(word);
  if (lower.find("%40") != std::string::npos || lower.find("\\u0040") != std::string::npos)
    return true;
  for (const auto prefix : kTokenPrefixes)
    if (lower.find(prefix) != std::string::npos) return true;
  if (word.size() >= 24) {
    const auto opaque = std::ranges::count_if(word, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             std::string_view("_-/+.=").find(c) != std::string_view::npos;
    });
    if (opaque >= 24) return true;
  }
  return false;
}

}  // namespace

std::string clean_line(std::string_view text, std::size_t limit) {
  const std::string valid = util::text::well_formed(text);
  const std::string kept = strip_controls(pick_line(valid));

  const std::string lower = ascii_lower(kept);
  std::size_t cut = std::string::npos;
  for (const auto word : kCutWords) cut = std::min(cut, lower.find(word));

  std::string result;
  std::string word;
  const auto flush = [&] {
    if (word.empty()) return;
    if (!result.empty()) result += ' ';
    result += masked(word) ? kRedacted : std::string_view(word);
    word.clear();
  };
  for (const Char& c : chars_of(std::string_view(kept).substr(0, cut))) {
    if (is_unicode_space(c.value)) {
      flush();
    } else {
      word += c.bytes;
    }
  }
  flush();
  if (cut != std::string::npos) result += kRedacted;
  if (is_blank(result)) result = kNothingLeft;

  std::size_t count = 0;
  for (std::size_t i = 0; i < result.size(); ++count) {
    if (count == limit) {
      result.resize(i);
      break;
    }
    i += util::text::decode_at(result, i).length;
  }
  return result;
}

std::string console_line(std::string_view line) { return clean_line(line, kConsoleLimit); }

}  // namespace agent::sanitize
