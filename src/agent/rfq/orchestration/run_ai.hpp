#pragma once

// One AI pricing run of one RFQ: fresh facts, the RFQ's own tool server, a private configuration
// folder, the agent program run once under the job's limits with its JSON-lines output read, then
// the outcome. It succeeds only when the program ended normally and its quote reached the job's
// quote sink; everything it holds is given back on every ending, the lease last.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>

#include "agent/detection/detected_cli.hpp"
#include "agent/rfq/context.hpp"
#include "agent/rfq/orchestration/error.hpp"

namespace agent::rfq::orchestration {

struct Pricing;

// Codes of its own: unavailable, unsupported_cli, expired, cancelled, usage_limit,
// authentication, process, quote_transport_unavailable; besides these the fresh read's and the
// sink's `pricing_started` codes unchanged. Nothing is retried.
boost::asio::awaitable<std::expected<void, Error>> run_ai(Lease lease,
                                                          std::shared_ptr<const Pricing> pricing,
                                                          detection::DetectedCli program);

}  // namespace agent::rfq::orchestration
