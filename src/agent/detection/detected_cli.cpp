/*
 * Turns the text the agent programs print into a detection record, and the record into JSON.
 * version_from_output picks the version token out of the output, version_number splits it into
 * three numbers, and classify weighs those numbers together with the status answer. set_status
 * then derives the flag and message from the verdict, while certification judges the stored
 * version for readiness. Text that cannot be read ends as an empty value or as unknown, not as an
 * error.
 */
#include "agent/detection/detected_cli.hpp"

#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

#include "util/json/enumeration.hpp"
#include "util/json/writer.hpp"

namespace agent::detection {
namespace {

// The trailing space belongs to the prefix. version_from_output stores it with the version,
// version_number insists on it and certification removes it for display.
constexpr std::string_view kCodexPrefix = "codex-cli ";
// The "authMethod" Claude Code reports for a sign-in through its web subscription.
constexpr std::string_view kWebSubscription = "claude.ai";
constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The result has at least one element: empty text gives one empty line, and "a\n" gives "a" and an
// empty line. A carriage return stays on its line, and the views point into the caller's text.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const auto end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string_view first_word(std::string_view line) {
  line = trim(line);
  return line.substr(0, line.find_first_of(kSpace));
}

// Requires a leading digit, so "2.1.322" passes while "v2.1.322" and ordinary words do not. The
// length cap and the narrow character set bound what can end up in messages and JSON.
bool is_token(std::string_view candidate) {
  if (candidate.empty() || candidate.size() > 128) return false;
  if (candidate[0] < '0' || candidate[0] > '9') return false;
  for (const char c : candidate)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
          c == '+' || c == '-'))
      return false;
  return true;
}

