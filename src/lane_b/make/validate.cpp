/*
 * Two stateless checks, one for lane settings and one for a draft about to be activated, each
 * ending at the first failed step. Most refusals share one invalid-input error, so a caller can't
 * tell from it which rule failed.
 */
#include "lane_b/make/validate.hpp"

#include <algorithm>

#include "agent/rfq/limits/usd.hpp"
#include "lane_b/make/subscriptions.hpp"

namespace lane_b::make {
namespace {

using types::invalid_input;

constexpr std::size_t kMinConcurrency = 1;
constexpr std::size_t kMaxConcurrency = 50;
// Both ends are accepted: 32 and 2048 pass, 31 and 2049 don't. `CalculationView` shows the same
// two bounds as its defaults, so change them together.
constexpr std::uint64_t kMinMemoryMb = 32;
constexpr std::uint64_t kMaxMemoryMb = 2048;

bool contains(std::span<const std::string> list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::expected<void, types::MakeError> validate_settings(
    const types::MakeSettings& settings, std::optional<std::uint64_t> live_quote_cap,
    std::span<const std::string> make_assets, std::span<const std::string> applied_assets) {
  // The limits' own error is passed on unchanged, ahead of the general one below.
  if (auto limits = subscriptions::validate_limits(settings.limits); !limits) return limits;
  const auto& l = settings.limits;
  // Without a live quote cap that test is skipped; with a cap of 5, 5 quotes pass and 6 fail. An
  // allowed asset needs to be in just one of the two lists.
  const bool ok =
      settings.concurrency >= kMinConcurrency && settings.concurrency <= kMaxConcurrency &&
      settings.calculation_memory_mb >= kMinMemoryMb &&
      settings.calculation_memory_mb <= kMaxMemoryMb &&
      (!live_quote_cap || l.max_live_quotes <= *live_quote_cap) &&
      std::all_of(l.allowed_assets.begin(), l.allowed_assets.end(), [&](const std::string& a) {
        return contains(make_assets, a) || contains(applied_assets, a);
      });
  if (!ok) return std::unexpected(invalid_input());
  return {};
}

std::expected<void, types::MakeError> validate_activation(
    const types::SubscriptionDraft& draft,
    const std::optional<exchange::custom::Capabilities>& capabilities,
    std::span<const std::string> make_assets, std::span<const std::string> applied_assets) {
  // Must come first, since the later checks dereference the capabilities.
  if (!capabilities) {
    return std::unexpected(
        types::MakeError(types::ErrorCode::unavailable, types::sentence::kUnavailable));
  }
  const auto& f = draft.filters;
  // Stricter than the settings check: each named asset must be in both lists. A draft naming no
  // assets skips this step.
  if (!f.assets.empty()) {
    if (make_assets.empty() || applied_assets.empty()) return std::unexpected(invalid_input());
    for (const auto& asset : f.assets) {
      if (!contains(make_assets, asset) || !contains(applied_assets, asset)) {
        return std::unexpected(invalid_input());
      }
    }
  }
  const auto& allowed = capabilities->allowed_block_kinds;
  for (const auto kind : f.block_kinds) {
    if (std::find(allowed.begin(), allowed.end(), kind) == allowed.end()) {
      return std::unexpected(invalid_input());
    }
  }
  // The expiry window must lie inside the horizon; touching either end is allowed.
  if (f.min_expiry_ms < capabilities->min_horizon_ms ||
      f.max_expiry_ms > capabilities->max_horizon_ms) {
    return std::unexpected(invalid_input());
  }
  // The cap arrives as text. One that can't be parsed refuses the draft instead of counting as no
  // cap; a payout equal to the cap passes.
  const auto cap = agent::rfq::limits::Usd::parse(capabilities->max_payout_usd);
  if (!cap || *cap < f.max_payout_usd) return std::unexpected(invalid_input());
  return {};
}

}  // namespace lane_b::make
