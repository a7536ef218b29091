/*
 * Builds the page's view from one exchange snapshot, joining its rows and open positions to the
 * fills stored in the terminal's metadata. Prices and completeness are judged against the
 * snapshot's catalog generation, so data from another connection is not passed off as current.
 * Revision::observe gathers the values whose change should make the page ask again.
 */
#include "maker_terminal/project.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "exchange/exchange_snapshot.hpp"

namespace maker_terminal {

View project(const exchange::ExchangeSnapshot& snapshot,
             std::chrono::steady_clock::time_point now) {
  const Metadata& metadata = snapshot.maker_terminal;
  View view;

  // A set, because a fill can be both a listed row and an open position and must appear once.
  std::set<std::uint64_t> shown;
  for (const exchange::Fill& row : *snapshot.fills) shown.insert(row.id);
  for (const exchange::OpenPosition& position : *snapshot.positions) shown.insert(position.fill.id);
  for (const std::uint64_t id : shown) {
    // An id without stored metadata is left out of the fills.
    if (const auto stored = metadata.fills().find(id); stored != metadata.fills().end()) {
      view.fills.push_back(stored->second);
    }
  }
  std::stable_sort(view.fills.begin(), view.fills.end(), [](const Fill& a, const Fill& b) {
    // Newest first; equal times fall back to ascending id, so the order is the same on each call.
    if (a.filled_at_ms != b.filled_at_ms) return a.filled_at_ms > b.filled_at_ms;
    return a.id < b.id;
  });

  if (snapshot.server_clock) {
    view.server_time_ms = snapshot.server_clock->now_at(now);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - snapshot.server_clock->taken_at)
            .count();
    // An instant before the clock reading counts as age 0; cast directly to unsigned, -1 would
    // become a huge age.
    view.server_clock_age_ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
  }

  const std::uint64_t generation = snapshot.catalog_generation;
  for (const auto& [asset, price] : snapshot.source_prices) {  // ascending symbols
    if (price.generation != generation) continue;
    view.prices.push_back(Price{asset, price.source, price.observed_at, price.price});
  }
  for (const exchange::OpenPosition& row : *snapshot.positions) {
    // Unlike the fills above, a position without a stored fill is still listed, with no fill id.
    std::optional<std::string> fill_id;
    if (const auto stored = metadata.fills().find(row.fill.id); stored != metadata.fills().end()) {
      fill_id = stored->second.id;
    }
    view.positions.push_back(Position{row.fill.id, std::move(fill_id), row.locked});
  }
  view.connection_generation = generation;
  view.pnl_revision = metadata.pnl().revision();
  // Both must hold: nothing pending in the metadata, and positions received on this very
  // connection.
  view.positions_complete =
      !metadata.positions_pending() && snapshot.positions_generation == generation;
  return view;
}

View project(const exchange::ExchangeSnapshot& snapshot) {
  return project(snapshot, std::chrono::steady_clock::now());
}

std::uint64_t Revision::observe(std::optional<std::string> account, bool ready,
                                const exchange::ExchangeSnapshot& snapshot) {
  return observe_values(Observed{std::move(account), ready, snapshot.maker_terminal.revision(),
                                 snapshot.catalog_generation, snapshot.positions_generation});
}

}  // namespace maker_terminal
