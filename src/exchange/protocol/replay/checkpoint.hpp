#pragma once

// What the protocol state keeps across restarts of one exchange account: the event cursors it has
// applied, the display ids it gave the account's fills, and copies of the snapshot's fill,
// position, sheet-history, custom post-trade and fill-ledger state.
//
// File form: one compact JSON object with the thirteen keys in declaration order. Read back: keys
// it does not name are skipped; a key given twice at the top level (or in a record) fails the
// read, while inside a map the last value wins and inside a set a repeat counts once;
// `seen_cursors` and `fill_ids` are required, every other key defaults to empty.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/custom/records.hpp"
#include "exchange/fill.hpp"
#include "exchange/history.hpp"
#include "maker_risk/ledger/ledger.hpp"
#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace exchange::protocol::replay {

struct Checkpoint {
  maker_risk::ledger::Ledger maker_risk;
  custom::Records custom;
  std::map<std::string, std::string> price_ticks;  // asset symbol to tick size
  std::optional<std::string> cursor;               // of the last applied private event
  std::set<std::string> seen_cursors;              // every private-event cursor applied
  std::map<std::string, std::uint64_t> fill_ids;   // exchange fill id to display id
  std::vector<Fill> fills;
  std::map<std::uint64_t, std::string> fill_outcomes;  // display id to outcome text
  std::map<std::uint64_t, std::int64_t> fill_times;    // display id to filled_at (Unix ms)
  std::set<std::string> history_cursors;               // account-history events applied
  std::set<std::string> settled_fill_ids;
  std::vector<OpenPosition> positions;
  std::vector<History> sheet_history;

  // The display id of a fill id seen before, else one more than the largest given (1 at first).
  std::uint64_t display_id(const std::string& fill_id) const;

  bool operator==(const Checkpoint&) const = default;
};

// The file form, and its reader ("Saved event checkpoint is invalid" for anything it refuses).
std::string encode(const Checkpoint& checkpoint);
util::Result<Checkpoint> decode(std::string_view text);

const util::json::Record<Checkpoint>& json_record(util::json::Tag<Checkpoint>);

}  // namespace exchange::protocol::replay
