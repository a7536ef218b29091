/*
 * Assembles a MakeSnapshot from the saved Make state, the exchange facts and the condition of the
 * pricing pool. The overload taking an AgentControl only gathers the detected programs and the
 * pool pointer, then hands over to the other, which fills every section. Two answers worked out
 * early, whether the pool has a calculation engine and whether some detected program is usable,
 * feed the checklist and the pool, calculation and CLI sections, so these cannot disagree within
 * one snapshot.
 */
#include "lane_b/make/view.hpp"

#include <algorithm>

#include "agent/agent_control.hpp"
#include "agent/rfq/pool.hpp"
#include "lane_b/make/capacity.hpp"
#include "lane_b/make/settings_checks.hpp"

namespace lane_b::make {

namespace view_detail {

// All three conditions must hold for the same program. One that is found and signed in but not
// certified, beside another that is certified but signed out, gives false, as does an empty list.
bool usable_program(std::span<const agent::detection::DetectedCli> detected) {
  return std::ranges::any_of(detected, [](const agent::detection::DetectedCli& cli) {
    return cli.found && cli.signed_in && cli.certified_profile();
  });
}

}  // namespace view_detail

using namespace view_detail;

types::PolicyRevision policy_view(const agent::rfq::policy::state::Revision& revision) {
  return types::PolicyRevision{revision.version, agent::rfq::policy::to_pretty(revision.program)};
}

types::MakeSnapshot view(const store::Saved& saved, const Facts& facts,
                         const agent::AgentControl& control, bool corrupt,
                         std::optional<std::string> notice) {
  // Held in a local because the other overload takes a span over it, and the list must outlive
  // that call.
  const std::vector<agent::detection::DetectedCli> detected = control.detected();
  return view(saved, facts, control.pool().get(), detected, corrupt, std::move(notice));
}

types::MakeSnapshot view(const store::Saved& saved, const Facts& facts, const agent::rfq::Pool* pool,
                         std::span<const agent::detection::DetectedCli> detected, bool corrupt,
                         std::optional<std::string> notice) {
  types::MakeSnapshot out;
  out.quote_capacity = capacity::snapshot(saved.inbox, saved.settings.limits, facts);
  out.exposure = types::ExposureView::from_read(std::nullopt, 0, 0);
  out.settings_draft = saved.settings_draft;
  out.contract_version = 1;
  out.account_id = facts.account_id;
  out.flavor = facts.flavor;
  out.revision = saved.revision;
  out.configuration_revision = saved.configuration_revision;
  out.features = types::Features{};

  // The null test comes first, so a missing pool reads as having no engine.
  const bool engine = pool && pool->calculation_engine() != nullptr;
  const bool program = usable_program(detected);

  std::vector<types::SubscriptionView> subscriptions;
  subscriptions.reserve(saved.subscriptions.size());
  for (const auto& [id, subscription] : saved.subscriptions) subscriptions.push_back(subscription);

  types::ChecklistFacts checklist;
  checklist.activation_available = facts.make_available;
  checklist.connected = facts.connected;
  checklist.limits_chosen = saved.limits_chosen;
  checklist.allowed_assets = saved.settings.limits.allowed_assets.size();
  checklist.subscriptions = subscriptions;
  // The && keeps the active revision from being dereferenced when there is none; a policy that is
  // still only a draft does not count as ready.
  checklist.policy_ready = saved.policy.active &&
                           policy_context(saved.policy.active->program, saved.settings, facts);
  checklist.ai_ready = engine && program;
  // A review holds only for the exact configuration revision it was made on. With revision 8 saved
  // and 7 reviewed this is false, unless 8 is the revision that was activated.
  checklist.configuration_reviewed =
      saved.reviewed_configuration == saved.configuration_revision ||
      saved.activated_configuration == saved.configuration_revision;
  checklist.corrupt_store = corrupt;
  out.readiness = types::Readiness::base(checklist);

  out.assets = make_assets(facts.take_assets);
  // Moved only now: the checklist above was filled from this vector, and readiness had to be
  // decided while it still held its elements.
  out.subscriptions = std::move(subscriptions);
  out.inbox.reserve(saved.inbox.size());
  for (const auto& [rfq_id, item] : saved.inbox) out.inbox.push_back(item);

  out.policy.available = true;
  if (saved.policy.active) out.policy.active = policy_view(*saved.policy.active);
  if (saved.policy.draft) out.policy.draft = policy_view(*saved.policy.draft);
  out.policy.validation_errors.clear();
  out.policy.diff = saved.policy.diff();
  out.policy.recalibration_bounds_json = saved.policy.bounds_json();

  out.settings = saved.settings;
  out.operations.reserve(saved.operations.size());
  for (const auto& operation : saved.operations) out.operations.push_back(operation.view);

  out.pool.configured_capacity = saved.settings.concurrency;
  if (pool) {
    const auto shown = pool->snapshot();
    // Zero while the pool is paused or no program is usable, whatever the pool itself reports: an
    // effective capacity of 4 shows as 0 when paused. The active count below is passed on
    // unchanged.
    out.pool.effective_capacity = !shown.paused && program ? shown.effective_capacity : 0;
    out.pool.active = shown.active;
  }

  out.calculation.memory_mb = saved.settings.calculation_memory_mb;
  // The range shown here matches the 32 to 2048 MB documented for validate_settings, so the two
  // have to change together.
  out.calculation.minimum_mb = 32;
  out.calculation.maximum_mb = 2048;
  out.calculation.notice = std::string(types::kCalculationNotice);
  out.calculation.sandbox_ready = engine;
  if (pool) {
    out.calculation.check_status = pool->calculation_check_status();
    out.calculation.check_reason = pool->calculation_check_reason();
  }
  out.cli_availability = types::cli_availability(detected, engine);

  out.reconciliation = types::ReconciliationView{types::ReconciliationStatus::unavailable, true};
  // Fixed at true even when the pool is not paused; shown.paused affects only the effective
  // capacity above.
  out.paused = true;
  out.corrupt_store = corrupt;
  // The caller's notice takes precedence over the stop notice, which appears only when none was
  // passed.
  if (notice) {
    out.notice = std::move(notice);
  } else if (facts.stopped) {
    out.notice = std::string(types::kStopLatchedNotice);
  }
  return out;
}

}  // namespace lane_b::make