// Strict on purpose of comparison: "0" is a number, "01" is not, and "322-beta" fails because
// from_chars stops before the end. A value beyond 64 bits reports an error and gives nothing.
std::optional<std::uint64_t> part(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Returns null for a non-object as well as for an absent key, so callers can look up several keys
// without checking first. The pointer leads into value and is good only while that value lives and
// stays unchanged.
const nlohmann::json* member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Accepts the null that member returns. The type test has to come first, because get_ref throws on
// a value of another type.
bool is_string(const nlohmann::json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Parsing runs with exceptions off, and a discarded result becomes JSON null, on which member
// finds nothing.
nlohmann::json parse_trimmed(std::string_view text) {
  auto value = nlohmann::json::parse(trim(text), nullptr, false);
  return value.is_discarded() ? nlohmann::json() : value;
}

}  // namespace

// The table is built on first use and lives until the program ends, so the returned reference
// stays valid. DetectedCli::write takes its authStatus text from here.
const util::json::Enum<AuthStatus>& json_enum(util::json::Tag<AuthStatus>) {
  static const util::json::Enum<AuthStatus> table{
      {AuthStatus::missing, "missing"}, {AuthStatus::signedIn, "signedIn"},
      {AuthStatus::signedOut, "signedOut"}, {AuthStatus::rejected, "rejected"},
      {AuthStatus::unknown, "unknown"}, {AuthStatus::testing, "testing"}};
  return table;
}

const util::json::Enum<AuthMethod>& json_enum(util::json::Tag<AuthMethod>) {
  static const util::json::Enum<AuthMethod> table{{AuthMethod::apiKey, "apiKey"},
                                                  {AuthMethod::subscription, "subscription"},
                                                  {AuthMethod::unknown, "unknown"}};
  return table;
}

// These texts begin in lower case for JSON, while debug_name keeps the enumerators' spelling. A
// new category needs an entry in both.
const util::json::Enum<TestErrorCategory>& json_enum(util::json::Tag<TestErrorCategory>) {
  static const util::json::Enum<TestErrorCategory> table{
      {TestErrorCategory::Authentication, "authentication"},
      {TestErrorCategory::UsageLimit, "usageLimit"},
      {TestErrorCategory::Timeout, "timeout"},
      {TestErrorCategory::Configuration, "configuration"},
      {TestErrorCategory::Process, "process"},
      {TestErrorCategory::UnexpectedOutput, "unexpectedOutput"},
      {TestErrorCategory::Cancelled, "cancelled"}};
  return table;
}

std::string_view debug_name(TestErrorCategory category) {
  switch (category) {
    case TestErrorCategory::Authentication: return "Authentication";
    case TestErrorCategory::UsageLimit: return "UsageLimit";
    case TestErrorCategory::Timeout: return "Timeout";
    case TestErrorCategory::Configuration: return "Configuration";
    case TestErrorCategory::Process: return "Process";
    case TestErrorCategory::UnexpectedOutput: return "UnexpectedOutput";
    case TestErrorCategory::Cancelled: return "Cancelled";
  }
  // Reached only by a value outside the enumerators. With no default label, compilers can warn
  // when a new category lacks a case.
  return "Process";
}

// For claude only the first word counts, so "2.1.322 (Claude Code)" gives (2, 1, 322). For codex
// the whole rest of the line must be the number, so "codex-cli 0.164.0 x" gives nothing, since its
// last part is "0 x". Later lines are ignored, and an empty first line gives nothing.
std::optional<Version> version_number(CliKind kind, std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  line = trim(line);
  if (kind == CliKind::codex) {
    if (!line.starts_with(kCodexPrefix)) return std::nullopt;
    line.remove_prefix(kCodexPrefix.size());
  } else {
    line = first_word(line);
    if (line.empty()) return std::nullopt;
  }
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = line.find('.', start);
    // At the last part dot is npos, and the huge count is cut to the end of the line by substr.
    // "2.1" yields two parts and is refused by the count below; "2..1" yields an empty middle
    // part, which part refuses.
    parts.push_back(line.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  const auto major = part(parts[0]), minor = part(parts[1]), patch = part(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  return Version{*major, *minor, *patch};
}

// The first line with an acceptable token wins, so text printed ahead of it is passed over. The
// token may carry a suffix: "2.1.322-beta" is kept as the version text, but version_number gives
// nothing for it and it cannot be certified.
std::string version_from_output(CliKind kind, std::string_view text) {
  for (const auto line : lines_of(text)) {
    std::string_view candidate;
    if (kind == CliKind::claude) {
      candidate = first_word(line);
    } else {
      if (!line.starts_with(kCodexPrefix)) continue;
      candidate = line.substr(kCodexPrefix.size());
    }
    // A codex candidate is the untrimmed rest of its line, so a space or carriage return after the
    // number disqualifies that line.
    if (!is_token(candidate)) continue;
    return kind == CliKind::codex ? std::string(kCodexPrefix) + std::string(candidate)
                                  : std::string(candidate);
  }
  return {};
}

// Codex is read from its plain lines, and the subscription line wins over an API key line wherever
// the two stand, because the first loop finishes before the second starts. Claude is read from the
// authMethod of its JSON, where two spellings mean an API key.
AuthMethod auth_method(CliKind kind, std::string_view text) {
  if (kind == CliKind::codex) {
    const auto lines = lines_of(text);
    for (const auto line : lines)
      if (trim(line) == "Logged in using ChatGPT") return AuthMethod::subscription;
    for (const auto line : lines)
      if (trim(line).starts_with("API key configured - ")) return AuthMethod::apiKey;
    return AuthMethod::unknown;
  }
  const auto value = parse_trimmed(text);
  const auto* method = member(value, "authMethod");
  if (is_string(method, "apiKey") || is_string(method, "api_key")) return AuthMethod::apiKey;
  if (is_string(method, kWebSubscription) || is_string(method, "oauth_token"))
    return AuthMethod::subscription;
  return AuthMethod::unknown;
}

AuthStatus classify(CliKind kind, std::string_view version,
                    const std::optional<StatusReading>& reading) {
  if (!reading) return AuthStatus::unknown;
  const auto number = version_number(kind, version);
  if (kind == CliKind::codex) {
    // Signed out is accepted from the text alone, before exit code and version are looked at.
    for (const auto line : lines_of(reading->text))
      if (trim(line) == "Not logged in") return AuthStatus::signedOut;
    const auto method = auth_method(kind, reading->text);
    // The patch number is left open, so 0.164.7 can be signed in here although certified_profile
    // asks for a passed test before it certifies that release.
    if (reading->success && number && std::get<0>(*number) == 0 && std::get<1>(*number) == 164 &&
        method != AuthMethod::unknown)
      return AuthStatus::signedIn;
    return AuthStatus::unknown;
  }
  const auto value = nlohmann::json::parse(trim(reading->text), nullptr, false);
  if (value.is_discarded()) return AuthStatus::unknown;
  const auto* logged_in = member(value, "loggedIn");
  const auto* provider = member(value, "apiProvider");
  const auto* method = member(value, "authMethod");
  // Comes ahead of the provider checks, so an answer with loggedIn false and another provider
  // reads as signed out, not as rejected. A missing or non-boolean loggedIn falls through and ends
  // no better than unknown or rejected.
  if (logged_in && logged_in->is_boolean() && !logged_in->get<bool>()) return AuthStatus::signedOut;
  if (provider && provider->is_string() && !is_string(provider, "firstParty"))
    return AuthStatus::rejected;
  if (is_string(method, "vertex") || is_string(method, "bedrock") || is_string(method, "foundry"))
    return AuthStatus::rejected;
  // The patch is a lower bound: 2.1.322 and 2.1.400 qualify, 2.1.321 and 2.2.0 do not.
  const bool certified_series = number && std::get<0>(*number) == 2 && std::get<1>(*number) == 1 &&
                                std::get<2>(*number) >= 322;
  const bool known_method = is_string(method, "apiKey") || is_string(method, "api_key") ||
                            is_string(method, kWebSubscription) ||
                            is_string(method, "oauth_token");
  // Signed in needs every piece of evidence at once, including a zero exit. One absent or
  // unfamiliar value gives unknown, which asks the user to run a test.
  if (is_string(provider, "firstParty") && certified_series && known_method && logged_in &&
      logged_in->is_boolean() && logged_in->get<bool>() && reading->success)
    return AuthStatus::signedIn;
  return AuthStatus::unknown;
}

// The status stays at its default, missing, and the message asks for an install even when a path
// is given. The caller replaces both through set_status once the program has been asked.
DetectedCli DetectedCli::initial(CliKind kind, std::optional<std::filesystem::path> path) {
  DetectedCli cli;
  cli.kind = kind;
  cli.found = path.has_value();
  cli.path = std::move(path);
  cli.message = "Install " + std::string(executable_name(kind)) + "; see setup instructions";
  return cli;
}

// The verified mark survives only a change to signedIn; the other statuses, testing included, drop
// it. The message is replaced on each call, so a caller with its own wording or test error must
// assign it afterwards.
void DetectedCli::set_status(AuthStatus status) {
  auth_status = status;
  signed_in = status == AuthStatus::signedIn;
  if (!signed_in) test_verified = false;
  test_error.reset();
  test_reason.reset();
  const std::string name(executable_name(kind));
  switch (status) {
    case AuthStatus::missing: message = "Install " + name + "; see setup instructions"; break;
    case AuthStatus::signedIn:
      // classify gives signedIn only for a known method, so the last text serves callers that set
      // the status by another route.
      message = auth_method == AuthMethod::apiKey         ? "API key (recommended)"
                : auth_method == AuthMethod::subscription ? "subscription (opt-in)"
                                                          : "Test succeeded \xc2\xb7 auth method unknown";
      break;
    case AuthStatus::signedOut:
      message = "Run `" + name + " " + (kind == CliKind::claude ? "auth login" : "login") +
                "` in Terminal to sign in";
      break;
    case AuthStatus::rejected:
      message = "Third-party provider is not supported; use a first-party API key or subscription";
      break;
    case AuthStatus::unknown: message = "Unknown, run a test"; break;
    case AuthStatus::testing: message = "Testing \xc2\xb7 no tools \xc2\xb7 at most 3 minutes"; break;
  }
}

// Claude 2.1.322 passes at once, 2.1.323 only with the verified mark, and 2.1.321 not even with
// it. For codex, 0.164.0 takes the place of the exact release.
bool DetectedCli::certified_profile() const {
  const auto number = version_number(kind, version);
  if (!number) return false;
  const auto [major, minor, patch] = *number;
  if (kind == CliKind::claude) {
    if (major != 2 || minor != 1 || patch < 322) return false;
    return patch == 322 || test_verified;
  }
  if (major != 0 || minor != 164) return false;
  return patch == 0 || test_verified;
}

Certification DetectedCli::certification() const {
  Certification view{kind, found && signed_in && certified_profile(), std::nullopt};
  // A reason is given only for a found program whose version falls short. One that is absent or
  // merely signed out is not ready and has no reason, so readers must not take a null reason for
  // ready.
  if (!found || certified_profile()) return view;
  std::string shown = version;
  // Shows "0.165.0" for a stored "codex-cli 0.165.0", as the sentence already names the program.
  if (shown.starts_with(kCodexPrefix)) shown.erase(0, kCodexPrefix.size());
  if (shown.empty()) shown = "unknown version";
  view.reason = kind == CliKind::codex
                    ? "Codex " + shown + " isn't certified yet: use 0.164.0 or Claude Code."
                    : "Claude Code " + shown + " isn't certified yet: use 2.1.322 or Codex.";
  return view;
}

// The reason key is present in both cases, as null when there is nothing to say.
void Certification::write(util::json::Writer& w) const {
  w.begin_object();
  w.key("kind");
  w.string(executable_name(kind));
  w.key("ready");
  w.boolean(ready);
  w.key("reason");
  if (reason) {
    w.string(*reason);
  } else {
    w.null();
  }
  w.end_object();
}

void DetectedCli::write(util::json::Writer& w) const {
  w.begin_object();
  w.key("kind");
  w.string(executable_name(kind));
  w.key("found");
  w.boolean(found);
  w.key("signedIn");
  w.boolean(signed_in);
  w.key("authStatus");
  w.string(json_enum(util::json::Tag<AuthStatus>{}).text(auth_status));
  w.key("authMethod");
  w.string(json_enum(util::json::Tag<AuthMethod>{}).text(auth_method));
  w.key("testError");
  if (test_error) {
    w.string(json_enum(util::json::Tag<TestErrorCategory>{}).text(*test_error));
  } else {
    w.null();
  }
  w.key("testReason");
  if (test_reason) {
    w.string(*test_reason);
  } else {
    w.null();
  }
  w.key("version");
  // Goes out as stored, so a codex version keeps its prefix here, unlike in the certification
  // reason.
  w.string(version);
  w.key("message");
  w.string(message);
  w.end_object();
}

}  // namespace agent::detection
