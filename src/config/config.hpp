#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace config {

// Looks up one environment variable: its raw bytes, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// This process's environment as an EnvLookup: the variable's bytes, or nothing when it is unset.
std::optional<std::string> process_env(std::string_view name);

// The process configuration, read once at start from the command line and the environment and
// never changed afterwards. This build runs only in the production mode ("real"); the mode is not
// stored because there is no other.
struct Config {
  std::string sign_in_url;        // SIGN_IN_URL
  std::string callback_template;  // LOOPBACK_CALLBACK_URL_TEMPLATE
  std::string exchange_ws_url;    // EXCHANGE_WS_URL
  std::string exchange_http_url;  // EXCHANGE_HTTP_URL
  bool allow_insecure_localhost = false;  // ALLOW_INSECURE_LOCALHOST, exactly "true"

  // Reads this process's arguments (from /proc/self/cmdline) and environment.
  static util::Result<Config> from_env();

  // The same from a given argument list (the program name may be included: every argument is
  // compared) and environment. In order, the first failure wins and nothing after it is read:
  // local-stack flags, "--mock", APP_MODE, then the variables (reading never fails), then
  // `validate_real`. A variable that is unset or not valid UTF-8 takes its default; any other
  // value is taken as it is, without trimming.
  static util::Result<Config> from_env(std::span<const std::string> args, const EnvLookup& env);

  // Checks APP_MODE (nothing when unset): only "real" is accepted.
  static util::Status parse_mode(std::optional<std::string_view> app_mode);

  // The three service URLs (sign-in page, HTTP, WebSocket, in that order), then the callback
  // template, which must be exactly "http://127.0.0.1:{port}/callback".
  static util::Status validate_real(const Config& config);

  bool operator==(const Config&) const = default;
};

// Checks one service URL: it must parse as an absolute URL, use TLS ("https", or "wss" for a
// WebSocket URL) unless `allow_insecure_localhost` lets plain "http"/"ws" reach 127.0.0.1,
// localhost or [::1], and carry no user name, password, query or fragment. Port and path are free.
util::Status validate_endpoint(std::string_view url, bool websocket, bool allow_insecure_localhost);

}  // namespace config
