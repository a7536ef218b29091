/*
 * Checks and cleans text typed by users or written by agents, measuring it in code points, not
 * bytes. There are two paths: checked_text() refuses unsuitable input with a sentence, while
 * safe_text() accepts whatever it gets and reduces it to a bounded safe form. Titles and mandates
 * are built on the second. Both clean line by line and look for the redaction mark in the result
 * to detect credentials.
 */
#include "agent/workflow/text.hpp"

#include <unicode/uchar.h>

#include <vector>

#include "agent/sanitize.hpp"
#include "util/text/utf8.hpp"

namespace agent::workflow {
namespace {

constexpr std::string_view kRedactedMark = "[redacted]";

std::string controls_refusal(std::size_t maximum) {
  return "Use 1\u2013" + std::to_string(maximum) + " characters without terminal controls";
}

// The lines of a text split at line feeds, each without a carriage return right before its line
// feed; a text ending in a line feed has no empty last line.
std::vector<std::string_view> safe_form_lines(std::string_view text) {
  // For example "a\r\nb\n" gives "a" and "b". A carriage return at the very end of the text has no
  // line feed after it and is kept.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      out.push_back(line);
      break;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    text.remove_prefix(end + 1);
  }
  return out;
}

bool blank_line(std::string_view line) { return text::trim(line).empty(); }

}  // namespace

namespace text {

std::size_t length(std::string_view bytes) {
  std::size_t count = 0;
  // A malformed sequence counts as one and is stepped over by its skip length.
  for (std::size_t i = 0; i < bytes.size(); ++count) {
    const auto sequence = util::text::decode_at(bytes, i);
    i += sequence.length ? sequence.length : sequence.skip;
  }
  return count;
}

bool white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::string_view trim(std::string_view bytes) {
  std::size_t first = 0;
  while (first < bytes.size()) {
    const auto sequence = util::text::decode_at(bytes, first);
    if (sequence.length == 0 || !white_space(sequence.code_point)) break;
    first += sequence.length;
  }
  // Scans forward to the end because the decoder reads forwards. Malformed bytes are not white
  // space, so they are kept. In "  a b " the start is 2 and the end 5, leaving "a b".
  std::size_t last = first;  // end of the last character that is not white space
  for (std::size_t i = first; i < bytes.size();) {
    const auto sequence = util::text::decode_at(bytes, i);
    const std::size_t step = sequence.length ? sequence.length : sequence.skip;
    if (sequence.length == 0 || !white_space(sequence.code_point)) last = i + step;
    i += step;
  }
  return bytes.substr(first, last - first);
}

// Cuts between characters, never inside a multi-byte one: the first character of "é1" is two bytes
// long.
std::string_view prefix(std::string_view bytes, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < bytes.size(); ++n) {
    const auto sequence = util::text::decode_at(bytes, i);
    i += sequence.length ? sequence.length : sequence.skip;
  }
  return bytes.substr(0, i);
}

}  // namespace text

util::Result<std::string> checked_text(std::string_view input, std::size_t maximum) {
  const std::string_view trimmed = text::trim(input);
  const std::size_t count = text::length(trimmed);
  if (count == 0 || count > maximum) return util::fail(controls_refusal(maximum));
  for (std::size_t i = 0; i < trimmed.size();) {
    const auto sequence = util::text::decode_at(trimmed, i);
    if (sequence.length == 0) {  // not text at all
      return util::fail(controls_refusal(maximum));
    }
    const char32_t c = sequence.code_point;
    // Refuses the control ranges except tab and line feed. A carriage return is refused too, so
    // "a\r\nb" fails here although safe_text() would accept it.
    if ((c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F)) {
      return util::fail(controls_refusal(maximum));
    }
    i += sequence.length;
  }
  std::string_view rest = trimmed;
  while (true) {
    const auto end = rest.find('\n');
    // The cleaned line serves only to detect a redaction; on success the caller gets the trimmed
    // input, not the cleaned text.
    const std::string cleaned = sanitize::clean_line(rest.substr(0, end), sanitize::kConsoleLimit);
    if (cleaned.find(kRedactedMark) != std::string::npos) {
      return util::fail(std::string(kCredentialText));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::string(trimmed);
}

std::string safe_text(std::string_view input, std::size_t limit) {
  std::string out;
  std::size_t count = 0;  // code points in `out`
  for (const std::string_view line : safe_form_lines(input)) {
    if (count >= limit) break;
    if (blank_line(line)) {
      // Leading blank lines are dropped, and a run of them shrinks to two at most: "a", three
      // blank lines and "b" become "a\n\n\nb".
      if (!out.empty() && !out.ends_with("\n\n") && count < limit) {
        out += '\n';
        ++count;
      }
      continue;
    }
    const std::string cleaned = sanitize::clean_line(line, sanitize::kConsoleLimit);
    // The line feed counts towards the limit and may use up its last place. The line is then left
    // out, and the final trim removes the dangling line feed.
    if (!out.empty()) {
      out += '\n';
      ++count;
    }
    if (count < limit) {
      const std::string_view kept = text::prefix(cleaned, limit - count);
      out += kept;
      count += text::length(kept);
    }
    // Nothing after a redacted line is kept, in case the credential continues there.
    if (cleaned.find(kRedactedMark) != std::string::npos) break;
    if (count >= limit) break;
  }
  return std::string(text::trim(out));
}

std::string chat_title(std::string_view input) {
  if (input.empty()) return "New chat";
  std::string_view line = input.substr(0, input.find('\n'));
  // The size test shows that a line feed followed, so only a carriage return belonging to a line
  // ending is dropped.
  if (line.size() < input.size() && line.ends_with('\r')) line.remove_suffix(1);
  return safe_text(line, kTitleLimit);
}

// The limit covers the joined text, labels included, so an overlong result loses the end of the
// plan first.
std::string mandate_text(std::string_view request, std::string_view plan) {
  std::string joined = "User instruction: ";
  joined += request;
  joined += "\nPlan: ";
  joined += plan;
  return safe_text(joined, kMandateLimit);
}

}  // namespace agent::workflow
