#pragma once

#include <cstdint>
#include <string>

#include "util/json/fwd.hpp"

namespace agent::workflow {

// A standing mandate: the user's instruction with the agent's plan, recorded when a previewed plan
// is applied. Versions count from 1 and are never reused. Saved {"version", "text"}.
struct Mandate {
  std::uint64_t version = 0;
  std::string text;

  bool operator==(const Mandate&) const = default;
};

const util::json::Record<Mandate>& json_record(util::json::Tag<Mandate>);

}  // namespace agent::workflow
