#pragma once

// The fill ledger: the account's recent fills of standard digital contracts and the settlements of
// its maker fills, from which the risk model counts the last hour's maker fills per horizon and
// the day's loss and fill counts.
//
// It never reports an error. What it cannot record consistently (a malformed fill, a contradiction,
// a full table) sets the sticky `overflow`; from then on it answers no question until it is
// replaced by a fresh one. Being unable to count is a refusal, never zero usage.
//
// It has no lock: only the task that owns the exchange protocol state changes it, and everyone
// else reads a copy.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "maker_risk/ledger/budget_settlement.hpp"
#include "maker_risk/ledger/fill_record.hpp"
#include "maker_terminal/pnl/cash_settlement.hpp"
#include "util/int128.hpp"
#include "util/json/fwd.hpp"

namespace maker_risk::ledger {

// The usage of one activity scope (computed, never stored). Money in micro-USD; none = unknown.
struct ActivityUsage {
  std::optional<util::Int128> realised_loss = 0;
  std::optional<util::Int128> open_worst_case = 0;
  std::array<std::uint64_t, 4> window_counts{};
  std::array<std::optional<std::int64_t>, 4> window_resets_at_ms{};

  bool operator==(const ActivityUsage&) const = default;
};

// The total usage and each active asset's.
using Activity = std::pair<ActivityUsage, std::map<std::string, ActivityUsage>>;

struct Ledger {
  static constexpr std::size_t kMaxFills = 20'000;
  static constexpr std::size_t kMaxSettlements = 20'000;
  static constexpr std::size_t kMaxAssets = 128;

  // Written to the replay checkpoint, in this order.
  std::map<std::string, FillRecord> fills;                // by fill id
  std::map<std::string, BudgetSettlement> settlements;    // by fill id
  std::set<std::string> open;                             // fill ids possibly still open
  std::set<std::string> paused;                           // assets the supervision paused
  std::optional<std::string> policy_hash;                 // opaque to the ledger
  bool policy_enabled = false;
  std::set<std::string> monitored_assets;
  bool overflow = false;  // sticky

  // In memory only: the connection generations on which the exchange protocol confirmed its
  // reads, and the last checkpoint write's failure.
  std::optional<std::uint64_t> hour_history_generation;
  std::optional<std::uint64_t> day_history_generation;
  std::optional<std::uint64_t> replay_generation;
  std::optional<std::uint64_t> positions_generation;
  bool checkpoint_failed = false;

  // Records a fill at `now` (ms); `is_open` marks it possibly still open unless already settled.
  void record(FillRecord fill, std::int64_t now, bool is_open);
  // Records the settlement of a fill; only maker settlements are kept.
  void settle(maker_terminal::pnl::CashSettlement cash);
  // Drops fills older than a day (unless open) and settlements of earlier UTC days.
  void prune(std::int64_t now);
  bool valid() const;
  // Contracts filled as maker in the last hour before `now`, per horizon bucket, for one asset.
  std::optional<std::array<std::uint64_t, 6>> counts(const std::string& asset,
                                                     std::int64_t now) const;
  // The usage of the total scope and of each asset with activity at `now`.
  std::optional<Activity> activity(std::int64_t now) const;

  // The ledger that replaces an overflowed or invalid one: only the supervision's fields and the
  // replay marker carried over.
  Ledger fresh() const;

  bool operator==(const Ledger&) const = default;
};

const util::json::Record<Ledger>& json_record(util::json::Tag<Ledger>);

}  // namespace maker_risk::ledger
