#pragma once

// The daily loss and fill-count limits of the sheet lane, for the whole book and for single
// assets: part of the maker risk policy.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace maker_risk {
struct Policy;
}  // namespace maker_risk

namespace maker_risk::activity {

// The four fill-count windows, in this order: one minute, five minutes, one hour, one day.
inline constexpr std::array<std::int64_t, 4> kWindowSeconds{60, 300, 3'600, 86'400};

struct ScopeLimits {
  std::optional<std::string> daily_loss_limit_usd;  // kept exactly as typed
  std::array<std::optional<std::uint64_t>, 4> fill_count_limits;

  // No limit at all: no loss limit and no count limit.
  bool empty() const;

  bool operator==(const ScopeLimits&) const = default;
};

struct ActivityLimits {
  ScopeLimits total;
  std::map<std::string, ScopeLimits> assets;

  // Against the whole policy that holds them: success or "Maker activity limits need configured
  // assets, nonnegative USD amounts (up to six decimals), and whole fill counts. Empty means off;
  // zero stops new quoting."
  util::Status validate(const Policy& policy) const;

  bool operator==(const ActivityLimits&) const = default;
};

const util::json::Record<ScopeLimits>& json_record(util::json::Tag<ScopeLimits>);
const util::json::Record<ActivityLimits>& json_record(util::json::Tag<ActivityLimits>);

}  // namespace maker_risk::activity
