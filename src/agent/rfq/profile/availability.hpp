#pragma once

// Whether RFQ AI pricing is open to one agent program, and why not. JSON {"kind", "enabled",
// "reason"} in this order, the reason null when enabled.

#include <optional>
#include <string>

#include "agent/detection/cli_kind.hpp"
#include "util/json/fwd.hpp"

namespace agent::rfq::profile {

struct Availability {
  detection::CliKind kind = detection::CliKind::claude;
  bool enabled = false;
  std::optional<std::string> reason;  // none exactly when enabled

  bool operator==(const Availability&) const = default;
};

const util::json::Record<Availability>& json_record(util::json::Tag<Availability>);

}  // namespace agent::rfq::profile
