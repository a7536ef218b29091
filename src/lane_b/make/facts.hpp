#pragma once

// What the Make lane knows about the exchange at one moment, taken from the application snapshot:
// the custom market's capabilities, the routed offers, closures and quote outcomes, the listed
// assets and the exchange's server time. A plain value, copied freely.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "asset_settings/saved.hpp"
#include "exchange/custom/capabilities.hpp"
#include "exchange/custom/closed.hpp"
#include "exchange/custom/offer.hpp"
#include "exchange/custom/quote_outcome.hpp"
#include "exchange/server_clock.hpp"
#include "lane_b/make/types/snapshot.hpp"
#include "lane_b/take/take_asset.hpp"

namespace core {
struct AppSnapshot;
}

namespace lane_b::make {

struct Facts {
  std::optional<exchange::custom::Capabilities> capabilities;
  std::string account_id;
  std::vector<take::TakeAsset> take_assets;
  std::vector<exchange::custom::Offer> offers;  // in RFQ id order
  std::vector<exchange::custom::Closed> closed;
  std::vector<exchange::custom::QuoteOutcome> outcomes;
  // Never filled here: request handling adds the account's saved asset settings.
  std::optional<asset_settings::Saved> asset_settings;
  // The latest price of each asset symbol of the current connection (decimal text).
  std::map<std::string, std::string, std::less<>> prices;
  std::int64_t server_now = 0;  // Unix ms; 0 when unknown
  bool make_available = false;
  bool connected = false;
  bool stopped = false;
  types::Flavor flavor = types::Flavor::real;
};

}  // namespace lane_b::make

namespace lane_b::make::runtime {

// The facts of a signed-in snapshot with an account id, no credential error and no credential
// cleanup pending; none otherwise. The server time is the last reading plus the time since it was
// received, whatever its age, measured at the monotonic instant `now`.
std::optional<Facts> facts(const core::AppSnapshot& snapshot,
                           exchange::ServerClock::Instant now);
std::optional<Facts> facts(const core::AppSnapshot& snapshot);

// Facts that carry only an account and a flavour, for steps that need paths and keys: nothing
// known about the exchange, server time 0, not connected, stopped.
Facts empty_facts(std::string account_id, types::Flavor flavor);

}  // namespace lane_b::make::runtime
