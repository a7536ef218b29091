/*
 * Sends one device credential's maker requests through the shared gateway, each only after
 * `current()` has accepted the binding. `create` makes the first transport; `recovery` derives
 * others that share its active flag and client slot but take the newest generation. Most
 * operations only forward, but `rfq` also reports a finished RFQ to the closure channel, and
 * `withdraw_all` tries the client's socket before HTTP. The operations are coroutines that start
 * when awaited, so the binding is checked then, not at the call, and the transport must outlive
 * them.
 */
#include "lane_b/make/transport/bearer.hpp"

#include "exchange/custom/gateway/gateway.hpp"
#include "exchange/custom/rfq_status.hpp"
#include "exchange/exchange_client.hpp"


namespace lane_b::make::transport {

namespace asio = boost::asio;
namespace custom = exchange::custom;
using custom::gateway::Credential;
using MakerKind = MakerError::Kind;

namespace {

template <typename T>
Result<T> not_current() {
  return std::unexpected(MakerError::of(MakerKind::unavailable));
}

}  // namespace

// The ids are read from `key_` because the parameter has been moved from by then; this relies on
// `key_` being declared before `account_` and `key_id_`. Both are dereferenced unchecked, so a
// caller must pass a bound key.
Bearer::Bearer(std::shared_ptr<custom::gateway::Gateway> gateway, keychain::DeviceKey key,
               util::async::WatchReceiver<std::uint64_t> receiver, std::uint64_t generation,
               std::shared_ptr<Shared> shared, std::optional<ClosureSender> closures)
    : key_(std::move(key)),
      account_(*key_.account_id),
      key_id_(*key_.key_id),
      gateway_(std::move(gateway)),
      receiver_(std::move(receiver)),
      shared_(std::move(shared)),
      generation_(generation),
      closures_(std::move(closures)) {}

std::expected<Bearer, MakerError> Bearer::create(std::shared_ptr<custom::gateway::Gateway> gateway,
                                                 keychain::DeviceKey key,
                                                 util::async::WatchReceiver<std::uint64_t> generation) {
  if (!gateway) return std::unexpected(MakerError::of(MakerKind::unavailable));
  const bool bound = key.key_id && !key.key_id->empty() && key.account_id && !key.account_id->empty();
  if (!bound) return std::unexpected(MakerError::of(MakerKind::invalidRequest));
  // Read before `generation` is moved below. It also marks the value as seen, so that
  // `has_changed` in `current()` reports only later sends.
  const std::uint64_t seen = *generation.borrow_and_update();
  return Bearer(std::move(gateway), std::move(key), std::move(generation), seen,
                std::make_shared<Shared>(), std::nullopt);
}

Bearer Bearer::recovery(const Bearer& from) {
  // The mark is moved on a copy of the receiver, so `from` itself stays stale after a generation
  // change.
  auto receiver = from.receiver_;
  const std::uint64_t seen = *receiver.borrow_and_update();
  return Bearer(from.gateway_, from.key_.duplicate(), std::move(receiver), seen, from.shared_,
                from.closures_);
}

Bearer Bearer::with_closures(Bearer transport, ClosureSender sender) {
  // Unlike the flag and the client, the sender belongs to this copy alone: earlier copies do not
  // gain it, later ones made by `recovery` do.
  transport.closures_.emplace(std::move(sender));
  return transport;
}

void Bearer::set_exchange_client(std::shared_ptr<exchange::ExchangeClient> client) const {
  std::shared_ptr<exchange::ExchangeClient> previous;  // released outside the lock
  std::lock_guard lock(shared_->mutex);
  previous = std::exchange(shared_->client, std::move(client));
}

std::shared_ptr<exchange::ExchangeClient> Bearer::client() const {
  // The pointer is copied under the lock, so a caller can await on the client without holding the
  // mutex, and a replacement meanwhile does not destroy it.
  std::lock_guard lock(shared_->mutex);
  return shared_->client;
}

bool Bearer::deactivate() const { return shared_->active.exchange(false); }

bool Bearer::current() const {
  if (!shared_->active.load()) return false;
  // A transport made at generation 7 fails here once 8 is sent; if 8 arrives just after this line,
  // the comparison below still catches it. A closed channel counts as not current.
  if (receiver_.is_closed() || receiver_.has_changed()) return false;
  return *receiver_.borrow() == generation_;
}

asio::awaitable<Result<custom::gateway::settings::MakerSettings>> Bearer::maker_settings() const {
  if (!current()) co_return not_current<custom::gateway::settings::MakerSettings>();
  co_return co_await gateway_->maker_settings(Credential(key_));
}

asio::awaitable<Result<custom::gateway::settings::MakerSettingsAck>> Bearer::update_maker_settings(
    custom::gateway::settings::MakerSettingsUpdate update) const {
  if (!current()) co_return not_current<custom::gateway::settings::MakerSettingsAck>();
  co_return co_await gateway_->update_maker_settings(Credential(key_), std::move(update));
}

asio::awaitable<Result<custom::maker::QuotesPage>> Bearer::quotes(std::optional<std::string> cursor) const {
  if (!current()) co_return not_current<custom::maker::QuotesPage>();
  co_return co_await gateway_->maker_quotes(Credential(key_), std::move(cursor));
}

asio::awaitable<Result<custom::maker::FreshRisk>> Bearer::risk() const {
  if (!current()) co_return not_current<custom::maker::FreshRisk>();
  co_return co_await gateway_->custom_risk(Credential(key_));
}

asio::awaitable<Result<custom::maker::Rfq>> Bearer::rfq(std::string rfq_id) const {
  if (!current()) co_return not_current<custom::maker::Rfq>();
  // As a URL path segment either id would be resolved away and name another route.
  if (rfq_id == "." || rfq_id == "..") co_return std::unexpected(MakerError::of(MakerKind::invalidRequest));
  auto view = co_await gateway_->maker_rfq(Credential(key_), std::move(rfq_id));
  // The record is built from copies, so the caller gets the whole view, and a vanished receiver
  // does not affect the answer.
  if (view && closures_ && custom::is_terminal(view->entry.status)) {
    closures_->send(custom::Closed{view->entry.offer.rfq_id, view->entry.status, view->entry.reason,
                                   view->as_of});
  }
  co_return view;
}

asio::awaitable<Result<custom::maker::SubscriptionsPage>> Bearer::subscriptions(
    std::optional<std::string> cursor) const {
  if (!current()) co_return not_current<custom::maker::SubscriptionsPage>();
  co_return co_await gateway_->maker_subscriptions(Credential(key_), std::move(cursor));
}

asio::awaitable<Result<custom::Ack>> Bearer::mutate(custom::gateway::Command command) const {
  if (!current()) co_return not_current<custom::Ack>();
  co_return co_await gateway_->maker_mutate(std::move(command), Credential(key_));
}

asio::awaitable<Result<custom::maker::WithdrawAllAck>> Bearer::withdraw_all(std::uint64_t update_id) const {
  if (!current()) co_return not_current<custom::maker::WithdrawAllAck>();
  // The socket first; the HTTP request with the same update id is a retry of it for the exchange,
  // so a withdraw-all that went out on both is applied once.
  if (auto socket = client()) {
    auto ack = co_await socket->withdraw_custom_quotes(update_id);
    // An error or an acknowledgment of another update id falls through to HTTP, whose answer then
    // becomes the result.
    if (ack && ack->update_id == update_id) co_return std::move(*ack);
  }
  co_return co_await gateway_->withdraw_all(Credential(key_), update_id);
}

}  // namespace lane_b::make::transport
