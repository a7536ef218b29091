#pragma once

// The simulated exchange as a child process on free ports, for tests that drive real clients
// against it over real sockets.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace sim_test {

inline const std::string kSimulator = std::string(VELTRANO_SOURCE_DIR) + "/tools/sim-exchange/sim-exchange";

// The simulator's first line of output holds its addresses.
class Simulator {
 public:
  Simulator() {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("no pipe");
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a test that crashed
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl(kSimulator.c_str(), kSimulator.c_str(), "--port", "0", "--control-port", "0", "--seed", "5",
            "--taker-per-minute", "0", "--custom-rfqs-per-minute", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    output_ = fdopen(out[0], "r");
    char line[4096];
    if (output_ == nullptr || std::fgets(line, sizeof line, output_) == nullptr) {
      throw std::runtime_error("the simulated exchange did not start");
    }
    env_ = nlohmann::json::parse(line);
  }
  ~Simulator() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    if (output_ != nullptr) std::fclose(output_);
  }
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  std::string http() const { return env_.at("EXCHANGE_HTTP_URL"); }
  std::string control_url() const { return env_.at("CONTROL_URL"); }

 private:
  pid_t pid_ = -1;
  FILE* output_ = nullptr;
  nlohmann::json env_;
};

template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

}  // namespace sim_test
