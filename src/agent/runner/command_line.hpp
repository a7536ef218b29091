#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/accounts/scope.hpp"
#include "agent/configuration/selection.hpp"
#include "agent/detection/detected_cli.hpp"
#include "agent/process/command.hpp"
#include "agent/process/groups.hpp"
#include "util/result.hpp"

namespace agent::runner {

// The longest prompt: one argument of a child process holds at most 128 KiB with its NUL.
inline constexpr std::size_t kMaxPromptBytes = 131071;

// The run's local tool server as the program must reach it.
struct ToolEndpoint {
  std::string url;    // "http://127.0.0.1:PORT/mcp"
  std::string token;  // 64 lower-case hexadecimal characters, this run only
  std::vector<std::string> tools;
};

// The complete command of one run of an agent program, not started: the fixed arguments, model
// and effort, the tool server registered as "maker", the environment, the account isolation, the
// prompt as the last argument, in `working_dir`. The tool server's token never appears in the
// arguments: Codex reads it from MAKER_MCP_TOKEN, Claude Code from its tool configuration, a file
// of mode 0600 written into `private_dir` (the run's private configuration folder).
util::Result<process::Command> isolated_account_command(
    const detection::DetectedCli& cli, const std::filesystem::path& working_dir,
    const std::optional<std::filesystem::path>& catalog, const ToolEndpoint* endpoint,
    std::string_view prompt, const std::optional<configuration::Selection>& selection,
    const std::optional<accounts::Scope>& scope,
    const std::optional<std::filesystem::path>& private_dir);

// Finds the account's Codex model cache (the default account's home through the login shell),
// and writes its restricted form as "models.json" into `target_dir`; the file's path.
boost::asio::awaitable<util::Result<std::filesystem::path>> restricted_catalog_for_account(
    std::filesystem::path target_dir, process::Generation generation,
    std::optional<accounts::Scope> scope, detection::DetectedCli cli,
    std::shared_ptr<process::ProcessGroups> groups);

// Rewrites a Codex model cache so that no model offers shell, patch, search or plug-in tools, and
// writes it as "models.json" into `target_dir`; the file's path.
util::Result<std::filesystem::path> restrict_catalog_bytes(std::string_view bytes,
                                                          const std::filesystem::path& target_dir);

}  // namespace agent::runner
