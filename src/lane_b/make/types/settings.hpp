#pragma once

// How the maker configures the Make lane and confirms it before quoting: the limits of custom
// quoting, the settings that hold them, the one staged settings draft, and the go-live review that
// names the exact configuration the user looked at.
//
// JSON: compact, members in declaration order, nothing left out. Readers refuse unknown and
// repeated members, accept the positional array form and check kinds only; ranges belong to
// `lane_b::make::subscriptions::validate_limits` and `lane_b::make::validate_settings`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lane_b/make/types/subscription.hpp"
#include "util/json/fwd.hpp"

namespace lane_b::make::types {

struct MakeLimits {
  std::uint64_t max_live_quotes = 10;  // may be missing on read: 10
  std::vector<std::string> allowed_assets;
  std::uint16_t per_rfq_bps = 1000;
  std::uint16_t aggregate_bps = 5000;
  std::string max_size = "1";  // exact decimal text, compared as text
  std::uint64_t min_expiry_ms = 900'000;
  std::uint64_t max_expiry_ms = 2'592'000'000;

  bool operator==(const MakeLimits&) const = default;
};
const util::json::Record<MakeLimits>& json_record(util::json::Tag<MakeLimits>);

// The defaults are those of a new store.
struct MakeSettings {
  HandlingMode mode = HandlingMode::approveRequests;
  MakeLimits limits;
  std::size_t concurrency = 20;
  std::uint64_t calculation_memory_mb = 512;

  bool operator==(const MakeSettings&) const = default;
};
const util::json::Record<MakeSettings>& json_record(util::json::Tag<MakeSettings>);

struct SettingsDraft {
  std::uint64_t revision = 0;  // from the lane's revision counter; actions name it `draftVersion`
  MakeSettings settings;

  bool operator==(const SettingsDraft&) const = default;
};
const util::json::Record<SettingsDraft>& json_record(util::json::Tag<SettingsDraft>);

struct GoLiveReview {
  std::string token;  // 32 lower-case hexadecimal characters
  std::uint64_t configuration_revision = 0;
  std::vector<SubscriptionRevision> subscription_versions;
  std::uint64_t policy_version = 0;
  MakeSettings settings;

  bool operator==(const GoLiveReview&) const = default;

  // Whether this held review still names the current configuration: the same token byte for
  // byte, the same configuration revision, settings equal in every field (texts as texts, assets
  // in order) and an active policy of the reviewed version. The subscription versions are
  // compared apart (`lane_b::make::subscriptions::go_live_stale`).
  bool matches(std::string_view token, std::uint64_t configuration_revision,
               const MakeSettings& settings, std::optional<std::uint64_t> active_policy) const;
};
const util::json::Record<GoLiveReview>& json_record(util::json::Tag<GoLiveReview>);

}  // namespace lane_b::make::types
