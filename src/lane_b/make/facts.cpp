/*
 * Copies one application snapshot into the plain Facts value that the lane's later steps work
 * from. The snapshot must first pass the sign-in and credential checks and carry an account id;
 * the overload without an instant reads the steady clock itself.
 */
#include "lane_b/make/facts.hpp"

#include <chrono>

#include "core/app_snapshot.hpp"
#include "exchange/exchange_snapshot.hpp"

namespace lane_b::make::runtime {

std::optional<Facts> facts(const core::AppSnapshot& snapshot,
                           exchange::ServerClock::Instant now) {
  const exchange::ExchangeSnapshot& market = snapshot.market;
  if (!snapshot.signed_in || snapshot.credential_cleanup_pending || market.credential_error) {
    return std::nullopt;
  }
  if (!snapshot.account_id) return std::nullopt;

  Facts out;
  out.account_id = *snapshot.account_id;
  out.flavor = snapshot.dev_fake_exchange ? types::Flavor::devFake
               : snapshot.mock            ? types::Flavor::mock
                                          : types::Flavor::real;
  // Dereferenced without a check, as is take_assets below, so both must be set in a snapshot that
  // gets this far.
  const exchange::custom::State& custom = *market.custom;
  out.capabilities = custom.capability;
  out.make_available = custom.capability && custom.capability->available &&
                       custom.capability->make_allowed;
  out.take_assets = *market.take_assets;
  out.offers.reserve(custom.offers.size());
  for (const auto& [rfq_id, offer] : custom.offers) out.offers.push_back(offer);
  for (const auto& [rfq_id, closure] : custom.closed) out.closed.push_back(closure);
  for (const auto& [quote_id, outcome] : custom.outcomes) out.outcomes.push_back(outcome);
  for (const auto& [symbol, source] : market.source_prices) {
    // Prices carry the catalog generation they were read under: one stamped 4 is left out once the
    // catalog is at 5.
    if (source.generation == market.catalog_generation) out.prices.emplace(symbol, source.price);
  }
  if (market.server_clock) out.server_now = market.server_clock->now_at(now).value_or(0);
  // A stopped connection counts as connected here; out.stopped comes from the snapshot's own flag,
  // so both can be true.
  out.connected = market.connection == exchange::ConnectionState::connected ||
                  market.connection == exchange::ConnectionState::stopped;
  out.stopped = snapshot.stopped;
  return out;
}

std::optional<Facts> facts(const core::AppSnapshot& snapshot) {
  return facts(snapshot, std::chrono::steady_clock::now());
}

Facts empty_facts(std::string account_id, types::Flavor flavor) {
  Facts out;
  out.account_id = std::move(account_id);
  out.flavor = flavor;
  out.stopped = true;
  return out;
}

}  // namespace lane_b::make::runtime
