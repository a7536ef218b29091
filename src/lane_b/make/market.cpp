/*
 * Turns shared exchange, core and store state into one pricing frame, or into the code of the
 * first check that fails. The constructor fixes the account's settings and the gate's epoch, and
 * each read compares the current state with them, so a run that began under older conditions is
 * refused. A read goes from settings, local closures and the gate to the core's facts, then to the
 * bound store, and builds prices last. Each lock is taken in its own step, and the core's is
 * released before the store's is awaited.
 */
#include "lane_b/make/market.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "agent/rfq/orchestration/pricing.hpp"
#include "asset_settings/registry.hpp"
#include "core/core.hpp"
#include "core/locked_core.hpp"
#include "exchange/exchange_snapshot.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/session_shared.hpp"

namespace lane_b::make::market {

namespace orchestration = agent::rfq::orchestration;
using orchestration::Code;
using orchestration::Error;
using orchestration::Frame;

namespace market_detail {

// An accepted RFQ still counts as priceable; any other status except open rules it out.
bool open_or_accepted(exchange::custom::RequestStatus status) {
  return status == exchange::custom::RequestStatus::open ||
         status == exchange::custom::RequestStatus::accepted;
}

// Whether the core's facts let this account price the RFQ at all.
bool signed_in_and_open(const core::MarketFacts& facts, const std::string& account_id,
                        const std::string& rfq_id) {
  // Readiness is tested first, so the market facts are not looked into before the core reports
  // them ready.
  if (!facts.ready || facts.market->credential_error) return false;
  if (!facts.account_id || *facts.account_id != account_id) return false;
  const exchange::custom::State& custom = *facts.market->custom;
  // The closed and the current requests are both consulted, and either can refuse. An RFQ found in
  // neither passes here; the inbox lookup in read is what demands that it is known.
  if (const auto closed = custom.closed.find(rfq_id);
      closed != custom.closed.end() && !open_or_accepted(closed->second.status)) {
    return false;
  }
  if (const auto request = custom.requests.find(rfq_id);
      request != custom.requests.end() && !open_or_accepted(request->second.status)) {
    return false;
  }
  return true;
}

}  // namespace market_detail

std::vector<agent::rfq::policy::evaluate::MarketPrice> fresh_prices(
    const exchange::ExchangeSnapshot& snapshot, const std::vector<types::MakeAsset>& assets,
    std::int64_t now, bool live, util::async::Clock::time_point at) {
  const std::uint64_t generation = snapshot.catalog_generation;
  std::vector<agent::rfq::policy::evaluate::MarketPrice> out;
  for (const auto& [symbol, source] : snapshot.source_prices) {
    // The symbol alone is not enough: a price from another source than the listed asset's is
    // dropped rather than applied to it.
    const auto asset = std::ranges::find_if(assets, [&](const types::MakeAsset& a) {
      return a.context.asset == symbol && a.context.source == source.source;
    });
    if (asset == assets.end()) continue;
    // A price of an earlier catalog generation, or one observed after now, is left out entirely
    // instead of being marked stale.
    if (source.generation != generation || source.observed_at > now) continue;
    if (!asset->tick_size) continue;

    std::int64_t observed = source.observed_at;
    // Liveness must belong to the current generation, while the paused test below accepts a feed
    // entry of any generation. A leftover pause therefore still marks the price, but a leftover
    // live entry cannot make it look fresh.
    const bool feed_live = std::ranges::any_of(snapshot.feed_status, [&](const exchange::FeedState& f) {
      return f.symbol == symbol && f.generation == generation && f.status == exchange::FeedLiveness::live;
    });
    const auto& last = snapshot.last_live_message;
    if (feed_live && live && snapshot.connection_healthy == true && last && last->generation == generation) {
      // A quiet but live feed keeps its price fresh: with now at 10000 and the last message 250 ms
      // ago, the observation time becomes 9750, however old the price's own time is. A negative
      // gap counts as zero, so the result never lies after now, and on overflow the price's own
      // time stays.
      const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(at - last->at).count();
      std::int64_t estimate = 0;
      if (!__builtin_sub_overflow(now, std::max<std::int64_t>(since, 0), &estimate)) observed = estimate;
    }
    const bool paused = std::ranges::any_of(snapshot.feed_status, [&](const exchange::FeedState& f) {
      return f.symbol == symbol && f.status == exchange::FeedLiveness::paused;
    });
    out.push_back({asset->context, *asset->tick_size, source.price, observed, paused});
  }
  return out;
}

// The epoch is read through the member, because the parameter has already been moved from;
// controller_ must therefore stay declared before epoch_, and the controller must not be null.
NativeMarket::NativeMarket(std::shared_ptr<core::LockedCore> core, Session session, std::string account_id,
                           std::shared_ptr<controller::Controller> controller,
                           const util::async::Clock& instants)
    : account_id_(std::move(account_id)),
      core_(std::move(core)),
      session_(std::move(session)),
      controller_(std::move(controller)),
      instants_(instants),
      epoch_(controller_->gate().epoch()) {
  if (const auto& registry = session_.shared().asset_settings) {
    // A failed load leaves settings_ empty. With a registry present, each later read that reloads
    // successfully then answers invalid_scope, so the failure does not lift the restrictions.
    if (auto loaded = registry->load(account_id_)) settings_ = std::move(*loaded);
  }
}

boost::asio::awaitable<std::expected<Frame, Error>> NativeMarket::read(const orchestration::Pricing& pricing) {
  SessionShared& shared = session_.shared();
  const orchestration::Scope& scope = pricing.scope;

  if (const auto& registry = shared.asset_settings) {
    // The reloaded settings serve only to detect a change of custom authority; the size check
    // further down still uses the ones taken at construction.
    auto reloaded = registry->load(account_id_);
    if (!reloaded) co_return std::unexpected(Error(Code::cancelled));
    if (!settings_ || !settings_->same_custom_authority(*reloaded)) {
      co_return std::unexpected(Error(Code::invalid_scope));
    }
  }
  {
    // The block ends the std::mutex lock before the next co_await, since a coroutine may resume on
    // another thread and must not carry the lock across.
    const std::lock_guard lock(shared.runtime_mutex);
    if (shared.runtime.closed_rfq_ids.contains(scope.rfq_id())) co_return std::unexpected(Error(Code::cancelled));
  }
  if (controller_->gate().epoch() != epoch_) co_return std::unexpected(Error(Code::cancelled));

  // The core's facts only: the exchange snapshot is shared, not copied, and no application
  // snapshot is built.
  core::MarketFacts facts;
  {
    auto guard = co_await core_->mutex.lock();
    facts = core_->core->market_facts();
  }
  const exchange::ExchangeSnapshot& market = *facts.market;
  if (!market_detail::signed_in_and_open(facts, account_id_, scope.rfq_id())) {
    co_return std::unexpected(Error(Code::cancelled));
  }

  // Held until the frame is returned, so the references into the saved store below stay valid and
  // the revision, item and offer all come from one state.
  auto guard = co_await shared.bound_lock.lock();
  if (!shared.bound || shared.bound->account_id != account_id_ || shared.bound->corrupt) {
    co_return std::unexpected(Error(Code::invalid_scope));
  }
  const store::Saved& saved = shared.bound->saved;
  if (saved.configuration_revision != scope.configuration_revision()) {
    co_return std::unexpected(Error(Code::invalid_scope));
  }
  const auto item = saved.inbox.find(scope.rfq_id());
  if (item == saved.inbox.end() || item->second.request_token != scope.request_token()) {
    co_return std::unexpected(Error(Code::invalid_scope));
  }
  const auto& structure = item->second.offer.contract.structure;
  // Each asset of the offer is checked against the offer's whole size. Without a registry
  // settings_ is empty and this check does not apply.
  if (settings_) {
    for (const auto& asset : structure.assets) {
      if (!settings_->allows_custom(asset.asset, structure.size)) {
        co_return std::unexpected(Error(Code::capability_denied));
      }
    }
  }
  // The scope is built again from the stored offer and compared as a whole, which catches an offer
  // that changed under the same token. The revision is taken from the scope itself, so it cannot
  // cause a difference by its own value.
  const auto rebuilt = orchestration::Scope::create(item->second.offer, scope.revision(),
                                                    saved.configuration_revision, item->second.request_token);
  if (!rebuilt || *rebuilt != scope) co_return std::unexpected(Error(Code::invalid_scope));

  const auto now = shared.clock->now(market);
  if (!now) co_return std::unexpected(Error(Code::unavailable));

  Frame frame;
  // The assets must be filled in before the prices, which are matched against this list.
  for (const auto& listed : *market.take_assets) frame.assets.push_back({listed.context, listed.tick_size});
  const auto connection = market.connection;
  // Unknown health still counts as live here, whereas fresh_prices wants health confirmed as true
  // before it moves an observation time forward.
  const bool live = (connection == exchange::ConnectionState::connected ||
                     connection == exchange::ConnectionState::stopped) &&
                    market.connection_healthy != false;
  frame.prices = fresh_prices(market, frame.assets, *now, live, instants_.now());
  const auto& capability = market.custom->capability;
  frame.capable = capability && capability->available && capability->make_allowed && live;
  frame.now = *now;
  frame.configuration_revision = saved.configuration_revision;
  // A stop or a paused gate is reported in the frame and not refused here; the caller decides, as
  // the policy update does by cancelling.
  frame.stopped = facts.stopped;
  frame.publishing = controller_->gate().enabled();
  co_return frame;
}

}  // namespace lane_b::make::market
