/*
 * Keeps the stored fills and the P&L ledger in step and counts their changes, so that a reader can
 * compare revisions instead of data. Fills and settlements go to the ledger, whose answer says
 * whether it changed. A second counter compares successive observations of the terminal data.
 */
#include "maker_terminal/metadata.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "util/json/json.hpp"

namespace maker_terminal {
namespace {

// Stops at the maximum, since wrapping to 0 would make the revision go backwards.
void raise(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

}  // namespace

void Metadata::raise_revision() { raise(revision_); }

void Metadata::record(Fill fill) {
  // The ledger sees the fill first, because the fill is moved into the map below. It is offered
  // even when an equal fill is already stored.
  const bool pnl_changed = pnl_.fill(fill);
  const auto stored = fills_->find(fill.display_id);
  if (stored != fills_->end() && stored->second == fill) {
    if (pnl_changed) raise_revision();
    return;
  }
  // Copied out before the move, so the key doesn't depend on the order in which arguments are
  // evaluated.
  const std::uint64_t display_id = fill.display_id;
  fills_.edit().insert_or_assign(display_id, std::move(fill));
  raise_revision();
}

void Metadata::pnl_settlement(pnl::CashSettlement cash) {
  const Fill* match = nullptr;
  // The map is keyed by display id while a settlement carries the text id, so this is a linear
  // search. Without a match the ledger gets a null pointer.
  for (const auto& [display_id, fill] : *fills_) {
    if (fill.id == cash.id) {
      match = &fill;
      break;
    }
  }
  if (pnl_.record(std::move(cash), match)) raise_revision();
}

void Metadata::clear() {
  pnl_.clear();
  fills_.set({});
  positions_pending_ = true;
  raise_revision();
}

void Metadata::retain(const std::set<std::uint64_t>& ids) {
  // Tested first so that edit, which gives write access to the shared map, is not called when
  // nothing would be dropped.
  if (std::all_of(fills_->begin(), fills_->end(),
                  [&](const auto& entry) { return ids.contains(entry.first); })) {
    return;
  }
  std::erase_if(fills_.edit(), [&](const auto& entry) { return !ids.contains(entry.first); });
}

void Metadata::positions_loaded() {
  // A repeated call changes nothing, so the revision rises once per transition.
  if (!positions_pending_) return;
  positions_pending_ = false;
  raise_revision();
}

void Metadata::positions_changed() {
  if (positions_pending_) return;
  positions_pending_ = true;
  raise_revision();
}

std::uint64_t Revision::observe_values(Observed observed) {
  // The first observation counts as a change even if all its values are defaults, so the counter
  // is at least 1 after any call.
  if (!last_ || *last_ != observed) {
    last_ = std::move(observed);
    raise(counter_);
  }
  return counter_;
}

const util::json::Record<Price>& json_record(util::json::Tag<Price>) {
  static const auto record = util::json::Record<Price>("Price")
                                 .required("asset", &Price::asset)
                                 .required("source", &Price::source)
                                 .required("observedAtMs", &Price::observed_at_ms)
                                 .required("price", &Price::price);
  return record;
}

const util::json::Record<Position>& json_record(util::json::Tag<Position>) {
  static const auto record = util::json::Record<Position>("Position")
                                 .required("displayId", &Position::display_id)
                                 .required("fillId", &Position::fill_id)
                                 .required("lockedUsd", &Position::locked_usd);
  return record;
}

const util::json::Record<View>& json_record(util::json::Tag<View>) {
  static const auto record = util::json::Record<View>("View")
                                 .required("serverTimeMs", &View::server_time_ms)
                                 .required("serverClockAgeMs", &View::server_clock_age_ms)
                                 .required("connectionGeneration", &View::connection_generation)
                                 .required("positionsComplete", &View::positions_complete)
                                 .required("pnlRevision", &View::pnl_revision)
                                 .required("prices", &View::prices)
                                 .required("fills", &View::fills)
                                 .required("positions", &View::positions);
  return record;
}

}  // namespace maker_terminal
