#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "agent/accounts/scope.hpp"
#include "agent/detection/detected_cli.hpp"
#include "agent/process/groups.hpp"
#include "util/async/clock.hpp"
#include "util/result.hpp"

namespace agent {
class RuntimeControl;
}

namespace agent::probe {

// The one prompt of the readiness test.
inline constexpr std::string_view kPrompt = "Reply with exactly the single word OK. Do not use any tools.";
inline constexpr std::chrono::seconds kTestLimit{180};

// A failed test: a cleaned reason (at most 160 characters) and its category.
struct Failure {
  std::string reason;
  detection::TestErrorCategory category;
};
// Nothing on success.
using TestOutcome = std::optional<Failure>;

// Detects one program afresh.
class CliDetector {
 public:
  virtual ~CliDetector() = default;
  virtual boost::asio::awaitable<std::optional<detection::DetectedCli>> detect(detection::CliKind kind) = 0;
};

// The detection of the installed program, from the application's PATH, HOME and SHELL.
class InstalledDetector final : public CliDetector {
 public:
  boost::asio::awaitable<std::optional<detection::DetectedCli>> detect(detection::CliKind kind) override;
};

// Tests one program.
class TestCli {
 public:
  virtual ~TestCli() = default;
  boost::asio::awaitable<std::optional<detection::TestErrorCategory>> run(
      detection::DetectedCli record, process::Generation generation,
      std::shared_ptr<process::ProcessGroups> groups);
  virtual boost::asio::awaitable<TestOutcome> detailed(detection::DetectedCli record,
                                                       process::Generation generation,
                                                       std::shared_ptr<process::ProcessGroups> groups) = 0;
};

// Runs the program isolated, without tools, with the test prompt; success only on an "OK" reply.
class CliTester final : public TestCli {
 public:
  boost::asio::awaitable<TestOutcome> detailed(detection::DetectedCli record,
                                               process::Generation generation,
                                               std::shared_ptr<process::ProcessGroups> groups) override;
};

// One test run of the program for the default account or an additional one.
boost::asio::awaitable<TestOutcome> execute_account_detailed(
    detection::DetectedCli record, std::optional<std::filesystem::path> catalog,
    std::optional<accounts::Scope> scope, process::Generation generation,
    std::shared_ptr<process::ProcessGroups> groups);

// The readiness test of one program as the user (or the page's automatic reconnection) asks
// for it: the agent snapshot afterwards, or a refusal sentence.
boost::asio::awaitable<util::Result<nlohmann::json>> test_agent_mode(
    std::shared_ptr<CliDetector> detector, process::Generation generation,
    std::shared_ptr<TestCli> tester, std::shared_ptr<RuntimeControl> control, detection::CliKind kind,
    bool automatic, util::async::Clock& clock = util::async::Clock::steady());

}  // namespace agent::probe
