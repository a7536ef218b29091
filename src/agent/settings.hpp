#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/accounts/scope.hpp"
#include "agent/configuration/selection.hpp"
#include "agent/detection/detected_cli.hpp"

namespace agent {

// What a turn is for; the numbers are the intent codes that run settings and queued runs carry.
enum class Intent : int {
  chat = 0,        // a chat reply
  take_describe = 1,
  make_setup = 2,
  live = 3,        // a live strategy run, scheduled or manual
  preview = 4,
  apply = 5,
};

// The published agent settings, as far as the agent runtime reads and changes them.
struct Settings {
  Intent intent = Intent::live;
  std::string turn_id;
  std::vector<std::string> quote_assets;
  std::vector<detection::CliKind> failed_sign_ins;
  std::optional<configuration::Selection> selection;
  std::optional<detection::DetectedCli> detected;
  std::optional<accounts::Scope> scope;
  std::uint64_t generation = 0;
  bool enabled = false;
  bool paused = false;
  bool testing = false;
  std::optional<detection::DetectedCli> configured;
  bool setup = false;
};

}  // namespace agent
