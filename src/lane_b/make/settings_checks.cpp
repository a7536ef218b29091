/*
 * Feeds the Make checks with what they compare against: the listed symbols and capabilities come
 * from the exchange facts, the allowed assets from the saved settings, and the overloads called
 * here do the judging. The functions that change a store record work on the caller's copy in
 * memory and assign only after their last step that can fail, so an error leaves the record
 * untouched. Writing the record to disk is left to the caller.
 */
#include "lane_b/make/settings_checks.hpp"

#include <algorithm>

#include "lane_b/make/counter.hpp"
#include "lane_b/make/policy_context.hpp"
#include "lane_b/make/validate.hpp"

namespace lane_b::make {

types::MakeSettings draft_settings(const store::Saved& saved) {
  return saved.settings_draft ? saved.settings_draft->settings : saved.settings;
}

std::vector<std::string> catalog(const Facts& facts) {
  std::vector<std::string> out;
  out.reserve(facts.take_assets.size());
  for (const auto& asset : facts.take_assets) out.push_back(asset.context.asset);
  // Sorting must come first, because `std::unique` drops only neighbouring repeats: B, A, B
  // becomes A, B, B and then A, B.
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<types::MakeAsset> make_assets(const std::vector<take::TakeAsset>& listed) {
  std::vector<types::MakeAsset> out;
  out.reserve(listed.size());
  for (const auto& asset : listed) out.push_back(types::MakeAsset{asset.context, asset.tick_size});
  return out;
}

std::vector<take::TakeAsset> take_assets(const std::vector<types::MakeAsset>& assets) {
  std::vector<take::TakeAsset> out;
  out.reserve(assets.size());
  for (const auto& asset : assets) out.push_back(take::TakeAsset{asset.context, asset.tick_size});
  return out;
}

std::expected<void, types::MakeError> raise_configuration(store::Saved& saved) {
  // Tested before the increment, so the revision never passes `kMaxRevision`; at the limit the
  // reviewed configuration is kept too.
  if (saved.configuration_revision >= store::kMaxRevision) {
    return std::unexpected(
        types::MakeError(types::ErrorCode::invalidInput, types::sentence::kInvalidInput));
  }
  ++saved.configuration_revision;
  saved.reviewed_configuration.reset();
  return {};
}

std::expected<void, types::MakeError> validate_settings(const types::MakeSettings& proposed,
                                                        const types::MakeSettings& saved,
                                                        const Facts& facts) {
  // Without capabilities the cap stays empty, which is passed on as "no cap known" rather than as
  // zero.
  std::optional<std::uint64_t> cap;
  if (facts.capabilities) cap = facts.capabilities->max_live_quotes_cap;
  return validate_settings(proposed, cap, catalog(facts), saved.limits.allowed_assets);
}

std::expected<void, types::MakeError> stage_settings(store::Saved& saved,
                                                     const types::MakeSettings& proposed,
                                                     const Facts& facts,
                                                     const std::filesystem::path& counter_path) {
  // Checked against the saved settings, not an earlier draft, and before a number is drawn, so a
  // refused proposal uses up no revision.
  if (auto valid = validate_settings(proposed, saved.settings, facts); !valid) return valid;
  const auto revision = store::identity_number(counter_path);
  if (!revision) return std::unexpected(revision.error());
  // Replaces an earlier draft whole; revision and settings change together.
  saved.settings_draft = types::SettingsDraft{*revision, proposed};
  return {};
}

std::expected<void, types::MakeError> validate_activation(const types::SubscriptionDraft& draft,
                                                          const types::MakeSettings& saved,
                                                          const Facts& facts) {
  return validate_activation(draft, facts.capabilities, catalog(facts),
                             saved.limits.allowed_assets);
}

std::expected<void, agent::rfq::policy::Error> policy_context(
    const agent::rfq::policy::Program& policy, const types::MakeSettings& saved,
    const Facts& facts) {
  std::vector<exchange::custom::AssetContext> listed;
  listed.reserve(facts.take_assets.size());
  for (const auto& asset : facts.take_assets) listed.push_back(asset.context);
  return policy_context(policy, saved.limits.allowed_assets, listed);
}

}  // namespace lane_b::make
