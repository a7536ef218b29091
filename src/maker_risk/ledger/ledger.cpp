/*
 * Keeps recent fills, the day's settlements and the ids still open, and measures activity from
 * them. record and settle may arrive in either order for one fill; whichever comes second is
 * checked against the first. Contradictory, inadmissible or surplus input sets overflow, which
 * these methods never clear, and from then on counts and activity return nothing rather than a
 * figure that may be too low. fresh gives a new ledger that keeps the settings.
 */
#include "maker_risk/ledger/ledger.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include "maker_risk/activity/activity_limits.hpp"
#include "maker_risk/values.hpp"
#include "util/json/json.hpp"

namespace maker_risk::ledger {
namespace {

constexpr std::int64_t kHourMs = 3'600'000;

std::int64_t minus_saturating(std::int64_t now, std::int64_t span) {
  std::int64_t out = 0;
  // The spans passed in are positive, so overflow can only happen downwards.
  if (__builtin_sub_overflow(now, span, &out)) return std::numeric_limits<std::int64_t>::min();
  return out;
}

// Every field but the cash terms.
auto terms_of(const FillRecord& f) {
  // std::tie holds references, so the tuple may be used only while the fill exists.
  return std::tie(f.id, f.display_id, f.asset, f.source, f.above, f.strike, f.expiry_ms,
                  f.filled_at_ms, f.size, f.maker);
}

// Adds to a known amount; unknown once either side is unknown or the sum overflows.
void add_known(std::optional<util::Int128>& sum, const std::optional<util::Int128>& part) {
  if (!sum || !part) {
    sum.reset();
    return;
  }
  sum = util::checked_add(*sum, *part);
}

}  // namespace

// Checks against the stored copy come before pruning, which might remove that copy and hide a
// contradiction. Repeating an identical fill is harmless, and is_open set to false doesn't close
// an id that is already open; settle does that.
void Ledger::record(FillRecord fill, std::int64_t now, bool is_open) {
  if (!fill.admissible()) {
    overflow = true;
    return;
  }
  if (const auto stored = fills.find(fill.id); stored != fills.end()) {
    if (terms_of(stored->second) != terms_of(fill)) {
      overflow = true;
      return;
    }
    const auto& kept = stored->second.cash_terms;
    if (kept && fill.cash_terms && *kept != *fill.cash_terms) {
      overflow = true;
      return;
    }
    // A repeat without cash terms must not erase terms learned earlier.
    if (!fill.cash_terms) fill.cash_terms = kept;
  }
  prune(now);
  // Only a new id needs room; replacing a stored fill works even when the ledger is full.
  if (!fills.contains(fill.id) && fills.size() >= kMaxFills) {
    overflow = true;
    return;
  }
  // Comes after the last early return, since valid requires each open id to have a stored fill. A
  // fill whose settlement is already known isn't opened.
  if (is_open && !settlements.contains(fill.id)) open.insert(fill.id);
  // The id is copied first because the fill is moved away in the next statement and the id is
  // needed again after it.
  const std::string id = fill.id;
  fills.insert_or_assign(id, std::move(fill));
  if (const auto settled = settlements.find(id); settled != settlements.end()) {
    // The settlement came first and was stored without this fill, so it runs again to be compared
    // with the fill and to take over its basis. The cash is passed as a copy, which matters
    // because settle overwrites the stored entry.
    settle(settled->second.cash);
  }
}

// The id leaves open before any check, so even a settlement refused below ends the fill's open
// state; overflow then marks the figures as unusable. Settlements of other roles aren't stored,
// but one that names a known maker fill is a contradiction.
void Ledger::settle(maker_terminal::pnl::CashSettlement cash) {
  open.erase(cash.id);
  const auto fill = fills.find(cash.id);
  if (cash.role != "maker") {
    if (fill != fills.end() && fill->second.maker) overflow = true;
    return;
  }
  std::optional<CashTerms> basis;
  if (fill != fills.end()) {
    const FillRecord& f = fill->second;
    // Without cash terms the fill has no contract id to compare, so that check is skipped.
    const bool matches = f.maker && f.asset == cash.asset && f.size == cash.quantity &&
                         f.filled_at_ms <= cash.settled_at_ms &&
                         (!f.cash_terms || f.cash_terms->contract_id == cash.contract_id);
    if (!matches) {
      overflow = true;
      return;
    }
    basis = f.cash_terms;
  }
  BudgetSettlement entry{std::move(cash), std::move(basis)};
  if (!entry.valid()) {
    overflow = true;
    return;
  }
  if (const auto stored = settlements.find(entry.cash.id); stored != settlements.end()) {
    if (stored->second.cash != entry.cash) {
      overflow = true;
      return;
    }
    const auto& kept = stored->second.basis;
    if (kept && entry.basis && *kept != *entry.basis) {
      overflow = true;
      return;
    }
    // The fill may have been pruned since the first settlement, so a basis stored earlier is kept.
    if (!entry.basis) entry.basis = kept;
    stored->second = std::move(entry);
    return;
  }
  if (settlements.size() >= kMaxSettlements) {
    overflow = true;
    return;
  }
  // The id is copied out first, as the order in which the arguments of emplace are evaluated isn't
  // fixed and the entry is moved in the same call.
  std::string id = entry.cash.id;
  settlements.emplace(std::move(id), std::move(entry));
}

// Fills leave after a rolling day, settlements at UTC midnight, so a settlement can outlive its
// fill and carries its own basis for that reason. Open fills stay at any age because they still
// count towards the worst case. A fill exactly one day old goes, in line with the strict window
// test in activity.
void Ledger::prune(std::int64_t now) {
  const std::int64_t cutoff = minus_saturating(now, kDayMs);
  std::erase_if(fills, [&](const auto& entry) {
    return !open.contains(entry.first) && entry.second.filled_at_ms <= cutoff;
  });
  const util::Int128 start = day_start(now);
  std::erase_if(settlements,
                [&](const auto& entry) { return entry.second.cash.settled_at_ms < start; });
}

// Checks the whole ledger, including what record and settle uphold themselves, because a ledger
// read from JSON may hold keys that differ from the ids inside or open ids with no fill.
bool Ledger::valid() const {
  if (settlements.size() > kMaxSettlements) return false;
  for (const auto& [id, entry] : settlements) {
    if (id != entry.cash.id || !entry.valid()) return false;
  }
  if (monitored_assets.size() > kMaxAssets ||
      !std::all_of(monitored_assets.begin(), monitored_assets.end(), asset_symbol)) {
    return false;
  }
  if (fills.size() > kMaxFills || paused.size() > kMaxAssets) return false;
  if (!std::all_of(paused.begin(), paused.end(), asset_symbol)) return false;
  if (!std::all_of(open.begin(), open.end(), [&](const auto& id) { return fills.contains(id); })) {
    return false;
  }
  return std::all_of(fills.begin(), fills.end(), [](const auto& entry) {
    return entry.first == entry.second.id && entry.second.admissible();
  });
}

// Sums contract sizes, not numbers of fills, for one asset's maker fills of the last hour, grouped
// by time to expiry. A fill of size 20 made 300'000 ms before expiry adds 20 to bucket 1. One fill
// dated after now, of whatever asset, makes the result unknown.
std::optional<std::array<std::uint64_t, 6>> Ledger::counts(const std::string& asset,
                                                           std::int64_t now) const {
  if (overflow || !valid()) return std::nullopt;
  if (std::any_of(fills.begin(), fills.end(),
                  [&](const auto& entry) { return entry.second.filled_at_ms > now; })) {
    return std::nullopt;
  }
  const std::int64_t window_start = minus_saturating(now, kHourMs);
  std::array<std::uint64_t, 6> sums{};
  for (const auto& [id, fill] : fills) {
    if (!fill.maker || fill.asset != asset) continue;
    if (fill.filled_at_ms <= window_start || fill.filled_at_ms > now) continue;
    std::int64_t span = 0;
    if (__builtin_sub_overflow(fill.expiry_ms, fill.filled_at_ms, &span)) return std::nullopt;
    const auto bucket = horizon(span);
    if (!bucket) return std::nullopt;
    if (__builtin_add_overflow(sums[*bucket], fill.size, &sums[*bucket])) return std::nullopt;
  }
  return sums;
}

// Returns nothing when the ledger as a whole can't be relied on, but a missing basis only leaves
// the affected amounts empty, so fill counts stay usable. It doesn't prune, and therefore filters
// by time itself.
std::optional<Activity> Ledger::activity(std::int64_t now) const {
  if (overflow || checkpoint_failed || !valid()) return std::nullopt;
  const auto in_future = [&](std::int64_t at) { return at > now; };
  if (std::any_of(fills.begin(), fills.end(),
                  [&](const auto& e) { return in_future(e.second.filled_at_ms); }) ||
      std::any_of(settlements.begin(), settlements.end(),
                  [&](const auto& e) { return in_future(e.second.cash.settled_at_ms); })) {
    return std::nullopt;
  }
  std::array<std::int64_t, 4> window_ms{};
  std::array<std::int64_t, 4> window_start{};
  for (std::size_t w = 0; w < window_ms.size(); ++w) {
    window_ms[w] = activity::kWindowSeconds[w] * 1000;
    window_start[w] = minus_saturating(now, window_ms[w]);
  }

  std::map<std::string, ActivityUsage> assets;
  for (const auto& [id, fill] : fills) {
    if (!fill.maker) continue;
    ActivityUsage& usage = assets[fill.asset];
    if (open.contains(id)) {
      const auto basis = fill.cash_terms ? fill.cash_terms->basis() : std::nullopt;
      // An open fill without cash terms makes its asset's worst case unknown, and later the
      // total's.
      add_known(usage.open_worst_case, basis);
    }
    for (std::size_t w = 0; w < window_ms.size(); ++w) {
      if (!(window_start[w] < fill.filled_at_ms)) continue;
      if (__builtin_add_overflow(usage.window_counts[w], 1, &usage.window_counts[w])) {
        return std::nullopt;
      }
      std::int64_t resets = 0;
      if (__builtin_add_overflow(fill.filled_at_ms, window_ms[w], &resets)) return std::nullopt;
      // The reset is when the oldest counted fill drops out, not when the window empties. A fill
      // at 10'000 ms leaves the one-minute window at 70'000, where the window start equals its
      // time and the strict test excludes it.
      auto& earliest = usage.window_resets_at_ms[w];
      if (!earliest || resets < *earliest) earliest = resets;
    }
  }

  // The day's realised loss: settlements of one contract net against each other; a gain on one
  // contract never offsets a loss on another.
  const util::Int128 today = day_start(now);
  std::map<std::pair<std::string, std::string>, std::optional<util::Int128>> nets;
  for (const auto& [id, entry] : settlements) {
    const auto& cash = entry.cash;
    if (cash.settled_at_ms < today) continue;
    std::optional<util::Int128> net;
    // With no basis the net stays unknown, and add_known carries that to the whole contract.
    if (const auto basis = entry.basis ? entry.basis->basis() : std::nullopt) {
      const auto received = util::checked_add(cash.payout_micros, cash.fee_refund_micros);
      if (received) net = util::checked_sub(*received, *basis);
    }
    // Starts a contract at zero and leaves an existing sum alone.
    auto [slot, inserted] = nets.try_emplace({cash.asset, cash.contract_id}, util::Int128{0});
    add_known(slot->second, net);
  }
  for (const auto& [key, sum] : nets) {
    ActivityUsage& usage = assets[key.first];
    // The minimum 128-bit value has no positive counterpart, so it is treated as unknown instead
    // of being negated.
    if (usage.realised_loss && sum && *sum != util::kInt128Min) {
      // If one contract nets +5 and -8 it adds a loss of 3; another that nets +10 adds 0, so the
      // asset's loss is 3.
      add_known(usage.realised_loss, std::max<util::Int128>(0, -*sum));
    } else {
      usage.realised_loss.reset();
    }
  }

  ActivityUsage total;
  // One asset with an unknown amount makes that amount unknown in the total, while the other
  // assets keep theirs. Counts add up, and the total's reset is the earliest among the assets.
  for (const auto& [asset, usage] : assets) {
    add_known(total.realised_loss, usage.realised_loss);
    add_known(total.open_worst_case, usage.open_worst_case);
    for (std::size_t w = 0; w < total.window_counts.size(); ++w) {
      if (__builtin_add_overflow(total.window_counts[w], usage.window_counts[w],
                                 &total.window_counts[w])) {
        return std::nullopt;
      }
      const auto& resets = usage.window_resets_at_ms[w];
      auto& earliest = total.window_resets_at_ms[w];
      if (resets && (!earliest || *resets < *earliest)) earliest = resets;
    }
  }
  return Activity{std::move(total), std::move(assets)};
}

// Fills, settlements and open ids aren't copied, and neither are overflow, checkpoint_failed and
// day_history_generation, which go back to their defaults.
Ledger Ledger::fresh() const {
  Ledger out;
  out.paused = paused;
  out.policy_hash = policy_hash;
  out.policy_enabled = policy_enabled;
  out.monitored_assets = monitored_assets;
  out.replay_generation = replay_generation;
  return out;
}

const util::json::Record<Ledger>& json_record(util::json::Tag<Ledger>) {
  // overflow is written, so a contradiction survives a save and reload. day_history_generation,
  // replay_generation and checkpoint_failed have no key and don't.
  static const auto record = util::json::Record<Ledger>("Ledger")
                                 .required("fills", &Ledger::fills)
                                 .defaulted("settlements", &Ledger::settlements)
                                 .required("open", &Ledger::open)
                                 .required("paused", &Ledger::paused)
                                 .optional("policyHash", &Ledger::policy_hash)
                                 .defaulted("policyEnabled", &Ledger::policy_enabled)
                                 .defaulted("monitoredAssets", &Ledger::monitored_assets)
                                 .required("overflow", &Ledger::overflow);
  return record;
}

}  // namespace maker_risk::ledger
