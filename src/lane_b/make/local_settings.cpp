// The local settings actions: every edit stages a settings draft under its own revision, which
// the user then applies or discards by that exact revision; and the review of the whole
// configuration.

#include <algorithm>
#include <utility>

#include "lane_b/make/facts.hpp"
#include "lane_b/make/local_families.hpp"
#include "lane_b/make/settings_checks.hpp"
#include "lane_b/make/store.hpp"

namespace lane_b::make::local {

namespace local_settings_detail {

using types::ErrorCode;
using types::MakeError;

// Stages `proposed` as the settings draft; the applied settings and the configuration revision
// stay as they are.
Result staged(Work& work, const types::MakeSettings& proposed) {
  if (auto done = stage_settings(work.working, proposed, work.facts, work.store_path); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return Outcome::change();
}

// The settings an edit starts from with one field changed by `edit`: edits accumulate on a
// pending draft.
template <typename Edit>
Result edited(Work& work, Edit&& edit) {
  types::MakeSettings proposed = draft_settings(work.working);
  std::forward<Edit>(edit)(proposed);
  return staged(work, proposed);
}

bool draft_is(const store::Saved& saved, std::uint64_t revision) {
  return saved.settings_draft && saved.settings_draft->revision == revision;
}

}  // namespace local_settings_detail

using namespace local_settings_detail;

Result run(const types::StageSettings& action, Work& work) { return staged(work, action.settings); }

Result run(const types::SetGlobalMode& action, Work& work) {
  return edited(work, [&](types::MakeSettings& s) { s.mode = action.mode; });
}

Result run(const types::SetLimits& action, Work& work) {
  return edited(work, [&](types::MakeSettings& s) { s.limits = action.limits; });
}

Result run(const types::SetConcurrency& action, Work& work) {
  return edited(work, [&](types::MakeSettings& s) { s.concurrency = action.capacity; });
}

Result run(const types::SetCalculationBudget& action, Work& work) {
  return edited(work, [&](types::MakeSettings& s) { s.calculation_memory_mb = action.memory_mb; });
}

Result run(const types::DiscardSettings& action, Work& work) {
  if (!draft_is(work.working, action.draft_version)) {
    return std::unexpected(
        MakeError(ErrorCode::staleRevision, types::sentence::kSettingsDraftDiscard));
  }
  work.working.settings_draft.reset();
  return Outcome::change();
}

Result run(const types::ApplySettings& action, Work& work) {
  store::Saved& saved = work.working;
  if (!draft_is(saved, action.draft_version)) {
    return std::unexpected(
        MakeError(ErrorCode::staleRevision, types::sentence::kSettingsDraftChanged));
  }
  // Checked again: the applied settings and the facts may have moved since staging.
  if (auto valid = validate_settings(saved.settings_draft->settings, saved.settings, work.facts);
      !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (auto raised = raise_configuration(saved); !raised) {
    return std::unexpected(std::move(raised.error()));
  }
  saved.settings = std::move(saved.settings_draft->settings);
  saved.settings_draft.reset();
  saved.limits_chosen = true;
  return Outcome::change();
}

Result run(const types::ReviewConfiguration&, Work& work) {
  store::Saved& saved = work.working;
  const bool reviewed_subscription =
      std::ranges::any_of(saved.subscriptions, [](const auto& entry) {
        return entry.second.desired_enabled && entry.second.reviewed.has_value();
      });
  if (saved.settings_draft || !saved.limits_chosen ||
      saved.settings.limits.allowed_assets.empty() || !reviewed_subscription) {
    return std::unexpected(types::invalid_input());
  }
  saved.reviewed_configuration = saved.configuration_revision;
  return Outcome::change();
}

}  // namespace lane_b::make::local
