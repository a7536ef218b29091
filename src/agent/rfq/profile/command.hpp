#pragma once

// The command line of an agent program pricing one RFQ: the program's isolated command with the
// job's folder as working folder, the RFQ tool server registered as "maker" with exactly its tools
// allowed, and one of two fixed pricing prompts (with or without a quote sink).

#include <filesystem>
#include <optional>
#include <string_view>

#include "agent/detection/detected_cli.hpp"
#include "agent/process/command.hpp"
#include "agent/rfq/context.hpp"
#include "util/result.hpp"

namespace mcp::rfq {
class Server;
}

namespace agent::rfq::profile {

// The prompt when the pricing has no quote sink (579 bytes) and when it has one (744 bytes).
extern const std::string_view kPromptWithoutSink;
extern const std::string_view kPromptWithSink;

// Fails when the job is no longer active, the program is not certified, the server refuses the
// job, or the command cannot be built. `config_dir` is the run's private configuration folder,
// where Claude Code's tool configuration (which holds the token) is written with mode 0600.
util::Result<process::Command> command(const detection::DetectedCli& cli, const Context& context,
                                       const std::optional<std::filesystem::path>& catalog,
                                       const mcp::rfq::Server& server,
                                       const std::filesystem::path& config_dir);

}  // namespace agent::rfq::profile
