#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agent/console.hpp"
#include "agent/detection/cli_kind.hpp"
#include "agent/process/runner.hpp"

namespace agent::stream {

// The longest line kept; longer lines are dropped whole.
inline constexpr std::size_t kLineLimit = 131072;

// What the live reader has learnt.
struct Flags {
  bool usage_limit = false;
  bool auth_failure = false;
};

// The live reader of an agent program's JSON-lines output: cuts each stream into lines, reads the
// program's events, sets the usage-limit and authentication flags, and hands assistant text to the
// plan sink and assistant and provider texts to the console (when a run number is given).
class StreamCapture final : public process::StreamObserver {
 public:
  using PlanSink = std::function<void(const std::string&)>;

  static std::shared_ptr<StreamCapture> with_plan(detection::CliKind kind,
                                                  std::shared_ptr<console::LockedConsole> console,
                                                  std::optional<std::uint64_t> run,
                                                  PlanSink plan);

  StreamCapture(detection::CliKind kind, std::shared_ptr<console::LockedConsole> console,
                std::optional<std::uint64_t> run, PlanSink plan);

  void feed(int stream, std::string_view chunk) override;
  void end(int stream) override;

  Flags flags() const;

 private:
  struct Buffer {
    std::string bytes;
    bool overflow = false;
  };

  // The steps below run with `mutex_` held.
  void line(std::string_view bytes);
  void error_event(const nlohmann::json& value, std::string_view type, std::string_view text);
  void diagnostic(std::string_view text, bool record_it);
  void update(std::string_view text);
  void record(std::string_view label, const std::string& text);

  const detection::CliKind kind_;
  const std::shared_ptr<console::LockedConsole> console_;
  const std::optional<std::uint64_t> run_;
  const PlanSink plan_;

  mutable std::mutex mutex_;
  Buffer buffers_[2];
  Flags flags_;
};

}  // namespace agent::stream
