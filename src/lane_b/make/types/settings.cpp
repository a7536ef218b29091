/*
 * Ties the settings types to their JSON members and decides whether a held go-live review still
 * fits the current configuration. The records nest: a draft or a review reads its settings through
 * the MakeSettings record, which reads its limits through the MakeLimits record.
 */
#include "lane_b/make/types/settings.hpp"

#include "util/json/json.hpp"

namespace lane_b::make::types {

using util::json::Record;
using util::json::Tag;

// Only maxLiveQuotes may be missing; the initial values that the other members have in C++ do not
// make them optional in JSON.
const Record<MakeLimits>& json_record(Tag<MakeLimits>) {
  using L = MakeLimits;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; initialisation of a local static is thread-safe.
  static const auto record = Record<L>("MakeLimits")
                                 .defaulted("maxLiveQuotes", &L::max_live_quotes)
                                 .required("allowedAssets", &L::allowed_assets)
                                 .required("perRfqBps", &L::per_rfq_bps)
                                 .required("aggregateBps", &L::aggregate_bps)
                                 .required("maxSize", &L::max_size)
                                 .required("minExpiryMs", &L::min_expiry_ms)
                                 .required("maxExpiryMs", &L::max_expiry_ms)
                                 .array_form();
  return record;
}

// Concurrency names its codec, Usize, because the member is a std::size_t; the other codecs follow
// from the member types.
const Record<MakeSettings>& json_record(Tag<MakeSettings>) {
  using S = MakeSettings;
  static const auto record =
      Record<S>("MakeSettings")
          .required("mode", &S::mode)
          .required("limits", &S::limits)
          .required<util::json::Usize>("concurrency", &S::concurrency)
          .required("calculationMemoryMb", &S::calculation_memory_mb)
          .array_form();
  return record;
}

const Record<SettingsDraft>& json_record(Tag<SettingsDraft>) {
  static const auto record = Record<SettingsDraft>("SettingsDraft")
                                 .required("revision", &SettingsDraft::revision)
                                 .required("settings", &SettingsDraft::settings)
                                 .array_form();
  return record;
}

const Record<GoLiveReview>& json_record(Tag<GoLiveReview>) {
  using G = GoLiveReview;
  static const auto record = Record<G>("GoLiveReview")
                                 .required("token", &G::token)
                                 .required("configurationRevision", &G::configuration_revision)
                                 .required("subscriptionVersions", &G::subscription_versions)
                                 .required("policyVersion", &G::policy_version)
                                 .required("settings", &G::settings)
                                 .array_form();
  return record;
}

// The optional is tested before it is read, so without an active policy the answer is false, even
// for a reviewed version of 0. Sizes compare as text: a review holding "1" does not match settings
// holding "1.0", although the amounts are equal.
bool GoLiveReview::matches(std::string_view given_token, std::uint64_t current_revision,
                           const MakeSettings& current_settings,
                           std::optional<std::uint64_t> active_policy) const {
  return token == given_token && configuration_revision == current_revision &&
         settings == current_settings && active_policy.has_value() &&
         *active_policy == policy_version;
}

}  // namespace lane_b::make::types
