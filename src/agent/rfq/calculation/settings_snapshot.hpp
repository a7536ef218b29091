#pragma once

#include <cstdint>
#include <string>

#include "agent/rfq/calculation/budget.hpp"
#include "util/json/fwd.hpp"

namespace agent::rfq::calculation {

inline constexpr std::string_view kMemoryNotice = "Memory is monitored, not a hard limit";

// The calculation memory setting as the pool shows it.
struct SettingsSnapshot {
  std::uint64_t memory_mb = 512;
  std::uint64_t minimum_mb = kMinimumMemoryMb;
  std::uint64_t maximum_mb = kMaximumMemoryMb;
  std::string notice{kMemoryNotice};

  static SettingsSnapshot of(std::uint64_t memory_mb) { return {memory_mb}; }

  bool operator==(const SettingsSnapshot&) const = default;
};

// {"memoryMb", "minimumMb", "maximumMb", "notice"}, in this order.
const util::json::Record<SettingsSnapshot>& json_record(util::json::Tag<SettingsSnapshot>);

}  // namespace agent::rfq::calculation
