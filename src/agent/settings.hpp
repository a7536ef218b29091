#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/accounts/scope.hpp"
#include "agent/configuration/selection.hpp"
#include "agent/detection/detected_cli.hpp"

namespace agent {

// What a run is for; the numbers are the run kind codes that run settings, queued runs and the
// tool server carry.
enum class Intent : int {
  chat = 0,  // conversation: a chat reply
  take_describe = 1,
  make_setup = 2,
  live = 3,  // a live strategy run, scheduled or started at once
  preview = 4,
  apply = 5,
};

// A run kind with its identifier: the chat turn, the compile or set-up context's number, or the
// approved turn (0 for a live run, and while reserving).
struct RunIntent {
  Intent kind = Intent::live;
  std::uint64_t id = 0;

  bool operator==(const RunIntent&) const = default;
};

// The published agent settings. Every change raises `generation`.
struct Settings {
  RunIntent intent;
  std::vector<std::string> assets;                    // the assets the agent may act on
  std::vector<detection::CliKind> failed_kinds;       // scripted sign-in failed; no repeats
  std::optional<configuration::Selection> selection;  // the restored configured selection
  std::optional<detection::DetectedCli> cli;          // the program runs use
  std::optional<accounts::Scope> account;             // an additional account's home
  std::uint64_t generation = 0;
  bool enabled = false;
  bool paused = false;
  bool testing = false;  // an interactive sign-in, readiness test or account test runs
};

// Whether runs are blocked: paused, disabled, testing, or the default account's program of a
// kind whose scripted sign-in failed.
bool runs_blocked(const Settings& settings);

}  // namespace agent
