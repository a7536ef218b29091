#pragma once

// The market a pricing run of one RFQ reads: on every read it checks again that the RFQ may still
// be priced under the run's scope (asset settings, closures, the gate's epoch, the signed-in
// account, the bound store and its item) and answers fresh facts from the core's account facts
// and the published exchange snapshot.
// It answers only pricing codes; the Make lane's own refusals are not passed on.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/rfq/orchestration/interfaces.hpp"
#include "asset_settings/saved.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/types/snapshot.hpp"
#include "util/async/clock.hpp"

namespace core {
struct LockedCore;
}
namespace exchange {
struct ExchangeSnapshot;
}

namespace lane_b::make::market {

// The snapshot's latest source prices (ascending symbols) that belong to a listed asset with the
// same source, to the current price generation and to no later time than `now`, each on the
// first such asset with a tick size. Its observation time is its own, or `now` less the time
// since the last price update at the monotonic instant `at` when the symbol's feed is live in
// this generation, `live` holds, the connection is healthy and that update is of this
// generation. A price is paused when any feed entry of its symbol is.
std::vector<agent::rfq::policy::evaluate::MarketPrice> fresh_prices(
    const exchange::ExchangeSnapshot& snapshot, const std::vector<types::MakeAsset>& assets,
    std::int64_t now, bool live, util::async::Clock::time_point at);

class NativeMarket final : public agent::rfq::orchestration::Market {
 public:
  // The account's asset settings and the gate's epoch are taken now; `instants` measures the
  // time since the last price update.
  NativeMarket(std::shared_ptr<core::LockedCore> core, Session session, std::string account_id,
               std::shared_ptr<controller::Controller> controller,
               const util::async::Clock& instants = util::async::Clock::steady());

  // The first failing check answers: cancelled for settings that cannot be reloaded, an RFQ
  // closed here or on the exchange, a moved gate epoch, a signed-out or other account or a
  // credential problem; invalid_scope for asset settings of another custom authority, a missing,
  // foreign or corrupt binding, another configuration revision, a missing item, another request
  // token or any other difference of the rebuilt scope; capability_denied when the settings taken
  // at creation no longer allow an offer asset at the offered size; unavailable without server
  // time.
  boost::asio::awaitable<std::expected<agent::rfq::orchestration::Frame,
                                       agent::rfq::orchestration::Error>>
  read(const agent::rfq::orchestration::Pricing& pricing) override;

  std::uint64_t epoch() const { return epoch_; }

 private:
  std::string account_id_;
  std::optional<asset_settings::Saved> settings_;
  std::shared_ptr<core::LockedCore> core_;
  Session session_;
  std::shared_ptr<controller::Controller> controller_;
  const util::async::Clock& instants_;
  std::uint64_t epoch_ = 0;
};

}  // namespace lane_b::make::market
