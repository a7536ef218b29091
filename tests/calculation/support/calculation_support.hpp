#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "agent/rfq/calculation/engine.hpp"

namespace calculation_test {

// Runs a task on `context` until it ends (real time, at most `limit`), returning its value.
template <typename T>
T run(boost::asio::io_context& context, boost::asio::awaitable<T> task,
      std::chrono::seconds limit = std::chrono::seconds(60)) {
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

// The engine on this machine's verified runtime (discovery run once), or nothing when the
// machine cannot fence a calculation.
std::shared_ptr<const agent::rfq::calculation::Engine> real_engine();

// The run's error, or nothing when it succeeded.
inline std::optional<agent::rfq::calculation::Error> error_of(
    const std::expected<agent::rfq::calculation::Output, agent::rfq::calculation::Error>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// True inside the network namespace that ctest gives the hostile probes (loopback only).
bool isolated_network();

}  // namespace calculation_test
