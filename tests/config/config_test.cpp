#include "config/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using config::Config;

constexpr const char* kLocalStack = "Local-stack launches require a debug build";
constexpr const char* kLocalDevelopment = "Local development launches require a debug build";
constexpr const char* kUnsupportedMode = "APP_MODE must select a supported mode";
constexpr const char* kInvalidUrl = "Invalid service URL";
constexpr const char* kTls =
    "Service URLs require TLS; local HTTP/WS requires ALLOW_INSECURE_LOCALHOST=true";
constexpr const char* kCallback = "Callback must be http://127.0.0.1:{port}/callback";

const Config kDefaults{
    .sign_in_url = "https://veltrano.example/desktop/sign-in",
    .callback_template = "http://127.0.0.1:{port}/callback",
    .exchange_ws_url = "wss://api.veltrano.example/v1/ws",
    .exchange_http_url = "https://api.veltrano.example/v1",
    .allow_insecure_localhost = false,
};

using Env = std::map<std::string, std::string>;
using Args = std::vector<std::string>;

// Runs the configuration read against a fixed argument list and environment, and records which
// variables were read, in order.
struct Launch {
  Args args;
  Env env;
  std::vector<std::string> reads;

  util::Result<Config> run() {
    reads.clear();
    return Config::from_env(args, [this](std::string_view name) -> std::optional<std::string> {
      reads.emplace_back(name);
      const auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  }
};

util::Result<Config> launch(Args args, Env env = {}) {
  Launch l{std::move(args), std::move(env), {}};
  return l.run();
}

// ---- command-line flags --------------------------------------------------------------------------

struct FlagCase {
  Args args;
  std::optional<std::string> refusal;  // nothing: the start goes on
};

class Flags : public testing::TestWithParam<FlagCase> {};

TEST_P(Flags, RefuseDevelopmentLaunches) {
  const auto& c = GetParam();
  const auto result = launch(c.args);
  if (c.refusal) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), *c.refusal);
  } else {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, kDefaults);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Flags,
    testing::Values(
        FlagCase{{"veltrano", "--dev-local"}, kLocalStack},
        FlagCase{{"veltrano", "--local-fake-cli"}, kLocalStack},
        FlagCase{{"veltrano", "--local-handoff"}, kLocalStack},
        FlagCase{{"veltrano", "--local-account"}, kLocalStack},
        FlagCase{{"veltrano", "--mock"}, kLocalDevelopment},
        // Both kinds: the local-stack message wins, whatever the order.
        FlagCase{{"veltrano", "--mock", "--local-account"}, kLocalStack},
        FlagCase{{"veltrano", "--local-account", "--mock"}, kLocalStack},
        // Arguments are compared whole and byte for byte; anything else is ignored.
        FlagCase{{"veltrano", "--mock=1"}, std::nullopt},
        FlagCase{{"veltrano", "--mock=true"}, std::nullopt},
        FlagCase{{"veltrano", "--MOCK"}, std::nullopt},
        FlagCase{{"veltrano", "-mock"}, std::nullopt},
        FlagCase{{"veltrano", "mock"}, std::nullopt},
        FlagCase{{"veltrano", "--mock "}, std::nullopt},
        FlagCase{{"veltrano", "--dev-local=1"}, std::nullopt},
        FlagCase{{"veltrano", "--local-accounts"}, std::nullopt},
        FlagCase{{"veltrano", "--verbose", "notes.txt", ""}, std::nullopt},
        FlagCase{{"veltrano", "\xff--mock"}, std::nullopt},
        FlagCase{{}, std::nullopt}));

TEST(FlagOrder, FlagsComeBeforeEverythingElseAndStopTheRead) {
  Launch local_stack{{"veltrano", "--dev-local"}, {{"APP_MODE", "nonsense"}, {"SIGN_IN_URL", ""}}, {}};
  const auto refused = local_stack.run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kLocalStack);
  EXPECT_TRUE(local_stack.reads.empty());

  Launch mock{{"veltrano", "--mock"}, {{"APP_MODE", "nonsense"}, {"SIGN_IN_URL", ""}}, {}};
  const auto mock_refused = mock.run();
  ASSERT_FALSE(mock_refused);
  EXPECT_EQ(mock_refused.error(), kLocalDevelopment);
  EXPECT_TRUE(mock.reads.empty());
}

// ---- APP_MODE ------------------------------------------------------------------------------------

