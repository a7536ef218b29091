/*
 * Classifies what an agent program printed by matching text, keeping no state between calls. The
 * usage-limit check folds the whole text and searches it for phrases. The sign-in check first goes
 * line by line: a line that parses as JSON is judged by its error object, any other by the HTTP
 * 401 matcher, which also reads the error's message. Only when no line matches does it search the
 * whole text for phrases. One text can satisfy both checks, so the caller's order decides which
 * wins.
 */
#include "agent/runner/detectors.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <string>

namespace agent::runner {
namespace {

using detection::CliKind;

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters stay intact and the
// length is unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The comparison is exact, so phrases must be lower-case to match the folded text that callers
// pass.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (const auto phrase : phrases)
    if (text.find(phrase) != std::string_view::npos) return true;
  return false;
}

bool is_401(const nlohmann::json& value) {
  return (value.is_number_integer() && value.get<std::int64_t>() == 401) ||
         (value.is_number_unsigned() && value.get<std::uint64_t>() == 401) ||
         (value.is_string() && value.get_ref<const std::string&>() == "401");
}

// A JSON line counts only through its error object: `error`, or the whole value when it is an
// error event.
bool json_line_shows_401(const nlohmann::json& value) {
  const nlohmann::json* error = nullptr;
  // A present `error` key wins even when it is null, in which case the line does not count,
  // whatever its `type` says.
  if (value.is_object() && value.contains("error")) {
    error = &value["error"];
  } else if (value.is_object() && ((value.contains("type") && value["type"] == "error") ||
                                   (value.contains("is_error") && value["is_error"] == true))) {
    error = &value;
  }
  if (!error) return false;
  if (error->is_string()) return http_401_line(error->get_ref<const std::string&>());
  if (!error->is_object()) return false;
  // A status other than 401 does not end the check; the message below can still match.
  for (const char* key : {"status", "status_code", "statusCode", "http_status", "http_status_code"})
    if (error->contains(key) && is_401((*error)[key])) return true;
  const auto message = error->find("message");
  return message != error->end() && message->is_string() &&
         http_401_line(message->get_ref<const std::string&>());
}

}  // namespace

bool usage_limit(CliKind kind, std::string_view text) {
  // Lower-cased, with every right single quotation mark read as an apostrophe.
  const std::string lowered = lower(text);
  std::string folded;
  folded.reserve(lowered.size());
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    // The mark U+2019 takes three bytes: two are skipped here and the third by the loop's own
    // step. Near the end, substr returns fewer bytes and simply does not match.
    if (std::string_view(lowered).substr(i, 3) == "\xe2\x80\x99") {
      folded += '\'';
      i += 2;
    } else {
      folded += lowered[i];
    }
  }
  if (contains_any(folded, {"rate_limit_error", "rate_limit_exceeded", "usage_limit_reached",
                            "usage limit", "insufficient_quota", "quota exceeded"}))
    return true;
  // These phrases count for one program only; the list above counts for both.
  if (kind == CliKind::codex)
    return contains_any(folded, {"you've hit your usage limit", "too many requests",
                                 "exceeded your current quota"});
  return contains_any(folded, {"you've hit your limit", "you have hit your limit", "limit reached",
                               "out of extra usage"});
}

bool auth_failure(CliKind kind, std::string_view text) {
  std::string_view rest = text;
  while (true) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto value = nlohmann::json::parse(line, nullptr, false);
    // Parsing without exceptions yields a discarded value for plain text. A bare "401" is valid
    // JSON but not an object, so it does not count.
    if (value.is_discarded() ? http_401_line(line) : json_line_shows_401(value)) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const std::string folded = lower(text);
  if (contains_any(folded,
                   {"not logged in", "authentication", "unauthorized", "invalid_api_key",
                    "invalid api key", "invalid x-api-key", "please log in", "please login",
                    "sign in", "login required", "token expired", "token refresh failed",
                    "refresh token", "invalid token", "token has expired", "authentication_error",
                    "api key is required", "api key not found", "missing api key", "no api key",
                    "api key must be set"}))
    return true;
  if (kind == CliKind::codex) return contains_any(folded, {"codex login", "openai_api_key"});
  return contains_any(folded, {"setup-token", "anthropic_api_key"});
}

bool http_401_line(std::string_view line) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = line.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return false;
  line = line.substr(first, line.find_last_not_of(kSpace) - first + 1);
  std::string folded = lower(line);
  std::string_view text = folded;
  if (text.starts_with("error: ")) text.remove_prefix(7);
  for (const std::string_view prefix :
       {"api error: ", "http error: ", "http status: ", "http status ", "http ", "http/1.1 ",
        "http/2 ", "unexpected status code: ", "unexpected status "}) {
    // Prefixes overlap, so a failed one moves on to the next: "http status 401" also starts with
    // "http ".
    if (!text.starts_with(prefix)) continue;
    const auto after = text.substr(prefix.size());
    if (!after.starts_with("401")) continue;
    if (after.size() == 3) return true;
    // The character after the code must end the number: "HTTP 401: denied" matches, "HTTP 4010"
    // does not.
    if (std::string_view("\t\n\f\r (,:{").find(after[3]) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace agent::runner
