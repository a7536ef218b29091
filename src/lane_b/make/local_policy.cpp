// The local pricing-policy actions: checking a policy text, staging it as the draft, applying the
// exact draft the user reviewed, and setting the recalibration envelope.

#include <utility>

#include "agent/rfq/policy/compile.hpp"
#include "lane_b/make/counter.hpp"
#include "lane_b/make/facts.hpp"
#include "lane_b/make/local_families.hpp"
#include "lane_b/make/settings_checks.hpp"
#include "lane_b/make/store.hpp"

namespace lane_b::make::local {

namespace local_policy_detail {

using types::ErrorCode;
using types::MakeError;

std::unexpected<MakeError> refused() { return std::unexpected(types::invalid_input()); }

// The text compiled and fitted to the lane's settings and listed assets; the first failure.
std::expected<agent::rfq::policy::Compiled, agent::rfq::policy::Error> checked(
    std::string_view text, const Work& work) {
  // Stops at the first failure, so `validatePolicy` reports at most one finding.
  auto compiled = agent::rfq::policy::parse(text);
  if (!compiled) return compiled;
  if (auto fits = policy_context(compiled->program, work.working.settings, work.facts); !fits) {
    return std::unexpected(std::move(fits.error()));
  }
  return compiled;
}

}  // namespace local_policy_detail

using namespace local_policy_detail;

Result run(const types::ValidatePolicy& action, Work& work) {
  // A bad policy text is still a successful action: the finding travels in `issues` as "rule:
  // detail", and `changed` stays false, so nothing is saved.
  Outcome out;
  if (auto compiled = checked(action.json, work); !compiled) {
    out.issues.push_back(compiled.error().rule + ": " + compiled.error().detail);
  }
  return out;
}

Result run(const types::StagePolicy& action, Work& work) {
  // Checked before the counter is touched, so a refused text draws no revision.
  if (!checked(action.json, work)) return refused();
  const auto revision = store::identity_number(work.store_path);
  if (!revision) return std::unexpected(revision.error());
  if (!work.working.policy.stage(action.json, *revision, work.facts.server_now)) return refused();
  return Outcome::change("Policy draft saved locally. Review its exact revision before applying.");
}

Result run(const types::ApplyPolicy& action, Work& work) {
  auto& policy = work.working.policy;
  // If draft 12 was reviewed and 13 has since replaced it, applying 12 is refused as stale.
  if (!policy.draft || policy.draft->version != action.draft_version) {
    return std::unexpected(
        MakeError(ErrorCode::staleRevision, types::sentence::kPolicyDraftChanged));
  }
  // Fitted again because settings or facts may have moved since staging; the draft keeps its
  // compiled program, so no new parse is needed.
  if (!policy_context(policy.draft->program, work.working.settings, work.facts)) return refused();
  if (!policy.apply(action.draft_version, work.facts.server_now)) return refused();
  // The raised configuration revision is what makes `execute` latch. If raising fails, the policy
  // already applied here is dropped with the working copy.
  if (auto raised = raise_configuration(work.working); !raised) {
    return std::unexpected(std::move(raised.error()));
  }
  return Outcome::change(
      "Reviewed policy saved. Trading stays paused until exchange sync and explicit Resume.");
}

Result run(const types::SetRecalibrationBounds& action, Work& work) {
  // Bounds have no draft step: they change the policy at once, and so raise the configuration
  // revision like an applied policy.
  if (!work.working.policy.set_bounds(action.json)) return refused();
  if (auto raised = raise_configuration(work.working); !raised) {
    return std::unexpected(std::move(raised.error()));
  }
  return Outcome::change();
}

}  // namespace lane_b::make::local
