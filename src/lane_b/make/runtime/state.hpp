#pragma once

// The Make session's in-memory bookkeeping, behind one ordinary lock that is never held across a
// wait: what the observation step last saw, the requests approved, the RFQ slots claimed, the
// pricing jobs running and the starts waiting to be retried.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "agent/rfq/orchestration/scope.hpp"
#include "exchange/server_clock.hpp"
#include "lane_b/make/capacity_sync.hpp"
#include "lane_b/make/dispatcher.hpp"
#include "lane_b/make/lifecycle/gate.hpp"
#include "lane_b/make/recovery/snapshot.hpp"
#include "lane_b/make/types/settings.hpp"
#include "util/async/clock.hpp"
#include "util/async/task.hpp"

namespace lane_b::make::quote_sink {
class Sink;
}

namespace lane_b::make::runtime {

// A pricing job registered as its RFQ's current one; dropping the task handle aborts the task.
// The sink tells whether the job's quote is on its way to the exchange.
struct RunningJob {
  std::uint64_t number = 0;
  util::async::Task task;
  std::shared_ptr<quote_sink::Sink> sink;
};

struct PendingGoLive {
  types::GoLiveReview review;
  std::uint64_t epoch = 0;  // the latch epoch it was issued at
};

struct State {
  capacity_sync::State capacity;
  std::optional<lifecycle::Binding> observed_binding;
  bool make_available = false;
  std::optional<recovery::Snapshot> recovery;
  std::optional<std::string> warning;
  std::optional<PendingGoLive> go_live;
  std::map<std::string, std::uint64_t> claimed_slots;
  std::uint64_t claim_counter = 0;  // the last claim number handed out; never reset
  std::map<std::string, agent::rfq::orchestration::RequestApproval> approvals;
  std::map<std::string, RunningJob> jobs;
  std::map<std::string, dispatcher::Retry> retries;
  std::set<std::string> closed_rfq_ids;
  util::async::Task closure_watcher;
  bool withdrawal_unconfirmed = false;
  bool marker_on_disk = false;
  // Kept by the observation step: the last server-clock reading (taken on the session's
  // monotonic clock) and whether the last reconciliation failed.
  std::optional<exchange::ServerClock> server_clock;
  bool reconciliation_failed = false;
  // The configuration revision of the bound store at the previous step.
  std::optional<std::uint64_t> last_configuration_revision;
  // No recovery starts before this instant (set after a failed one).
  std::optional<util::async::Clock::time_point> recovery_not_before;
  bool recovery_running = false;
  // Publication was paused because a maker action's outcome stayed unknown while publishing; the
  // next successful recovery's notice says so.
  bool paused_for_uncertain = false;
  // The latest moment (server ms) at which a quote the last recovery found live stops being live.
  std::optional<std::int64_t> last_expiry;
};

}  // namespace lane_b::make::runtime
