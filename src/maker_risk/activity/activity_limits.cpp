/*
 * Checks daily loss and fill-count limits, for the total and for single assets, against a policy,
 * and defines their JSON form. The same scope check serves the total and each asset, and every
 * failure gives the same sentence. Unset limits differ from zero throughout: an unset one is
 * skipped, while zero is a limit like any other.
 */
#include "maker_risk/activity/activity_limits.hpp"

#include <algorithm>

#include "maker_risk/values.hpp"
#include "maker_risk/policy.hpp"
#include "util/json/json.hpp"

namespace maker_risk::activity {
namespace {

constexpr std::string_view kInvalid =
    "Maker activity limits need configured assets, nonnegative USD amounts (up to six decimals), "
    "and whole fill counts. Empty means off; zero stops new quoting.";

// 2^53 - 1, the largest integer up to which a double holds each whole number exactly. It caps the
// parsed loss amount as well as each fill count.
constexpr std::uint64_t kMaxSafe = 9'007'199'254'740'991;

bool valid_scope(const ScopeLimits& scope) {
  if (scope.daily_loss_limit_usd) {
    const std::string& text = *scope.daily_loss_limit_usd;
    // The length is tested before parsing: 24 characters go on to the parser, 25 are refused.
    if (text.size() > 24) return false;
    const auto micros = money_micro(text);
    if (!micros || *micros > kMaxSafe) return false;
  }
  return std::all_of(scope.fill_count_limits.begin(), scope.fill_count_limits.end(),
                     [](const auto& limit) { return !limit || *limit <= kMaxSafe; });
}

// The four counts, left out as a whole when none is set.
struct CountLimitsCodec
    : util::json::Codec<std::array<std::optional<std::uint64_t>, 4>> {
  // Zero has a value, so four counts with a single 0 among them do not count as nothing.
  static bool holds_nothing(const value_type& value) {
    return std::none_of(value.begin(), value.end(),
                        [](const auto& limit) { return limit.has_value(); });
  }
};

}  // namespace

bool ScopeLimits::empty() const {
  return !daily_loss_limit_usd && CountLimitsCodec::holds_nothing(fill_count_limits);
}

util::Status ActivityLimits::validate(const Policy& policy) const {
  const bool scopes_valid =
      valid_scope(total) && std::all_of(assets.begin(), assets.end(), [](const auto& entry) {
        return valid_scope(entry.second);
      });
  // 128 assets pass and 129 fail. An asset must be in the policy even if its own limits are all
  // unset.
  const bool assets_configured =
      assets.size() <= 128 && std::all_of(assets.begin(), assets.end(), [&](const auto& entry) {
        return policy.assets.contains(entry.first);
      });
  if (!scopes_valid || !assets_configured) return util::fail(std::string(kInvalid));
  return {};
}

const util::json::Record<ScopeLimits>& json_record(util::json::Tag<ScopeLimits>) {
  // Built on the first call and then shared, so the returned reference stays valid.
  static const auto record =
      util::json::Record<ScopeLimits>("ScopeLimits")
          .optional("dailyLossLimitUsd", &ScopeLimits::daily_loss_limit_usd,
                    util::json::Absent::omit)
          .defaulted<CountLimitsCodec>("fillCountLimits", &ScopeLimits::fill_count_limits,
                                       util::json::Absent::omit);
  return record;
}

const util::json::Record<ActivityLimits>& json_record(util::json::Tag<ActivityLimits>) {
  static const auto record = util::json::Record<ActivityLimits>("ActivityLimits")
                                 .defaulted("total", &ActivityLimits::total)
                                 .defaulted("assets", &ActivityLimits::assets);
  return record;
}

}  // namespace maker_risk::activity
