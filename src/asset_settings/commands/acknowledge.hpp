#pragma once

// "acknowledge_asset_migration": the user has seen what the migration made of the signed-in
// account's asset settings. Runs with the core locked throughout, so no sign-out or account switch
// comes between the binding check and the write.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "asset_settings/saved.hpp"
#include "util/result.hpp"

namespace core {
struct LockedCore;
}  // namespace core

namespace asset_settings {
class Registry;
}  // namespace asset_settings

namespace asset_settings::commands {

inline constexpr std::string_view kAccountChangedRefresh = "Account changed. Refresh asset settings.";
inline constexpr std::string_view kChangedBeforeAcknowledging =
    "Asset settings changed. Refresh before acknowledging.";

// The document as saved (unchanged when it was already acknowledged), or the first refusal.
boost::asio::awaitable<util::Result<Saved>> acknowledge_migration_with(
    core::LockedCore& shared, Registry& registry, std::string account_id,
    std::uint64_t expected_revision);

}  // namespace asset_settings::commands
