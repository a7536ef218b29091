/*
 * Builds the process configuration and refuses every start that is not a production one. Control
 * runs through one chain: arguments, then the mode, then the variables with their defaults, then
 * checks on the finished values, and the first refusal comes back as a sentence. Defaults pass
 * through the same checks as values from the environment. The longer from_env takes the argument
 * list and the lookup as parameters, so the process itself is read only through process_arguments
 * and process_env.
 */
#include "config/config.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "util/text/utf8.hpp"
#include "util/url/url.hpp"

namespace config {
namespace {

// Flags of the development launches, which this build refuses. Arguments are compared whole.
constexpr std::array<std::string_view, 4> kLocalStackFlags = {
    "--dev-local", "--local-fake-cli", "--local-handoff", "--local-account"};
constexpr std::string_view kMockFlag = "--mock";

constexpr std::string_view kLocalStackRefused = "Local-stack launches require a debug build";
constexpr std::string_view kLocalDevelopmentRefused =
    "Local development launches require a debug build";
constexpr std::string_view kUnsupportedMode = "APP_MODE must select a supported mode";
constexpr std::string_view kInvalidServiceUrl = "Invalid service URL";
constexpr std::string_view kTlsRequired =
    "Service URLs require TLS; local HTTP/WS requires ALLOW_INSECURE_LOCALHOST=true";
constexpr std::string_view kCallbackRefused = "Callback must be http://127.0.0.1:{port}/callback";

constexpr std::string_view kDefaultSignInUrl = "https://veltrano.example/desktop/sign-in";
constexpr std::string_view kDefaultExchangeHttpUrl = "https://api.veltrano.example/v1";
constexpr std::string_view kDefaultExchangeWsUrl = "wss://api.veltrano.example/v1/ws";
// The only accepted callback template; the sign-in flow fills in the port it listens on.
constexpr std::string_view kCallbackTemplate = "http://127.0.0.1:{port}/callback";

// A variable's text, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> read_text(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || !util::text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// An empty value counts as set and does not take the fallback: SIGN_IN_URL set to "" reaches the
// URL check as an empty string.
std::string read_or(const EnvLookup& env, std::string_view name, std::string_view fallback) {
  auto value = read_text(env, name);
  return value ? std::move(*value) : std::string(fallback);
}

bool has_argument(std::span<const std::string> args, std::string_view flag) {
  for (const auto& arg : args) {
    if (arg == flag) return true;
  }
  return false;
}

// The process's arguments, program name first. Should /proc be unreadable, there are no
// arguments to check: the flags only ever refuse a start, so missing them cannot enable anything.
std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (const char c : all) {
    // The kernel ends each argument with a NUL byte, so a NUL closes the current argument, even an
    // empty one: "app\0--mock\0" gives two entries.
    if (c == '\0') {
      args.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied before the next argument is
      // collected.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // Keeps a last argument that lacks its closing NUL.
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

util::Status fail(std::string_view sentence) { return util::fail(std::string(sentence)); }

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a NUL-terminated name, which a string_view does not promise, hence the temporary
  // string. The result is copied below because later changes to the environment may invalidate the
  // pointer.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

util::Result<Config> Config::from_env() {
  const auto args = process_arguments();
  return from_env(args, process_env);
}

util::Result<Config> Config::from_env(std::span<const std::string> args, const EnvLookup& env) {
  for (const auto flag : kLocalStackFlags) {
    if (has_argument(args, flag)) return util::fail(std::string(kLocalStackRefused));
  }
  if (has_argument(args, kMockFlag)) return util::fail(std::string(kLocalDevelopmentRefused));

  const auto app_mode = read_text(env, "APP_MODE");
  // app_mode is a named local because parse_mode receives only a view of its text.
  if (auto mode = parse_mode(app_mode); !mode) return util::fail(std::move(mode.error()));

  Config config;
  // An unset variable compares unequal to "true", and so do "TRUE" and "1", which leaves the
  // exception for plain connections off.
  config.allow_insecure_localhost = read_text(env, "ALLOW_INSECURE_LOCALHOST") == "true";
  config.sign_in_url = read_or(env, "SIGN_IN_URL", kDefaultSignInUrl);
  config.callback_template = read_or(env, "LOOPBACK_CALLBACK_URL_TEMPLATE", kCallbackTemplate);
  config.exchange_ws_url = read_or(env, "EXCHANGE_WS_URL", kDefaultExchangeWsUrl);
  config.exchange_http_url = read_or(env, "EXCHANGE_HTTP_URL", kDefaultExchangeHttpUrl);

  if (auto valid = validate_real(config); !valid) return util::fail(std::move(valid.error()));
  return config;
}

util::Status Config::parse_mode(std::optional<std::string_view> app_mode) {
  // Only an unset mode counts as "real"; an empty one is set and falls through to the
  // unsupported-mode sentence.
  if (!app_mode || *app_mode == "real") return {};
  if (*app_mode == "mock" || *app_mode == "dev-local" || *app_mode == "dev-fake-exchange") {
    return fail(kLocalDevelopmentRefused);
  }
  return fail(kUnsupportedMode);
}

util::Status Config::validate_real(const Config& config) {
  if (auto r = validate_endpoint(config.sign_in_url, false, config.allow_insecure_localhost); !r) {
    return r;
  }
  if (auto r = validate_endpoint(config.exchange_http_url, false, config.allow_insecure_localhost);
      !r) {
    return r;
  }
  if (auto r = validate_endpoint(config.exchange_ws_url, true, config.allow_insecure_localhost); !r) {
    return r;
  }
  // The placeholder is compared as literal text, so a template with a real port number in it is
  // refused.
  if (config.callback_template != kCallbackTemplate) return fail(kCallbackRefused);
  return {};
}

util::Status validate_endpoint(std::string_view url, bool websocket, bool allow_insecure_localhost) {
  const auto parsed = util::url::Url::parse(url);
  if (!parsed) return fail(kInvalidServiceUrl);

  const std::string_view secure = websocket ? "wss" : "https";
  const std::string_view insecure = websocket ? "ws" : "http";
  const auto& host = parsed->host();
  const bool loopback_host = host && (*host == "127.0.0.1" || *host == "localhost" || *host == "[::1]");
  const bool local_exception =
      allow_insecure_localhost && parsed->scheme() == insecure && loopback_host;
  if (parsed->scheme() != secure && !local_exception) return fail(kTlsRequired);

  if (!host || host->empty() || !parsed->username().empty() || !parsed->password().empty() ||
      parsed->query() || parsed->fragment()) {
    return fail(kTlsRequired);
  }
  return {};
}

}  // namespace config
