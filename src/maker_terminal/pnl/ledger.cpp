/*
 * Keeps cash settlements by id and matches each with its fill to give a realised net. A settlement
 * and its fill may arrive in either order: record() nets at once when it is handed the fill,
 * otherwise a later fill() completes the entry. Changes to the map go through own_entries(), which
 * detaches it from shared copies, and each actual change raises the revision. The overflow and
 * conflict flags stay set until clear(), and view() reports them ahead of any other state.
 */
#include "maker_terminal/pnl/ledger.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <tuple>
#include <utility>

#include "maker_terminal/fill.hpp"
#include "util/json/json.hpp"

namespace maker_terminal::pnl {
namespace {

constexpr std::string_view kOverflowReason = "Settlement history exceeds the local display limit";
constexpr std::string_view kConflictReason = "Conflicting settlement details; history unavailable";
constexpr std::string_view kLoadingReason = "Authenticated settlement history is loading";

// A signed 128-bit amount as decimal text ("-6320000"); read back from the same form.
struct Int128Text {
  using value_type = util::Int128;
  static bool read(const nlohmann::json& in, util::Int128& out, util::json::ReadContext& cx) {
    if (!in.is_string()) return cx.invalid_type(in, "a decimal integer string");
    const auto& text = in.get_ref<const std::string&>();
    const bool negative = !text.empty() && text.front() == '-';
    // Just one leading minus is cut off here; parse_digits refuses a second sign, so "--5" is an
    // invalid value.
    const auto magnitude = util::parse_digits(std::string_view(text).substr(negative ? 1 : 0));
    if (!magnitude) return cx.invalid_value(in, "a decimal integer string");
    out = negative ? -*magnitude : *magnitude;
    return true;
  }
  static void write(util::Int128 value, util::json::Writer& w) {
    w.string(util::to_decimal(value));
  }
};

}  // namespace

// With a basis of 3820000, a payout of 10000000 and no refund nets 6180000, while a payout of zero
// nets -3820000.
std::optional<util::Int128> net(const CashSettlement& cash, const Fill& fill) {
  if (cash.id != fill.id || cash.asset != fill.leg.asset || cash.contract_id != fill.contract_id ||
      cash.role != fill.role || cash.quantity != fill.quantity) {
    return std::nullopt;
  }
  // A negative amount or a settlement dated before its fill gives no net at all, so bad data shows
  // as unknown and not as a loss. Equal times are accepted.
  if (cash.payout_micros < 0 || cash.fee_refund_micros < 0 ||
      cash.settled_at_ms < fill.filled_at_ms) {
    return std::nullopt;
  }
  const auto basis = inclusive_basis(fill);
  if (!basis) return std::nullopt;
  const auto received = util::checked_add(cash.payout_micros, cash.fee_refund_micros);
  if (!received) return std::nullopt;
  return util::checked_sub(*received, *basis);
}

Ledger::Entries& Ledger::own_entries() {
  if (entries_.use_count() == 1) {
    // Sole owner: every other copy has let go. The fence orders their last reads before our
    // writes (their release of the count is what we just read).
    std::atomic_thread_fence(std::memory_order_acquire);
  } else {
    // Another ledger still holds this map, so it is copied and only our pointer moves to the copy.
    // Iterators and references taken earlier still point into the old map.
    entries_ = std::make_shared<const Entries>(*entries_);
  }
  return const_cast<Entries&>(*entries_);
}

void Ledger::raise_revision() {
  // Stays at the maximum instead of wrapping to 0, which would look like an older revision.
  if (revision_ != std::numeric_limits<std::uint64_t>::max()) ++revision_;
}

bool Ledger::set_conflict() {
  // The flag is raised once; further conflicts report no change and leave the revision alone.
  if (conflict_) return false;
  conflict_ = true;
  raise_revision();
  return true;
}

// An id without a settlement is ignored here and not remembered, so record() must be given the
// fill when the settlement comes later.
bool Ledger::fill(const Fill& fill) {
  const auto found = entries_->find(fill.id);
  if (found == entries_->end()) return false;
  const auto n = net(found->second.cash, fill);
  // Once a net is known, the same result again is no change, but a different net, or none because
  // the fill no longer matches, is a conflict. The stored net is kept either way.
  if (found->second.net) {
    if (n && *n == *found->second.net) return false;
    return set_conflict();
  }
  // With no net stored yet, a fill that does not match leaves the entry unknown and raises no
  // conflict.
  if (!n) return false;
  // Looks the id up again because own_entries() may have replaced the map that found points into.
  own_entries().at(fill.id).net = n;
  raise_revision();
  return true;
}

bool Ledger::record(CashSettlement cash, const Fill* fill) {
  const auto found = entries_->find(cash.id);
  if (found != entries_->end()) {
    const CashSettlement& stored = found->second.cash;
    const bool same = std::tie(stored.quantity, stored.settled_at_ms, stored.payout_micros,
                               stored.fee_refund_micros, stored.id, stored.asset,
                               stored.contract_id, stored.role) ==
                      std::tie(cash.quantity, cash.settled_at_ms, cash.payout_micros,
                               cash.fee_refund_micros, cash.id, cash.asset, cash.contract_id,
                               cash.role);
    // An exact repeat is harmless and can still supply a net that was unknown, through fill(). A
    // repeat that differs in any field is a conflict, and the first version stays stored.
    if (same) return fill != nullptr && this->fill(*fill);
    return set_conflict();
  }
  // Checked after the lookup, so at the limit known ids still take repeats and fills. A new id is
  // dropped, and only the first drop counts as a change.
  if (entries_->size() >= kMaxEntries) {
    if (overflow_) return false;
    overflow_ = true;
    raise_revision();
    return true;
  }
  Entry entry;
  // Must come before the move below, which empties cash.
  if (fill != nullptr) entry.net = net(cash, *fill);
  entry.cash = std::move(cash);
  // The key is its own copy, since entry is moved in the same call that inserts it.
  std::string key = entry.cash.id;
  own_entries().emplace(std::move(key), std::move(entry));
  raise_revision();
  return true;
}

View Ledger::view(std::uint64_t generation) const {
  View view;
  view.revision = revision_;
  view.connection_generation = generation;
  // Overflow outranks conflict, and both outrank the stamps, so a damaged history is not shown as
  // complete even when both stamps match.
  if (overflow_) {
    view.unavailable_reason = std::string(kOverflowReason);
  } else if (conflict_) {
    view.unavailable_reason = std::string(kConflictReason);
  } else if (history_generation == generation && account_generation == generation) {
    // Both stamps must belong to the connection asked about; one left from an earlier generation
    // reads as still loading. The settlements are listed below in every case.
    view.history_complete = true;
  } else {
    view.unavailable_reason = std::string(kLoadingReason);
  }
  view.settlements.reserve(entries_->size());
  for (const auto& [id, entry] : *entries_) {
    view.settlements.push_back(
        Settlement{entry.cash.id, entry.cash.asset, entry.cash.settled_at_ms, entry.net});
  }
  // The map is ordered by id, so the time order is made here. The last element is then the latest
  // settlement, which the time stamp below relies on.
  std::stable_sort(view.settlements.begin(), view.settlements.end(),
                   [](const Settlement& a, const Settlement& b) {
                     if (a.settled_at_ms != b.settled_at_ms) {
                       return a.settled_at_ms < b.settled_at_ms;
                     }
                     return a.id < b.id;
                   });
  if (history_generation) {
    // The stamp's time, or the latest settlement when that is later. A stamp set without its
    // time counts from the latest settlement alone.
    std::optional<std::int64_t> as_of = history_as_of_ms;
    if (!view.settlements.empty()) {
      const std::int64_t latest = view.settlements.back().settled_at_ms;
      // A stamp of 1000 with a latest settlement at 1500 gives 1500, so the view is not dated
      // before a line it contains.
      as_of = as_of ? std::max(*as_of, latest) : latest;
    }
    view.as_of_ms = as_of;
  }
  return view;
}

void Ledger::clear() {
  entries_ = std::make_shared<const Entries>();
  history_generation.reset();
  history_as_of_ms.reset();
  account_generation.reset();
  overflow_ = false;
  conflict_ = false;
  // The revision goes on counting and is not reset, so a holder of the old number sees that
  // something changed.
  raise_revision();
}

bool Ledger::operator==(const Ledger& other) const {
  // Compares the contents of the maps, not the pointers, so a detached copy still equals its
  // source. The revision counts too: equal entries reached through a different number of changes
  // compare unequal.
  return history_generation == other.history_generation &&
         history_as_of_ms == other.history_as_of_ms &&
         account_generation == other.account_generation && *entries_ == *other.entries_ &&
         revision_ == other.revision_ && overflow_ == other.overflow_ &&
         conflict_ == other.conflict_;
}

const util::json::Record<Settlement>& json_record(util::json::Tag<Settlement>) {
  static const auto record =
      util::json::Record<Settlement>("Settlement")
          .required("id", &Settlement::id)
          .required("asset", &Settlement::asset)
          .required("settledAtMs", &Settlement::settled_at_ms)
          .required<util::json::OptionalCodec<Int128Text>>("netPnlMicros",
                                                           &Settlement::net_pnl_micros);
  return record;
}

const util::json::Record<View>& json_record(util::json::Tag<View>) {
  static const auto record = util::json::Record<View>("View")
                                 .required("revision", &View::revision)
                                 .required("connectionGeneration", &View::connection_generation)
                                 .required("historyComplete", &View::history_complete)
                                 .required("asOfMs", &View::as_of_ms)
                                 .required("unavailableReason", &View::unavailable_reason)
                                 .required("settlements", &View::settlements);
  return record;
}

}  // namespace maker_terminal::pnl
