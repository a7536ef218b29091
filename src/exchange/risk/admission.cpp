/*
 * Judges sheet changes, quoting parameters and sizes against the account's maker risk policy.
 * `lookup` copies the policy out under the workflow's lock, and `admit` and `quote_ok` then work
 * on that copy without locking. Both let everything pass when there is no source and refuse when
 * the policy is unavailable. `size` does not read the policy: it relies on the pause set and the
 * monitor's view.
 */
#include "exchange/risk/admission.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "agent/workflow/policy_source.hpp"
#include "agent/workflow/workflow.hpp"
#include "maker_risk/monitor/view.hpp"
#include "maker_risk/quote_profile/quote_profile.hpp"

namespace exchange::risk {

namespace {

util::Status refused(const PartialSheetUpdate& update, std::string_view code,
                     std::optional<std::uint64_t> limit, std::optional<std::uint64_t> proposed,
                     std::string_view reason) {
  return util::fail(maker_risk::monitor::refuse(update.symbol, code, limit, proposed, reason));
}

// Null for a missing and for a disabled profile alike. The pointer leads into `policy` and must
// not outlive it.
const maker_risk::quote_profile::QuoteProfile* active_profile(const maker_risk::Policy& policy) {
  if (!policy.quote_profile || !policy.quote_profile->enabled) return nullptr;
  return &*policy.quote_profile;
}

}  // namespace

PolicyLookup PolicyLookup::none() {
  return PolicyLookup{};
}

PolicyLookup PolicyLookup::unavailable(std::string_view sentence) {
  return PolicyLookup{Kind::unavailable, std::string(sentence), std::nullopt};
}

PolicyLookup PolicyLookup::of(maker_risk::Policy policy) {
  return PolicyLookup{Kind::available, {}, std::move(policy)};
}

PolicyLookup lookup(const agent::workflow::PolicySource& source,
                    const std::optional<std::string>& key_account,
                    const std::optional<std::string>& exchange_account) {
  const auto reference = source.get();
  if (!reference) return PolicyLookup::none();
  // A source that was set but whose workflow is gone counts as unavailable, which blocks, and not
  // as no source, which would let every change through.
  const std::shared_ptr<agent::workflow::Guarded> workflow = reference->lock();
  if (!workflow) return PolicyLookup::unavailable(kSettingsGone);
  // The key's account wins even when the exchange reports another one.
  const std::optional<std::string>& account = key_account ? key_account : exchange_account;
  if (!account) return PolicyLookup::unavailable(kNoIdentity);
  // Held until the policy has been copied into the result, so the workflow cannot change halfway
  // through the checks and the copy.
  const std::lock_guard lock(workflow->mutex);
  const agent::workflow::Workflow& bound = workflow->workflow;
  if (bound.error() || bound.account_key() != account) return PolicyLookup::unavailable(kNotScoped);
  return PolicyLookup::of(bound.saved().maker_risk);
}

util::Status admit(const PolicyLookup& lookup, const PartialSheetUpdate& update,
                   const std::map<std::string, AssetParams>& desired,
                   const std::set<std::string>& paused) {
  if (lookup.kind == PolicyLookup::Kind::no_source) return {};
  if (lookup.kind == PolicyLookup::Kind::unavailable) {
    return refused(update, "risk_unavailable", std::nullopt, update.max_size,
                   "Account risk settings are unavailable");
  }
  const maker_risk::Policy& policy = *lookup.policy;
  const auto wanted = desired.find(update.symbol);
  const AssetParams* current = wanted == desired.end() ? nullptr : &wanted->second;
  if (policy.enabled) {
    const auto limits = policy.assets.find(update.symbol);
    if (limits == policy.assets.end()) {
      return refused(update, "risk_unconfigured", std::nullopt, update.max_size,
                     "Human asset limits are not configured");
    }
    const auto& sizes = limits->second.max_sizes;
    // The tightest horizon decides: sizes of 50, 20 and 100 give a limit of 20, so 20 passes and
    // 21 is refused.
    const std::uint64_t limit = *std::min_element(sizes.begin(), sizes.end());
    // An update without a size is judged by the size already wanted. After a limit is lowered,
    // even a change of edge alone is therefore refused until the size comes down. With no size on
    // either side the check is skipped.
    std::optional<std::uint64_t> proposed = update.max_size;
    if (!proposed && current) proposed = current->max_size;
    if (proposed && *proposed > limit) {
      return refused(update, "risk_size_limit", limit, proposed,
                     "Proposal exceeds the minimum human horizon size; not clamped");
    }
  }
  bool fix = false;
  if (const auto* profile = active_profile(policy)) {
    // The constraints apply to the sheet as it would stand after the change, so parts the update
    // leaves out come from the wanted sheet. If neither has them, the change is refused.
    std::optional<protocol::VolGrid> vols = update.vol;
    if (!vols && current) vols = current->vol;
    if (!vols) return util::fail(std::string(kNeedVolatility));
    std::optional<double> edge = update.edge;
    if (!edge && current) edge = current->edge;
    if (!edge) return util::fail(std::string(kNeedEdge));
    using maker_risk::quote_profile::Sheet;
    if (auto checked = profile->require_effective(policy, update.symbol, Sheet{*vols, *edge});
        !checked) {
      return checked;
    }
    // Reached only when the merged sheet meets the constraints, so this is true exactly when the
    // update repairs a wanted sheet that breaks them.
    fix = current != nullptr &&
          !profile->require_effective(policy, update.symbol, Sheet{current->vol, current->edge});
  }
  // A paused asset accepts such a repair and nothing else; the pause itself stays. Without an
  // active profile `fix` is false and every change is refused.
  if (paused.contains(update.symbol) && !fix) {
    return refused(update, "risk_paused", std::nullopt, update.max_size,
                   "Whole asset paused; explicit human recheck required");
  }
  return {};
}

bool quote_ok(const PolicyLookup& lookup, const AssetParams& params) {
  if (lookup.kind == PolicyLookup::Kind::no_source) return true;
  if (lookup.kind == PolicyLookup::Kind::unavailable) return false;
  const maker_risk::Policy& policy = *lookup.policy;
  if (!policy.quote_profile) return true;
  return policy.quote_profile
      ->require_effective(policy, params.symbol,
                          maker_risk::quote_profile::Sheet{params.vol, params.edge})
      .has_value();
}

std::uint64_t tapered(std::uint64_t size, double taper) {
  const double product = std::floor(static_cast<double>(size) * taper);
  // Not-a-number compares false with everything, so it needs its own test. Both bounds come before
  // the cast because converting an out-of-range double to an integer is undefined. A size of 10
  // with taper 0.35 gives 3.5, hence 3.
  if (std::isnan(product) || product <= 0) return 0;
  // 2^64 as a double; anything at or above it saturates.
  if (product >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(product);
}

std::uint64_t size(const std::set<std::string>& paused, const maker_risk::monitor::View& view,
                   const std::string& asset, std::uint64_t size) {
  if (paused.contains(asset)) return 0;
  if (!view.enabled) return size;
  const auto entry = view.assets.find(asset);
  if (entry == view.assets.end()) return 0;
  // `size` itself is among the candidates so that a taper above 1, or rounding of a large size to
  // double, cannot raise it. Size 100, taper 0.5 and allowance 30 give 30.
  return std::min({tapered(size, entry->second.taper), size, entry->second.allowance});
}

}  // namespace exchange::risk
