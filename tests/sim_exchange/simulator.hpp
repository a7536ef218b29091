#pragma once

// The simulated exchange as a child process on free ports, for tests that drive real clients
// against it over real sockets.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "support/child_process.hpp"

namespace sim_test {

// A seeded simulator without simulated takers or requesters.
class Simulator {
 public:
  Simulator()
      : process_({"--seed", "5", "--taker-per-minute", "0", "--custom-rfqs-per-minute", "0"}) {}

  std::string http() const { return process_.http_url(); }
  std::string control_url() const { return process_.control_url(); }

 private:
  test_support::SimulatorProcess process_;
};

template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

}  // namespace sim_test
