#pragma once

// One per-asset price interval of a condition block; both bounds inclusive, each optional.

#include <optional>
#include <string>

#include "util/json/fwd.hpp"

namespace exchange::custom {

struct Range {
  std::string asset;
  std::optional<std::string> lower;  // exact decimal text; left out when absent
  std::optional<std::string> upper;

  bool operator==(const Range&) const = default;
};

const util::json::Record<Range>& json_record(util::json::Tag<Range>);

}  // namespace exchange::custom
