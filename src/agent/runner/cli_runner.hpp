#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/process/groups.hpp"
#include "agent/runner/command_line.hpp"
#include "agent/runner/outcome.hpp"
#include "agent/settings.hpp"

namespace agent {
class RuntimeControl;
}
namespace agent::adapter {
class AgentExchange;
}

namespace agent::runner {

// The seam through which the scheduler runs one agent turn.
class RunAgent {
 public:
  virtual ~RunAgent() = default;
  // Whether a live strategy run needs a standing mandate.
  virtual bool requires_mandate() const = 0;
  virtual boost::asio::awaitable<RunResult> run(Settings settings, process::Generation generation) = 0;
  // One turn, its lines going to the console run `console_run` when given.
  virtual boost::asio::awaitable<RunResult> run_console(Settings settings,
                                                        process::Generation generation,
                                                        std::optional<std::uint64_t> console_run) = 0;
};

// Runs turns with the external agent programs: private folders, the turn's tool server, the
// restricted catalog, the prompt, the isolated command, the registered child with its output
// parsed, and the classification.
class CliRunner final : public RunAgent {
 public:
  CliRunner(std::shared_ptr<RuntimeControl> control, std::shared_ptr<adapter::AgentExchange> exchange);

  bool requires_mandate() const override { return true; }
  boost::asio::awaitable<RunResult> run(Settings settings, process::Generation generation) override;
  boost::asio::awaitable<RunResult> run_console(Settings settings, process::Generation generation,
                                                std::optional<std::uint64_t> console_run) override;

 private:
  boost::asio::awaitable<util::Result<RunResult>> turn(Settings settings,
                                                       process::Generation generation,
                                                       std::optional<std::uint64_t> console_run);

  std::shared_ptr<RuntimeControl> control_;
  std::shared_ptr<adapter::AgentExchange> exchange_;
};

// The checks of a main turn's program, then its isolated command.
util::Result<process::Command> command_prompt(const Settings& settings,
                                              const std::filesystem::path& working_dir,
                                              const std::optional<std::filesystem::path>& catalog,
                                              const ToolEndpoint& endpoint, std::string_view prompt,
                                              const std::filesystem::path& private_dir);

// The workflow's prompt context narrowed to the turn's assets, with the asset visibility.
nlohmann::json sheet_prompt_context(nlohmann::json context, Intent intent,
                                    const std::vector<std::string>& quote_assets,
                                    const nlohmann::json* visibility,
                                    const std::vector<std::string>* eligible);

// The complete prompt of a turn from its adapted context.
std::string prompt_for(Intent intent, const nlohmann::json& context);

}  // namespace agent::runner
