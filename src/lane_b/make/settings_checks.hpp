#pragma once

// The Make settings, subscription and policy checks over the exchange facts, the staging of a
// settings draft, and the catalog the local actions offer.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/rfq/policy/program.hpp"
#include "agent/rfq/policy/error.hpp"
#include "lane_b/make/facts.hpp"
#include "lane_b/make/store.hpp"
#include "lane_b/make/types/error.hpp"
#include "lane_b/make/types/settings.hpp"
#include "lane_b/make/types/snapshot.hpp"

namespace lane_b::make {

// The staged draft's settings when a draft exists, else the saved settings (a copy).
types::MakeSettings draft_settings(const store::Saved& saved);

// The sorted symbols of the listed assets, each once.
std::vector<std::string> catalog(const Facts& facts);

// The listed assets as the snapshot and the pricing runs show them, and back.
std::vector<types::MakeAsset> make_assets(const std::vector<take::TakeAsset>& listed);
std::vector<take::TakeAsset> take_assets(const std::vector<types::MakeAsset>& assets);

// Raises the configuration revision by one and clears the reviewed configuration; invalidInput
// "Review the Make settings and try again." at 2^53 - 1, the store then unchanged.
std::expected<void, types::MakeError> raise_configuration(store::Saved& saved);

// `validate_settings` against the facts' capability cap and listed symbols.
std::expected<void, types::MakeError> validate_settings(const types::MakeSettings& proposed,
                                                        const types::MakeSettings& saved,
                                                        const Facts& facts);

// Checks `proposed` against the saved settings, draws the draft's revision from the id counter
// beside `counter_path` and replaces the settings draft. The store is left as it was on failure;
// saving it is the caller's business.
std::expected<void, types::MakeError> stage_settings(store::Saved& saved,
                                                     const types::MakeSettings& proposed,
                                                     const Facts& facts,
                                                     const std::filesystem::path& counter_path);

// `validate_activation` against the facts' capabilities and listed symbols.
std::expected<void, types::MakeError> validate_activation(const types::SubscriptionDraft& draft,
                                                          const types::MakeSettings& saved,
                                                          const Facts& facts);

// `policy_context` against the saved allowed assets and the facts' listed contexts.
std::expected<void, agent::rfq::policy::Error> policy_context(
    const agent::rfq::policy::Program& policy, const types::MakeSettings& saved,
    const Facts& facts);

}  // namespace lane_b::make
