#pragma once

#include <cstdint>
#include <string>

#include "util/json/fwd.hpp"

namespace agent::rfq::calculation {

// What a successful run printed (cleaned, line by line) and the highest resident size the
// supervisor saw, in MiB rounded up.
struct Output {
  std::string text;
  std::uint64_t peak_memory_mb = 0;

  bool operator==(const Output&) const = default;
};

// {"text", "peakMemoryMb"}, in this order.
const util::json::Record<Output>& json_record(util::json::Tag<Output>);

}  // namespace agent::rfq::calculation
