#pragma once

// The Make lane's subscription handling on the exchange side: the complete list of the maker's
// subscriptions read as one coherent snapshot, and the Make store saved under a fresh revision.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <vector>

#include "exchange/custom/maker/subscriptions_page.hpp"
#include "lane_b/make/store.hpp"
#include "lane_b/make/transport/transport.hpp"
#include "lane_b/make/types/error.hpp"
#include "util/async/clock.hpp"

namespace lane_b::make::subscription_transport {

// Every subscription of the account (enabled or not, made with any of its keys) in the exchange's
// order, paged through one snapshot: at most 100 pages, each of the first page's window of exactly
// 60,000 ms, each id and each cursor once, within 60 seconds, the transport current before each
// page. Every failure is unavailable "Make is unavailable. Check exchange access and
// reconciliation."
boost::asio::awaitable<
    std::expected<std::vector<exchange::custom::maker::Subscription>, types::MakeError>>
current_subscriptions(const transport::Transport& transport,
                      const util::async::Clock& clock = util::async::Clock::steady());

// The record gets the next number of the id counter for `store_path` as its revision and is saved
// there. storageUnavailable when the counter's text is not a number; the counter's and the save's
// errors come back as they are.
std::expected<void, types::MakeError> persist_revision(const std::filesystem::path& store_path,
                                                       store::Saved& saved);

}  // namespace lane_b::make::subscription_transport
