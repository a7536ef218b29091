/*
 * Works out a new pause set and risk view from read-only input and returns them for the caller to
 * apply. The policy step fills the ledger and view and may pause every candidate, and a recheck
 * may then lift pauses. The per-asset pass comes after both and can pause an asset again, so its
 * verdict stands. Last, the result is compared with the pauses and fingerprint held at the start.
 * `hold_after_checkpoint` is for afterwards, when saving that result has failed.
 */
#include "exchange/risk/refresh.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>

#include "exchange/exchange_snapshot.hpp"
#include "maker_risk/monitor/evaluate.hpp"
#include "util/json/json.hpp"
#include "util/sha256.hpp"

namespace exchange::risk {

namespace {

using maker_risk::monitor::AssetView;
using maker_risk::monitor::View;

// Includes assets no longer wanted but still acknowledged or published, so that a pause also
// covers quotes that have yet to leave the exchange.
std::set<std::string> candidates(const RefreshInput& in) {
  std::set<std::string> out = in.ledger.monitored_assets;
  for (const auto& [symbol, params] : in.desired) out.insert(symbol);
  for (const auto& [symbol, params] : in.acknowledged) out.insert(symbol);
  for (const Sheet& row : in.snapshot.sheets) out.insert(row.symbol);
  return out;
}

View unavailable_view() {
  View view;
  // Enabled although unavailable, because `size` passes sizes through unchanged when a view is not
  // enabled.
  view.enabled = true;
  view.available = false;
  view.reason = std::string(kUnavailableReason);
  return view;
}

}  // namespace

std::optional<std::string> fingerprint(const maker_risk::Policy& policy) {
  try {
    return util::sha256::hex(util::json::to_text(policy));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Refresh refresh(const RefreshInput& in) {
  Refresh out;
  if (in.policy.kind == PolicyLookup::Kind::no_source) {
    out.quiet = true;
    return out;
  }
  const bool available = in.policy.kind == PolicyLookup::Kind::available;
  if (!in.recheck && available && !in.policy.policy->enabled) {
    const auto print = fingerprint(*in.policy.policy);
    if (!print) {
      out.error = std::string(kQuietFingerprintFailed);
      out.risk_generation = in.risk_generation;
      return out;
    }
    // With the policy off, nothing paused, the view already off and the same fingerprint, a full
    // run would have nothing to change.
    if (in.ledger.paused.empty() && !in.view.enabled && in.ledger.policy_hash == print) {
      out.quiet = true;
      out.risk_generation = in.risk_generation;
      return out;
    }
  }

  out.ledger = in.ledger;
  out.risk_generation = in.risk_generation;
  out.paused_before = in.ledger.paused;
  const std::optional<std::string> hash_before = in.ledger.policy_hash;
  const std::set<std::string> assets = candidates(in);
  // A reference into the outcome's ledger: every pause below lands there, while `paused_before`
  // keeps the old set for the comparison at the end.
  auto& paused = out.ledger.paused;
  const auto pause_all = [&] { paused.insert(assets.begin(), assets.end()); };

  if (!available) {
    pause_all();
    out.view = unavailable_view();
  } else {
    const maker_risk::Policy& policy = *in.policy.policy;
    const auto print = fingerprint(policy);
    if (!print) {
      out.error = std::string(kFingerprintFailed);
      return out;
    }
    // Taken before the hash is overwritten. A ledger without a hash counts as changed, so the
    // first run under an enabled policy pauses everything.
    const bool changed = out.ledger.policy_hash != print;
    out.ledger.policy_hash = print;
    const std::uint64_t generation = in.snapshot.catalog_generation;
    if (changed) {
      // Going from one disabled policy to another needs no pause. Any other change pauses all
      // candidates, switching the policy off included.
      if (!policy.enabled && !out.ledger.policy_enabled) {
        out.ledger.policy_enabled = false;
      } else {
        pause_all();
        out.ledger.policy_enabled = policy.enabled;
        if (policy.enabled) out.ledger.monitored_assets.insert(assets.begin(), assets.end());
      }
    } else if (!policy.enabled) {
      out.ledger.policy_enabled = false;
    } else {
      // Same policy but another catalog generation, or none evaluated yet: earlier pause decisions
      // do not carry over, so all candidates are paused.
      if (in.risk_generation != generation) pause_all();
      out.ledger.policy_enabled = true;
      out.ledger.monitored_assets.insert(assets.begin(), assets.end());
    }
    out.risk_generation = generation;
    out.view = maker_risk::monitor::evaluate_with_profile(policy, in.snapshot, in.ledger,
                                                          policy.quote_profile, in.now);
    if (in.recheck) {
      if (!policy.enabled) {
        paused.clear();
      } else if (!out.view.available) {
        out.error = std::string(kNeedFreshData);
        return out;
      } else {
        for (const auto& [symbol, entry] : out.view.assets) {
          const auto wanted = in.desired.find(symbol);
          // The wanted size must still be at least 1 after the taper: with taper 0.3, size 3 gives
          // 0.9 and stays paused, size 4 gives 1.2 and may be lifted. An asset that is not wanted
          // needs only an allowance.
          const bool sized =
              wanted == in.desired.end() ||
              std::floor(static_cast<double>(wanted->second.max_size) * entry.taper) >= 1.0;
          if (entry.allowance > 0 && sized) paused.erase(symbol);
        }
      }
    }
  }

  View& view = out.view;
  // Every candidate ends up with an entry, even one the monitor did not report, so that its pause
  // and reason can be shown.
  for (const std::string& symbol : assets) {
    auto found = view.assets.find(symbol);
    if (found == view.assets.end()) {
      AssetView fresh;
      if (view.reason) {
        fresh.reason = view.reason;
      } else if (view.enabled) {
        fresh.reason = std::string(kNoLimitsReason);
      }
      found = view.assets.emplace(symbol, std::move(fresh)).first;
    }
    AssetView& entry = found->second;
    const auto wanted = in.desired.find(symbol);
    const AssetParams* params = wanted == in.desired.end() ? nullptr : &wanted->second;
    entry.baseline_size = params ? std::optional(params->max_size) : std::nullopt;
    // Runs after the recheck, so a pause just lifted returns if the wanted parameters break the
    // constraints. This reason replaces the monitor's.
    if (view.available && params && !quote_ok(in.policy, *params)) {
      paused.insert(symbol);
      entry.reason = std::string(kQuoteReviewReason);
    }
    std::uint64_t effective = 0;
    if (view.enabled) {
      effective = entry.allowance;
      if (params) {
        effective = std::min(
            {tapered(params->max_size, entry.taper), params->max_size, entry.allowance});
      }
      // No allowance, or a wanted size that shrinks to 0, starts a pause. An asset that is not
      // wanted is judged by its allowance alone.
      if (entry.allowance == 0 || (params && effective == 0)) paused.insert(symbol);
    } else {
      effective = params ? params->max_size : 0;
    }
    entry.paused = paused.contains(symbol);
    // Any of the three can mean a quote on the exchange: an acknowledged row, a published row, or
    // a frame still unanswered. The withdrawal stays pending until none of them holds the asset.
    const bool quoted = in.acknowledged.contains(symbol) ||
                        std::any_of(in.snapshot.sheets.begin(), in.snapshot.sheets.end(),
                                    [&](const Sheet& row) { return row.symbol == symbol; }) ||
                        (in.in_flight != nullptr && in.in_flight->contains(symbol));
    entry.withdrawal_pending = entry.paused && quoted;
    entry.effective_size = entry.paused ? 0 : effective;
    // The general sentence only fills a gap; a more specific reason set earlier is kept.
    if (entry.paused && !entry.reason) entry.reason = std::string(kPausedReason);
  }

  // Keeps what is in exactly one of the sets: {A, B} before and {B, C} after give {A, C}. Both
  // inputs must be sorted, which `std::set` ensures.
  std::set_symmetric_difference(out.paused_before.begin(), out.paused_before.end(),
                                paused.begin(), paused.end(),
                                std::inserter(out.toggled, out.toggled.end()));
  // Compares end with start, so a pause lifted and set again within one run does not count as a
  // change.
  out.changed = paused != out.paused_before || out.ledger.policy_hash != hash_before;
  return out;
}

bool persist_due(const Refresh& refresh, bool checkpoint_failed, Instant now, Instant persist_at) {
  return refresh.changed || (checkpoint_failed && now >= persist_at);
}

void hold_after_checkpoint(Refresh& refresh, bool checkpoint_failed) {
  if (!checkpoint_failed || (refresh.paused_before.empty() && !refresh.view.enabled)) return;
  auto& paused = refresh.ledger.paused;
  // Brings back pauses a recheck has just lifted, since their lifting was not saved.
  paused.insert(refresh.paused_before.begin(), refresh.paused_before.end());
  for (auto& [symbol, entry] : refresh.view.assets) {
    paused.insert(symbol);
    entry.paused = true;
    entry.effective_size = 0;
  }
  refresh.view.available = false;
  refresh.view.reason = std::string(kCheckpointReason);
}

}  // namespace exchange::risk
