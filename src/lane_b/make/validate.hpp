#pragma once

// The Make lane's checks of settings being staged or applied and of a subscription draft being
// applied, over the exchange facts the lane holds (passed in).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "exchange/custom/capabilities.hpp"
#include "lane_b/make/types/error.hpp"
#include "lane_b/make/types/settings.hpp"
#include "lane_b/make/types/subscription.hpp"

namespace lane_b::make {

// The limits by `subscriptions::validate_limits`; concurrency 1 to 50; calculation memory 32 to
// 2048 MB; maxLiveQuotes not above the exchange's live-quote cap when it states one; every allowed
// asset offered by the exchange for Make (`make_assets`) or already allowed in the applied
// settings. invalidInput otherwise.
std::expected<void, types::MakeError> validate_settings(
    const types::MakeSettings& settings, std::optional<std::uint64_t> live_quote_cap,
    std::span<const std::string> make_assets, std::span<const std::string> applied_assets);

// A subscription draft being applied: unavailable while the exchange's custom-market capabilities
// are not known; invalidInput when the draft has assets and the Make assets or the applied allowed
// assets are empty or lack one of them, a block kind is not allowed, the expiry bounds leave the
// capabilities' range, or the capabilities' payout cap cannot be read or is below maxPayoutUsd.
std::expected<void, types::MakeError> validate_activation(
    const types::SubscriptionDraft& draft,
    const std::optional<exchange::custom::Capabilities>& capabilities,
    std::span<const std::string> make_assets, std::span<const std::string> applied_assets);

}  // namespace lane_b::make
