#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/support/coroutines.hpp"

namespace agent_test {

// The stand-in agent programs.
std::filesystem::path fake(const std::string& name);

// Runs a task on `context` until it ends (real time, at most `limit`), returning its value.
template <typename T>
T run(boost::asio::io_context& context, boost::asio::awaitable<T> task,
      std::chrono::seconds limit = std::chrono::seconds(30)) {
  return util_test::run_within(context, std::move(task), limit);
}

// Runs `context` (real time, up to 10 s) until the file exists, then reads the process id in it.
std::optional<pid_t> run_until_pid(boost::asio::io_context& context, const std::filesystem::path& file);

// Waits (real time, up to 5 s) for a file to appear, then reads the process id in it.
std::optional<pid_t> wait_for_pid(const std::filesystem::path& file);

// True when the process is gone or a zombie, waiting up to 5 s for that.
bool ends(pid_t pid);

// The calls the fake programs recorded in `log`: {"kind", "argv", "env", "cwd"} each.
std::vector<nlohmann::json> recorded_calls(const std::filesystem::path& log);

}  // namespace agent_test
