#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/process/groups.hpp"
#include "agent/process/runner.hpp"

namespace agent::rfq::calculation {

struct Captured {
  std::string stdout_bytes;
  bool exited = false;
  process::ExitStatus status;
};

// The output observer of one run: counts both streams against the limit (pausing the registry,
// which kills the child, at the first chunk past it), keeps standard output, drops standard
// error, and records the exit.
class Capture final : public process::StreamObserver {
 public:
  Capture(std::shared_ptr<process::ProcessGroups> registry, std::uint64_t limit)
      : registry_(std::move(registry)), limit_(limit) {}

  void feed(int stream, std::string_view chunk) override;
  void end(int) override {}
  void exited(const process::ExitStatus& status) override;

  std::uint64_t total() const { return total_.load(); }
  Captured captured() const;

 private:
  std::shared_ptr<process::ProcessGroups> registry_;
  mutable std::mutex mutex_;
  Captured captured_;  // under `mutex_`
  std::atomic<std::uint64_t> total_{0};
  std::uint64_t limit_;
};

}  // namespace agent::rfq::calculation
