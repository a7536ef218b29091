#pragma once

// The pricing job of one admitted RFQ: it waits until its admission has registered it, prices the
// RFQ by the reviewed policy or one AI run, writes the outcome back to the inbox item and the
// store, and leaves a retry that spaces out the next pricing of the RFQ. Aborting it (a latch, a
// closing or a decline of the RFQ) stops it where it waits; it then writes nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/detection/detected_cli.hpp"
#include "agent/rfq/orchestration/error.hpp"
#include "agent/rfq/orchestration/scope.hpp"
#include "lane_b/make/facts.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/types/inbox.hpp"
#include "lane_b/make/types/settings.hpp"
#include "util/async/clock.hpp"
#include "util/async/oneshot.hpp"

namespace agent {
class AgentControl;
}
namespace agent::rfq::orchestration {
struct Pricing;
}
namespace lane_b::make::controller {
class Controller;
}

namespace lane_b::make::jobs {

// The reasons the write-back gives an item.
inline constexpr std::string_view kLimitReason = "Max live quotes reached; new requests wait.";
inline constexpr std::string_view kRefreshFailedReason =
    "Quote draft refresh did not complete. Refresh to try again.";
inline constexpr std::string_view kPoolFullReason = "Declined locally: AI pricing capacity is full.";
inline constexpr std::string_view kNoProgramReason =
    "Declined locally: no supported signed-in CLI is available.";
inline constexpr std::string_view kFailedReason =
    "Pricing did not complete; no new permission was granted.";

// Everything a job is handed when it is spawned.
struct Job {
  util::async::Oneshot<bool>::Receiver start;  // sent once the job is registered
  std::shared_ptr<agent::AgentControl> control;
  std::shared_ptr<const agent::rfq::orchestration::Pricing> pricing;  // carries the job's sink
  std::optional<types::HandlingMode> mode;
  std::optional<agent::rfq::orchestration::RequestApproval> approval;
  std::optional<agent::detection::DetectedCli> program;
  Facts facts;
  util::async::Clock::time_point created_at;
  std::shared_ptr<controller::Controller> controller;
  std::uint64_t gate_epoch = 0;
  Session session;
  std::string rfq_id;
  bool refresh = false;
  std::optional<types::MakeQuote> starting_quote;  // the item's quote before it went to "pricing"
  std::uint64_t number = 0;                         // the pricing number of the job's scope
};

// What a finished pricing does to the item (only while it is neither declined nor closed): its
// new status and reason, or nothing when the row leaves it as it is.
struct WriteBack {
  std::optional<types::InboxStatus> status;
  std::optional<std::string> reason;
};
WriteBack write_back(bool succeeded, std::optional<agent::rfq::orchestration::Code> failure, bool refresh,
                     std::optional<types::HandlingMode> mode, types::InboxStatus status);

// How long the next pricing of the RFQ waits after the write-back, in ms; none for no retry.
// `item` is the item as the write-back left it (none when it is gone).
std::optional<std::int64_t> retry_after(bool failed, const types::InboxItem* item,
                                        const std::optional<types::MakeQuote>& starting_quote,
                                        std::int64_t server_now);

boost::asio::awaitable<void> run(util::async::Runtime& runtime, Job job);

}  // namespace lane_b::make::jobs
