/*
 * Reads the account's subscriptions through the shared page reader and saves the store under a
 * newly drawn revision.
 */
#include "lane_b/make/subscription_transport.hpp"

#include <string>

#include "lane_b/make/counter.hpp"
#include "lane_b/make/transport/pages.hpp"


namespace lane_b::make::subscription_transport {

namespace asio = boost::asio;
using types::MakeError;

asio::awaitable<std::expected<std::vector<exchange::custom::maker::Subscription>, MakeError>>
current_subscriptions(const transport::Transport& transport, const util::async::Clock& clock) {
  namespace maker = exchange::custom::maker;
  // The subscription id is the key by which the reader tells entries apart. The last callback
  // accepts every pair of pages, so it adds no condition of its own.
  auto list = co_await transport::read_pages(
      transport, clock, &transport::Transport::subscriptions, &maker::SubscriptionsPage::subscriptions,
      +[](const maker::Subscription& subscription) -> const std::string& { return subscription.subscription_id; },
      +[](const maker::SubscriptionsPage&, const maker::SubscriptionsPage&) { return true; });
  // Whatever error the reader gave is replaced, so callers see a single code.
  if (!list) co_return std::unexpected(MakeError(types::ErrorCode::unavailable, types::sentence::kUnavailable));
  co_return std::move(*list);
}

std::expected<void, MakeError> persist_revision(const std::filesystem::path& store_path, store::Saved& saved) {
  auto number = store::identity_number(store_path);
  // The number is drawn first: if that fails, the record keeps its old revision and nothing is
  // written.
  if (!number) return std::unexpected(std::move(number.error()));
  saved.revision = *number;
  return store::save(store_path, saved);
}

}  // namespace lane_b::make::subscription_transport
