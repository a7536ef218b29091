#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace agent_test {

// The stand-in agent programs.
std::filesystem::path fake(const std::string& name);

// Runs a task on `context` until it ends (real time, at most `limit`), returning its value.
template <typename T>
T run(boost::asio::io_context& context, boost::asio::awaitable<T> task,
      std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T v) {
    done = true;
    error = e;
    if (!e) value.emplace(std::move(v));
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  context.restart();
  while (!done && std::chrono::steady_clock::now() < deadline)
    context.run_for(std::chrono::milliseconds(5));
  if (!done) throw std::runtime_error("task did not finish in time");
  if (error) std::rethrow_exception(error);
  return std::move(*value);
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
