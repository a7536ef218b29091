#pragma once

// The agent programs the application can drive, and what detection found of one of them.

#include <string>

#include "util/json/fwd.hpp"

namespace agent::detection {

enum class CliKind { claude = 0, codex = 1 };

// Written and read as "claude" and "codex".
const util::json::Enum<CliKind>& json_enum(util::json::Tag<CliKind>);

struct DetectedCli {
  CliKind kind = CliKind::claude;
  bool installed = false;
  bool signed_in = false;
  std::string version;   // the version text the program reported, e.g. "2.1.322"
  bool verified = false;  // detection checked this later patch release and found it sound

  // True when the version is exactly the certified release of its kind (claude 2.1.322, codex
  // 0.164.0), or a later patch release of the same major and minor version that detection marked
  // verified. A claude 2.1 release below patch 322 never qualifies; a version that is not three
  // plain numbers never does.
  bool certified_profile() const;

  bool operator==(const DetectedCli&) const = default;
};

}  // namespace agent::detection