struct ModeCase {
  std::optional<std::string> app_mode;  // nothing: unset
  std::optional<std::string> refusal;
};

class AppMode : public testing::TestWithParam<ModeCase> {};

TEST_P(AppMode, AcceptsOnlyReal) {
  const auto& c = GetParam();
  Env env;
  if (c.app_mode) env["APP_MODE"] = *c.app_mode;
  const auto result = launch({"veltrano"}, env);
  if (c.refusal) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), *c.refusal);
  } else {
    ASSERT_TRUE(result) << result.error();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AppMode,
    testing::Values(ModeCase{std::nullopt, std::nullopt},
                    ModeCase{"real", std::nullopt},
                    // Not valid UTF-8: counts as unset.
                    ModeCase{"re\xe1l", std::nullopt},
                    ModeCase{"mock", kLocalDevelopment},
                    ModeCase{"dev-local", kLocalDevelopment},
                    ModeCase{"dev-fake-exchange", kLocalDevelopment},
                    ModeCase{"", kUnsupportedMode},
                    ModeCase{"REAL", kUnsupportedMode},
                    ModeCase{"Real", kUnsupportedMode},
                    ModeCase{" real", kUnsupportedMode},
                    ModeCase{"real ", kUnsupportedMode},
                    ModeCase{"MOCK", kUnsupportedMode},
                    ModeCase{"dev_local", kUnsupportedMode},
                    ModeCase{"production", kUnsupportedMode}));

TEST(AppModeRead, ParseModeTakesTheValueOrNothing) {
  EXPECT_TRUE(Config::parse_mode(std::nullopt));
  EXPECT_TRUE(Config::parse_mode("real"));
  EXPECT_EQ(Config::parse_mode("dev-fake-exchange").error(), kLocalDevelopment);
  EXPECT_EQ(Config::parse_mode("").error(), kUnsupportedMode);
}

TEST(AppModeRead, RefusalStopsTheRead) {
  Launch l{{"veltrano"}, {{"APP_MODE", "mock"}, {"SIGN_IN_URL", ""}}, {}};
  const auto result = l.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kLocalDevelopment);
  EXPECT_EQ(l.reads, std::vector<std::string>{"APP_MODE"});
}

// ---- the variables -------------------------------------------------------------------------------

TEST(Defaults, NothingSetGivesTheDefaults) {
  Launch l{{"veltrano"}, {}, {}};
  const auto result = l.run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, kDefaults);
  // Exactly these are read, mode first; the device name belongs to sign-in, not to this.
  EXPECT_EQ(l.reads, (std::vector<std::string>{"APP_MODE", "ALLOW_INSECURE_LOCALHOST", "SIGN_IN_URL",
                                                "LOOPBACK_CALLBACK_URL_TEMPLATE", "EXCHANGE_WS_URL",
                                                "EXCHANGE_HTTP_URL"}));
}

struct VariableCase {
  std::string name;
  std::string value;
  Config expected;
};

Config with(std::string Config::*field, std::string value) {
  Config c = kDefaults;
  c.*field = std::move(value);
  return c;
}

class Variables : public testing::TestWithParam<VariableCase> {};

