#pragma once

// The maker's realised P&L of settled standard contracts: one entry per cash settlement, its net
// filled in once the settled fill is known and agrees with it.
//
// The entry map is shared between copies of the ledger and never changed while another copy holds
// it: publishing a snapshot copies one pointer, and the owner's first change after that copies the
// map once (copy on write). Readers of a published copy therefore see it as of one moment.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "maker_terminal/pnl/cash_settlement.hpp"
#include "util/int128.hpp"
#include "util/json/fwd.hpp"

namespace maker_terminal {
struct Fill;
}  // namespace maker_terminal

namespace maker_terminal::pnl {

struct Entry {
  std::optional<util::Int128> net;  // micro-USD; none while unknown
  CashSettlement cash;

  bool operator==(const Entry&) const = default;
};

// One line of the view.
struct Settlement {
  std::string id;
  std::string asset;
  std::int64_t settled_at_ms = 0;
  std::optional<util::Int128> net_pnl_micros;  // written as decimal text, or null

  bool operator==(const Settlement&) const = default;
};

// The result of `maker_pnl_view`.
struct View {
  std::uint64_t revision = 0;
  std::uint64_t connection_generation = 0;
  bool history_complete = false;
  std::optional<std::int64_t> as_of_ms;
  std::optional<std::string> unavailable_reason;
  std::vector<Settlement> settlements;  // oldest first

  bool operator==(const View&) const = default;
};

// The settlement's net P&L against the fill it settles: payout plus fee refund minus the fill's
// fee-inclusive basis. Nothing unless the settlement belongs to the fill (id, asset, contract,
// role and quantity), its amounts are not negative, it is not earlier than the fill and the basis
// and the sum exist.
std::optional<util::Int128> net(const CashSettlement& cash, const Fill& fill);

class Ledger {
 public:
  static constexpr std::size_t kMaxEntries = 20'000;

  using Entries = std::map<std::string, Entry>;

  // Stamps set by the exchange protocol (which raises the revision when it sets one).
  std::optional<std::uint64_t> history_generation;
  std::optional<std::int64_t> history_as_of_ms;
  std::optional<std::uint64_t> account_generation;

  // Offers a fill to the settlement with its id. True when the ledger changed.
  bool fill(const Fill& fill);
  // Records a settlement, with the stored fill of the same id when there is one. True when the
  // ledger changed.
  bool record(CashSettlement cash, const Fill* fill);
  View view(std::uint64_t generation) const;

  // Forgets entries, stamps and flags, and raises the revision.
  void clear();
  // One more change (saturating).
  void raise_revision();

  const Entries& entries() const { return *entries_; }
  std::uint64_t revision() const { return revision_; }
  bool overflow() const { return overflow_; }
  bool conflict() const { return conflict_; }

  bool operator==(const Ledger& other) const;

 private:
  // The map, copied first when another ledger shares it.
  Entries& own_entries();
  bool set_conflict();

  std::shared_ptr<const Entries> entries_ = std::make_shared<const Entries>();
  std::uint64_t revision_ = 0;
  bool overflow_ = false;
  bool conflict_ = false;
};

const util::json::Record<Settlement>& json_record(util::json::Tag<Settlement>);
const util::json::Record<View>& json_record(util::json::Tag<View>);

}  // namespace maker_terminal::pnl
