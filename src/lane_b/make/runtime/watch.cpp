// The closure watcher: one task per bound credential that closes the local inbox items of the RFQs
// the exchange reports ended.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <random>
#include <variant>

#include "exchange/custom/rfq_status.hpp"
#include "exchange/custom/status.hpp"
#include "exchange/exchange_snapshot.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "lane_b/make/transport/bearer.hpp"
#include "util/async/runtime.hpp"
#include "util/json/json.hpp"

namespace lane_b::make {

namespace watch_detail {

namespace asio = boost::asio;
using exchange::custom::RequestStatus;

// The reason an ending status closes its request with; none for a request still running.
std::optional<std::string> ending(RequestStatus status) {
  if (!exchange::custom::is_terminal(status)) return std::nullopt;
  return std::string(exchange::custom::json_enum(util::json::Tag<RequestStatus>{}).text(status));
}

bool still_bound(SessionShared& shared, const transport::Bearer* bearer) {
  const std::lock_guard lock(shared.wire_mutex);
  return shared.wire && shared.wire->bearer.get() == bearer;
}

// A closed-RFQ notice, or a change of the exchange snapshot (true), or the end of either source.
using Wake = std::variant<std::optional<exchange::custom::Closed>, bool>;

// Waits for the first of the two sources, looking at the notices first when `notices_first`.
asio::awaitable<Wake> first_wake(bool notices_first, transport::ClosureReceiver* closures,
                                 util::async::WatchReceiver<exchange::ExchangeSnapshot>* snapshots) {
  using namespace asio::experimental::awaitable_operators;
  if (notices_first) {
    auto raced = co_await (closures->receive() || snapshots->changed());
    if (raced.index() == 0) co_return Wake(std::in_place_index<0>, std::move(std::get<0>(raced)));
    co_return Wake(std::in_place_index<1>, std::get<1>(raced));
  }
  auto raced = co_await (snapshots->changed() || closures->receive());
  if (raced.index() == 0) co_return Wake(std::in_place_index<1>, std::get<0>(raced));
  co_return Wake(std::in_place_index<0>, std::move(std::get<1>(raced)));
}

}  // namespace watch_detail

boost::asio::awaitable<void> Session::watch_closures(
    Session session, util::async::Runtime& runtime, std::shared_ptr<transport::Bearer> bearer,
    util::async::WatchReceiver<exchange::ExchangeSnapshot> snapshots,
    transport::ClosureReceiver closures, types::Flavor flavor) {
  using namespace watch_detail;
  SessionShared& shared = *session.shared_;
  std::minstd_rand coin(std::random_device{}());
  const std::string account = bearer->account();
  const std::string key_id = bearer->key_id();

  while (true) {
    if (!still_bound(shared, bearer.get())) co_return;
    const auto snapshot = snapshots.borrow_and_update();
    if (snapshot->device_key_id == key_id) {
      const exchange::custom::State& custom = *snapshot->custom;
      for (const auto& [id, closure] : custom.closed) {
        if (const auto reason = ending(closure.status)) {
          (void)co_await session.close_rfq(runtime, account, flavor, closure.rfq_id, *reason);
        }
      }
      for (const auto& [id, request] : custom.requests) {
        if (const auto reason = ending(request.status)) {
          (void)co_await session.close_rfq(runtime, account, flavor, request.rfq_id, *reason);
        }
      }
    }

    // Neither source may starve the other: which one is looked at first is drawn each time.
    const bool notices_first = (coin() & 1) != 0;
    Wake wake = co_await first_wake(notices_first, &closures, &snapshots);
    if (wake.index() == 1) {
      if (!std::get<1>(wake)) co_return;  // the exchange client dropped its channel
      continue;
    }
    auto& notice = std::get<0>(wake);
    if (!notice) co_return;  // every sender is gone
    if (!still_bound(shared, bearer.get())) co_return;
    if (const auto reason = ending(notice->status)) {
      (void)co_await session.close_rfq(runtime, account, flavor, notice->rfq_id, *reason);
    }
  }
}

}  // namespace lane_b::make
