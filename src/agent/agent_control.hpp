#pragma once

// The agent control: one per process, registered by the set-up step and looked up by the commands
// and the quit sequence under the name "agent". It publishes the agent settings, holds the
// attached Make lane's lifecycle, and answers the agent snapshot the page shows.
//
// In this build no agent program, workflow or pricing pool is attached: the control is the one
// of an application whose agent has not been set up. Its snapshot is complete and says so (no
// configured agent, no detected programs, no workflow), and pausing it latches the Make lane.
// It does not yet implement `RuntimeControl` (what the agent runtime uses of it): it has no
// workflow, console or process groups to offer.

#include <cstdint>
#include <memory>
#include <mutex>

#include <nlohmann/json_fwd.hpp>

#include "agent/maker_lifecycle.hpp"
#include "agent/settings.hpp"
#include "util/async/watch.hpp"

namespace agent {

// The published settings are the agent settings the runtime reads (`agent::Settings`); every
// change makes a new generation.
class AgentControl {
 public:
  // A new control with the start settings. Never fails.
  static std::shared_ptr<AgentControl> create();

  // The published settings, for readers that follow them.
  util::async::WatchReceiver<Settings> settings() const { return settings_.subscribe(); }
  Settings current_settings() const { return *settings_.borrow(); }

  // The setup generation: bumped by `pause`, so that a set-up operation in progress does not
  // resume its processes.
  std::uint64_t setup_generation() const;

  // Whether the first-run agent notice has been accepted; false until the user accepts it.
  bool notice_accepted() const;
  void set_notice_accepted(bool accepted);

  // The Make lane attached by the set-up step (non-owning).
  MakerLifecycleSlot& lifecycle() { return lifecycle_; }
  const MakerLifecycleSlot& lifecycle() const { return lifecycle_; }

  // Latches the attached Make lane and pauses agent runs. Never fails; may be called any number
  // of times.
  void pause();
  // Sets the enabled flag; a value equal to the current one changes nothing (no new generation).
  void set_enabled(bool enabled);
  // Revokes the running strategy run and publishes a new generation. Never fails.
  void invalidate_strategy_run();

  // The agent snapshot, as the page receives it from "get_agent". Never fails.
  nlohmann::json snapshot() const;

 private:
  AgentControl() = default;
  template <typename F>
  void change(F&& modify);

  util::async::Watch<Settings> settings_{Settings{}};
  mutable std::mutex change_mutex_;  // orders read-modify-write changes of the settings
  mutable std::mutex mutex_;         // the two small fields below
  bool notice_accepted_ = true;
  std::uint64_t setup_generation_ = 0;
  MakerLifecycleSlot lifecycle_;
};

}  // namespace agent
