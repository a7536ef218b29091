#pragma once

// The one argument of "apply_asset_settings": the review token, the revision of the Make settings
// draft staged for that review (absent when missing or null), and whether the user confirmed the
// review's cap increases. Any other key is refused, as is a missing required one.

#include <cstdint>
#include <optional>
#include <string>

#include "util/json/fwd.hpp"

namespace asset_settings::commands {

struct ApplyRequest {
  std::string token;
  std::optional<std::uint64_t> make_draft_version;
  bool confirm_widening = false;

  bool operator==(const ApplyRequest&) const = default;
};

// {"token", "makeDraftVersion", "confirmWidening"}.
const util::json::Record<ApplyRequest>& json_record(util::json::Tag<ApplyRequest>);

}  // namespace asset_settings::commands
