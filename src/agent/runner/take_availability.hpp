#pragma once

// Whether a Take describe turn can run now, as the Take lane's view shows it. Written with every
// key present: {"ready":…,"kind":"codex"|"claude"|null,"reason":…|null}.

#include <optional>
#include <string>

#include "agent/detection/cli_kind.hpp"
#include "util/json/fwd.hpp"

namespace agent::runner {

struct TakeAvailability {
  bool ready = false;
  std::optional<detection::CliKind> kind;  // the program that would run it
  std::optional<std::string> reason;       // why it cannot; none when ready

  bool operator==(const TakeAvailability&) const = default;
};
const util::json::Record<TakeAvailability>& json_record(util::json::Tag<TakeAvailability>);

}  // namespace agent::runner
