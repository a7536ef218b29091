#pragma once

// The maker terminal's data inside the exchange snapshot: the recorded fills with their terms and
// the P&L ledger, with the revision that tells the page to read again; and the records of the
// terminal view.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "maker_terminal/fill.hpp"
#include "maker_terminal/pnl/ledger.hpp"
#include "util/json/fwd.hpp"
#include "util/shared_value.hpp"

namespace exchange {
struct ExchangeSnapshot;
}  // namespace exchange

namespace maker_terminal {

struct Price {
  std::string asset;
  std::string source;
  std::int64_t observed_at_ms = 0;
  std::string price;  // decimal text

  bool operator==(const Price&) const = default;
};

struct Position {
  std::uint64_t display_id = 0;        // the numeric id of the position's fill
  std::optional<std::string> fill_id;  // the id of the stored fill with that display id
  std::string locked_usd;              // as the exchange sent it

  bool operator==(const Position&) const = default;
};

// The result of `maker_terminal_view`.
struct View {
  std::optional<std::int64_t> server_time_ms;
  std::optional<std::uint64_t> server_clock_age_ms;
  std::uint64_t connection_generation = 0;
  bool positions_complete = false;
  std::uint64_t pnl_revision = 0;
  std::vector<Price> prices;
  std::vector<Fill> fills;
  std::vector<Position> positions;

  bool operator==(const View&) const = default;
};

// Held in memory inside the exchange snapshot, changed only by the exchange protocol.
class Metadata {
 public:
  // Stores a decoded fill under its display id and offers it to the P&L ledger.
  void record(Fill fill);
  // Passes a cash settlement to the P&L ledger with the stored fill of the same id, if any.
  void pnl_settlement(pnl::CashSettlement cash);
  // Forgets everything (disconnect, another account): the positions are pending again.
  void clear();
  // Drops every stored fill whose display id is not in `ids`; revisions stay.
  void retain(const std::set<std::uint64_t>& ids);
  // The open positions were loaded: a pending flag is cleared and the revision raised.
  void positions_loaded();
  // The open positions changed and must be read again: pending, the revision raised once.
  void positions_changed();

  const pnl::Ledger& pnl() const { return pnl_; }
  // For the exchange protocol's stamps; raise the revisions when a stamp changes.
  pnl::Ledger& pnl() { return pnl_; }
  const std::map<std::uint64_t, Fill>& fills() const { return *fills_; }
  std::uint64_t revision() const { return revision_; }
  bool positions_pending() const { return positions_pending_; }
  // One more change of the terminal data (saturating).
  void raise_revision();

  bool operator==(const Metadata&) const = default;

 private:
  pnl::Ledger pnl_;
  std::uint64_t revision_ = 0;
  // By display id; shared between copies until one of them changes it (a published snapshot copies
  // the metadata on every message).
  util::SharedValue<std::map<std::uint64_t, Fill>> fills_;
  bool positions_pending_ = false;
};

// Turns changes of the terminal data into the application snapshot's `makerTerminalRevision`.
class Revision {
 public:
  // What one application snapshot showed of the terminal data.
  struct Observed {
    std::optional<std::string> account_id;
    bool ready = false;
    std::uint64_t terminal_revision = 0;
    std::uint64_t connection_generation = 0;
    std::optional<std::uint64_t> positions_stamp;

    bool operator==(const Observed&) const = default;
  };

  // The counter, raised by one (saturating) the first time and whenever the observed values
  // differ from the last ones.
  std::uint64_t observe_values(Observed observed);
  // The same over what an application snapshot shows: the signed-in account, whether the user is
  // ready (signed in, no credential cleanup pending) and the exchange snapshot's terminal
  // revision, connection generation and positions stamp (defined with `project`).
  std::uint64_t observe(std::optional<std::string> account, bool ready,
                        const exchange::ExchangeSnapshot& snapshot);

  std::uint64_t value() const { return counter_; }

 private:
  std::optional<Observed> last_;
  std::uint64_t counter_ = 0;
};

const util::json::Record<Price>& json_record(util::json::Tag<Price>);
const util::json::Record<Position>& json_record(util::json::Tag<Position>);
const util::json::Record<View>& json_record(util::json::Tag<View>);

}  // namespace maker_terminal
