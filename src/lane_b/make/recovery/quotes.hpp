#pragma once

// The maker's quotes snapshot read whole, page by page: at most 100 pages of one snapshot (the
// first page's as_of, expiry and totals on every page), each request id once, within 60 seconds
// of the first request, with the transport current before each page. Any failure, a transport
// error among them, is unavailable "Exchange status checks are unavailable. Make stays paused."

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <vector>

#include "exchange/custom/maker/quotes_page.hpp"
#include "lane_b/make/transport/transport.hpp"
#include "lane_b/make/types/error.hpp"
#include "util/async/clock.hpp"

namespace lane_b::make::recovery {

boost::asio::awaitable<std::expected<std::vector<exchange::custom::maker::Entry>, types::MakeError>>
quotes(const transport::Transport& transport, const util::async::Clock& clock);

}  // namespace lane_b::make::recovery