TEST_P(Variables, AreTakenAsTheyAre) {
  const auto& c = GetParam();
  const auto result = launch({"veltrano"}, {{c.name, c.value}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Variables,
    testing::Values(
        VariableCase{"SIGN_IN_URL", "https://signin.example.net:8443/desktop/sign-in",
                     with(&Config::sign_in_url, "https://signin.example.net:8443/desktop/sign-in")},
        VariableCase{"EXCHANGE_HTTP_URL", "https://api.example.net/v2",
                     with(&Config::exchange_http_url, "https://api.example.net/v2")},
        VariableCase{"EXCHANGE_WS_URL", "wss://api.example.net/v2/ws",
                     with(&Config::exchange_ws_url, "wss://api.example.net/v2/ws")},
        VariableCase{"LOOPBACK_CALLBACK_URL_TEMPLATE", "http://127.0.0.1:{port}/callback", kDefaults},
        // No trimming and no normalising: the text is kept, the check reads it as a URL.
        VariableCase{"SIGN_IN_URL", "  https://veltrano.example/desktop/sign-in\t",
                     with(&Config::sign_in_url, "  https://veltrano.example/desktop/sign-in\t")},
        VariableCase{"EXCHANGE_HTTP_URL", "HTTPS://API.Veltrano.Example:443/v1",
                     with(&Config::exchange_http_url, "HTTPS://API.Veltrano.Example:443/v1")},
        // Not valid UTF-8: counts as unset, so the default is used.
        VariableCase{"SIGN_IN_URL", "https://elsewhere.example/\xff", kDefaults},
        VariableCase{"EXCHANGE_HTTP_URL", "https://elsewhere.example/\xc3", kDefaults},
        VariableCase{"EXCHANGE_WS_URL", "wss://elsewhere.example/\xed\xa0\x80", kDefaults},
        VariableCase{"LOOPBACK_CALLBACK_URL_TEMPLATE", "http://localhost:{port}/\xff", kDefaults}));

struct SwitchCase {
  std::optional<std::string> value;
  bool expected;
};

class InsecureLocalhostSwitch : public testing::TestWithParam<SwitchCase> {};

TEST_P(InsecureLocalhostSwitch, IsOnOnlyForExactlyTrue) {
  const auto& c = GetParam();
  Env env;
  if (c.value) env["ALLOW_INSECURE_LOCALHOST"] = *c.value;
  const auto result = launch({"veltrano"}, env);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->allow_insecure_localhost, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, InsecureLocalhostSwitch,
                         testing::Values(SwitchCase{"true", true}, SwitchCase{std::nullopt, false},
                                         SwitchCase{"", false}, SwitchCase{"1", false},
                                         SwitchCase{"TRUE", false}, SwitchCase{"True", false},
                                         SwitchCase{" true", false}, SwitchCase{"true ", false},
                                         SwitchCase{"true\n", false}, SwitchCase{"yes", false},
                                         SwitchCase{"false", false}, SwitchCase{"tru\xe9", false}));

// ---- the service URL check -----------------------------------------------------------------------

struct EndpointCase {
  std::string url;
  bool websocket;
  bool allow_insecure_localhost;
  std::optional<std::string> refusal;
};

class Endpoint : public testing::TestWithParam<EndpointCase> {};

TEST_P(Endpoint, IsCheckedAsTheRulesSay) {
  const auto& c = GetParam();
  const auto result = config::validate_endpoint(c.url, c.websocket, c.allow_insecure_localhost);
  if (c.refusal) {
    ASSERT_FALSE(result) << c.url;
    EXPECT_EQ(result.error(), *c.refusal) << c.url;
  } else {
    EXPECT_TRUE(result) << c.url << ": " << result.error();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, Endpoint,
    testing::Values(
        EndpointCase{"https://api.veltrano.example/v1", false, false, std::nullopt},
        EndpointCase{"wss://api.veltrano.example/v1/ws", true, false, std::nullopt},
        // Port and path are free; the scheme is read case-blind, as a URL parser does.
        EndpointCase{"https://api.veltrano.example:8443/any/path/", false, false, std::nullopt},
        EndpointCase{"HTTPS://API.VELTRANO.EXAMPLE/v1", false, false, std::nullopt},
        EndpointCase{"https:api.veltrano.example/v1", false, false, std::nullopt},
        EndpointCase{"https://@api.veltrano.example/v1", false, false, std::nullopt},
        // TLS URLs stay fine with the switch on.
        EndpointCase{"https://api.veltrano.example/v1", false, true, std::nullopt},
        // Local exceptions: the insecure scheme on a loopback host as the parser writes it.
        EndpointCase{"http://127.0.0.1:8080/v1", false, true, std::nullopt},
        EndpointCase{"ws://localhost:8080/v1/ws", true, true, std::nullopt},
        EndpointCase{"http://[::1]:8080/v1", false, true, std::nullopt},
        EndpointCase{"ws://[0:0::1]:8080/v1/ws", true, true, std::nullopt},
        EndpointCase{"http://LOCALHOST:8080/v1", false, true, std::nullopt},
        EndpointCase{"http://127.1:8080/v1", false, true, std::nullopt},
        EndpointCase{"http://0x7f.1/v1", false, true, std::nullopt}));

INSTANTIATE_TEST_SUITE_P(
    NoTls, Endpoint,
    testing::Values(
        EndpointCase{"http://127.0.0.1:8080/v1", false, false, kTls},
        EndpointCase{"ws://localhost:8080/v1/ws", true, false, kTls},
        // Private and other addresses never get the exception.
        EndpointCase{"http://192.168.1.20:8080/v1", false, true, kTls},
        EndpointCase{"http://10.0.0.1:8080/v1", false, true, kTls},
        EndpointCase{"http://127.0.0.2:8080/v1", false, true, kTls},
        EndpointCase{"http://0.0.0.0:8080/v1", false, true, kTls},
        EndpointCase{"http://localhost.:8080/v1", false, true, kTls},
        EndpointCase{"http://api.veltrano.example/v1", false, true, kTls},
        // The insecure scheme must match the kind of URL; so must the secure one.
        EndpointCase{"ws://127.0.0.1:8080/v1", false, true, kTls},
        EndpointCase{"http://127.0.0.1:8080/v1/ws", true, true, kTls},
        EndpointCase{"wss://api.veltrano.example/v1", false, false, kTls},
        EndpointCase{"https://api.veltrano.example/v1/ws", true, false, kTls},
        EndpointCase{"ftp://127.0.0.1/v1", false, true, kTls},
        EndpointCase{"mailto:ops@veltrano.example", false, true, kTls},
        EndpointCase{"file:///etc/passwd", false, true, kTls}));

INSTANTIATE_TEST_SUITE_P(
    ExtraParts, Endpoint,
    testing::Values(
        EndpointCase{"https://api.veltrano.example/v1?key=1", false, false, kTls},
        EndpointCase{"https://api.veltrano.example/v1?", false, false, kTls},
        EndpointCase{"https://user@api.veltrano.example/v1", false, false, kTls},
        EndpointCase{"https://:secret@api.veltrano.example/v1", false, false, kTls},
        EndpointCase{"https://user:secret@api.veltrano.example/v1", false, false, kTls},
        EndpointCase{"https://api.veltrano.example/v1#top", false, false, kTls},
        EndpointCase{"https://api.veltrano.example/v1#", false, false, kTls},
        EndpointCase{"wss://api.veltrano.example/v1/ws?token=x", true, false, kTls},
        EndpointCase{"http://user@127.0.0.1:8080/v1", false, true, kTls},
        EndpointCase{"ws://localhost:8080/v1/ws#x", true, true, kTls}));

INSTANTIATE_TEST_SUITE_P(
    Unparsable, Endpoint,
    testing::Values(EndpointCase{"", false, false, kInvalidUrl},
                    EndpointCase{"   ", false, true, kInvalidUrl},
                    EndpointCase{"api.veltrano.example/v1", false, false, kInvalidUrl},
                    EndpointCase{"/v1", false, false, kInvalidUrl},
                    EndpointCase{"https://", false, false, kInvalidUrl},
                    EndpointCase{"https://api.veltrano.example:99999/v1", false, false, kInvalidUrl},
                    EndpointCase{"https://api veltrano.example/v1", false, false, kInvalidUrl},
                    EndpointCase{"http://[::1/v1", false, true, kInvalidUrl},
                    EndpointCase{"http://256.0.0.1/v1", false, true, kInvalidUrl}));

// ---- the whole check, in order -------------------------------------------------------------------

struct OrderCase {
  const char* what;
  Env env;
  std::string refusal;
};

class CheckOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(CheckOrder, FirstFailureIsReported) {
  const auto& c = GetParam();
  const auto result = launch({"veltrano"}, c.env);
  ASSERT_FALSE(result) << c.what;
  EXPECT_EQ(result.error(), c.refusal) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckOrder,
    testing::Values(
        OrderCase{"empty sign-in URL", {{"SIGN_IN_URL", ""}}, kInvalidUrl},
        OrderCase{"sign-in without TLS comes before an unparsable WebSocket URL",
                  {{"SIGN_IN_URL", "http://veltrano.example/desktop/sign-in"},
                   {"EXCHANGE_WS_URL", "not a url"}},
                  kTls},
        OrderCase{"the HTTP URL comes before the WebSocket URL",
                  {{"EXCHANGE_HTTP_URL", "::"}, {"EXCHANGE_WS_URL", "ws://api.veltrano.example/"}},
                  kInvalidUrl},
        OrderCase{"the WebSocket URL is checked as one",
                  {{"EXCHANGE_WS_URL", "https://api.veltrano.example/v1/ws"}},
                  kTls},
        OrderCase{"URLs come before the callback",
                  {{"EXCHANGE_WS_URL", ""},
                   {"LOOPBACK_CALLBACK_URL_TEMPLATE", "http://localhost:{port}/callback"}},
                  kInvalidUrl},
        OrderCase{"an HTTP base URL on 127.0.0.1 without the switch",
                  {{"EXCHANGE_HTTP_URL", "http://127.0.0.1:8080/v1"}},
                  kTls},
        OrderCase{"the switch does not cover a private address",
                  {{"ALLOW_INSECURE_LOCALHOST", "true"},
                   {"EXCHANGE_HTTP_URL", "http://192.168.1.20:8080/v1"}},
                  kTls},
        OrderCase{"callback on localhost",
                  {{"LOOPBACK_CALLBACK_URL_TEMPLATE", "http://localhost:{port}/callback"}},
                  kCallback},
        OrderCase{"callback with a trailing slash",
                  {{"LOOPBACK_CALLBACK_URL_TEMPLATE", "http://127.0.0.1:{port}/callback/"}},
                  kCallback},
        OrderCase{"empty callback", {{"LOOPBACK_CALLBACK_URL_TEMPLATE", ""}}, kCallback},
        OrderCase{"callback with a fixed port",
                  {{"LOOPBACK_CALLBACK_URL_TEMPLATE", "http://127.0.0.1:8080/callback"}},
                  kCallback},
        OrderCase{"callback with another placeholder",
                  {{"LOOPBACK_CALLBACK_URL_TEMPLATE", "http://127.0.0.1:{PORT}/callback"}},
                  kCallback},
        OrderCase{"callback in capitals",
                  {{"LOOPBACK_CALLBACK_URL_TEMPLATE", "HTTP://127.0.0.1:{port}/callback"}},
                  kCallback},
        OrderCase{"callback with a leading blank",
                  {{"LOOPBACK_CALLBACK_URL_TEMPLATE", " http://127.0.0.1:{port}/callback"}},
                  kCallback}));

TEST(WholeCheck, TheSwitchLetsAllThreeServicesRunLocally) {
  const auto result = launch({"veltrano"}, {{"ALLOW_INSECURE_LOCALHOST", "true"},
                                            {"SIGN_IN_URL", "http://127.0.0.1:8080/desktop/sign-in"},
                                            {"EXCHANGE_HTTP_URL", "http://127.0.0.1:8080/v1"},
                                            {"EXCHANGE_WS_URL", "ws://localhost:8080/v1/ws"}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->allow_insecure_localhost);
  EXPECT_EQ(result->exchange_http_url, "http://127.0.0.1:8080/v1");
}

TEST(WholeCheck, ValidateRealChecksAGivenConfiguration) {
  EXPECT_TRUE(Config::validate_real(kDefaults));
  Config config = kDefaults;
  config.exchange_http_url = "http://127.0.0.1:8080/v1";
  EXPECT_EQ(Config::validate_real(config).error(), kTls);
  config.allow_insecure_localhost = true;
  EXPECT_TRUE(Config::validate_real(config));
  config.callback_template += "/";
  EXPECT_EQ(Config::validate_real(config).error(), kCallback);
}

// ---- the process's own environment ---------------------------------------------------------------

// Sets the configuration variables for one test and puts the process's values back afterwards.
class ProcessEnvironment : public testing::Test {
 protected:
  static constexpr const char* kNames[] = {"APP_MODE", "ALLOW_INSECURE_LOCALHOST", "SIGN_IN_URL",
                                           "LOOPBACK_CALLBACK_URL_TEMPLATE", "EXCHANGE_WS_URL",
                                           "EXCHANGE_HTTP_URL"};

  void SetUp() override {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kNames) {
      const auto it = saved_.find(name);
      if (it == saved_.end()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, it->second.c_str(), 1);
      }
    }
  }

 private:
  std::map<std::string, std::string> saved_;
};

TEST_F(ProcessEnvironment, FromEnvReadsThisProcess) {
  ASSERT_TRUE(Config::from_env()) << "this test binary takes no refused flags";
  EXPECT_EQ(*Config::from_env(), kDefaults);

  ::setenv("ALLOW_INSECURE_LOCALHOST", "true", 1);
  ::setenv("EXCHANGE_HTTP_URL", "http://127.0.0.1:9000/v1", 1);
  const auto local = Config::from_env();
  ASSERT_TRUE(local) << local.error();
  EXPECT_TRUE(local->allow_insecure_localhost);
  EXPECT_EQ(local->exchange_http_url, "http://127.0.0.1:9000/v1");

  ::setenv("APP_MODE", "dev-local", 1);
  const auto refused = Config::from_env();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kLocalDevelopment);
}

}  // namespace
