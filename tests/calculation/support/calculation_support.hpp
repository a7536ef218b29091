#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agent/rfq/calculation/engine.hpp"
#include "util/support/coroutines.hpp"

namespace calculation_test {

// Runs a task on `context` until it ends (real time, at most `limit`), returning its value.
template <typename T>
T run(boost::asio::io_context& context, boost::asio::awaitable<T> task,
      std::chrono::seconds limit = std::chrono::seconds(60)) {
  return util_test::run_within(context, std::move(task), limit);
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
