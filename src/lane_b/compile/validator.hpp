#pragma once

// How a Take compile reaches current state: what the exchange looks like now, for the agent's
// catalog and market reads, and whether a staged draft is acceptable, answered with the validated
// candidate. Both operations first prove that the compile is still current.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "exchange/custom/intent.hpp"
#include "exchange/custom/side.hpp"
#include "exchange/custom/structure.hpp"
#include "exchange/exchange_snapshot.hpp"
#include "util/result.hpp"

namespace lane_b::compile {

class Validator {
 public:
  virtual ~Validator() = default;

  virtual boost::asio::awaitable<util::Result<exchange::ExchangeSnapshot>> snapshot() = 0;

  virtual boost::asio::awaitable<util::Result<exchange::custom::IntentCandidate>> validate(
      exchange::custom::Structure structure, exchange::custom::Side side, std::uint64_t quote_window_s,
      std::optional<std::string> limit_premium_usd) = 0;
};

}  // namespace lane_b::compile
