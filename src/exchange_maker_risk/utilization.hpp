#pragma once

// The exchange's utilization snapshot of the lane-A maker policy: whether it enforces the policy
// or blocks new maker fills and why, the rolling window, how complete its count of fills is, and
// the quota with the contracts filled and still available for the account and for every asset and
// horizon. It only ever travels inside the settings record (settings.hpp); the program takes no
// decision on any of its values.
//
// JSON form: snake_case keys in the order below, every key always written (none as null); the
// reader refuses unknown and repeated keys and reads a missing or null optional as none. The
// enumerated texts are plain text here: only the embedded schema pins their values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json/fwd.hpp"

namespace exchange_maker_risk {

struct Coverage {
  std::string status;  // "not_applicable", "complete", "unknown"
  std::string source;  // "durable_binary_fills"
  std::optional<std::int64_t> from_exclusive;
  std::optional<std::int64_t> through_inclusive;

  bool operator==(const Coverage&) const = default;
};

// A gross-fill quota and its use; a count that is not known is none, never 0.
struct Quota {
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> filled_quantity;
  std::optional<std::uint64_t> remaining_quantity;

  bool operator==(const Quota&) const = default;
};

struct UsageBucket {
  std::string asset;
  std::uint64_t horizon_s = 0;
  std::uint32_t above = 0;
  std::uint32_t below = 0;
  Quota quota;

  bool operator==(const UsageBucket&) const = default;
};

struct Utilization {
  std::int64_t as_of = 0;
  std::uint64_t policy_version = 0;
  std::string enforcement;  // "unset", "enforced", "blocked"
  // Why new fills are blocked, as the settings decoder rewrote it: {code, detail[, rule]}.
  std::optional<nlohmann::json> reason;
  std::optional<std::uint64_t> rolling_window_s;
  std::optional<std::int64_t> window_start_exclusive;
  Coverage coverage;
  Quota account;
  std::vector<UsageBucket> buckets;  // in the exchange's order

  bool operator==(const Utilization&) const = default;
};

const util::json::Record<Coverage>& json_record(util::json::Tag<Coverage>);
const util::json::Record<Quota>& json_record(util::json::Tag<Quota>);
const util::json::Record<UsageBucket>& json_record(util::json::Tag<UsageBucket>);
const util::json::Record<Utilization>& json_record(util::json::Tag<Utilization>);

}  // namespace exchange_maker_risk
