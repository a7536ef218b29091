// Admission of inbox items to pricing: the observation step's scheduling, the live-quote slot
// claim, the start of one job, and the stop of an RFQ's pricing when it is declined.

#include <mutex>
#include <utility>
#include <vector>

#include "agent/agent_control.hpp"
#include "agent/rfq/orchestration/pricing.hpp"
#include "agent/rfq/pool.hpp"
#include "lane_b/make/active.hpp"
#include "lane_b/make/capacity.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/inbox.hpp"
#include "lane_b/make/jobs/job.hpp"
#include "lane_b/make/quote_sink/sink.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "util/async/runtime.hpp"

namespace lane_b::make {

namespace admission_detail {

namespace orchestration = agent::rfq::orchestration;
using types::ErrorCode;
using types::InboxStatus;
using types::MakeError;

// The age claim_rfq_slot hands to refresh_capacity before it counts live quotes against the limit.
constexpr auto kCapacityAge = std::chrono::seconds(1);
constexpr std::string_view kAlreadyPriced = "This RFQ is already being priced.";
constexpr std::string_view kApproveFirst = "Approve this RFQ before pricing.";

MakeError unavailable() { return MakeError(ErrorCode::unavailable, types::sentence::kUnavailable); }

// Gives an item that a failed start left in "pricing" its earlier status back.
void put_back(types::InboxItem& item, std::string_view request_token, InboxStatus previous) {
  // Both tests must hold: a status set by someone else in the meantime stays, and so does the
  // status of a newer request that came in under the same RFQ id with another token.
  if (item.status == InboxStatus::pricing && item.request_token == request_token) item.status = previous;
}

}  // namespace admission_detail

// Works in two passes: the due items are copied under bound_lock, then started one after another
// without it, because start_job takes that lock itself. A start that fails does not end the pass
// or make it report an error.
boost::asio::awaitable<std::expected<void, types::MakeError>> Session::schedule_jobs(
    util::async::Runtime& runtime, Facts facts, std::shared_ptr<core::LockedCore> core,
    std::shared_ptr<agent::AgentControl> control) const {
  using namespace admission_detail;
  using Reply = std::expected<void, MakeError>;
  SessionShared& shared = *shared_;

  auto made = this->controller(runtime, facts);
  if (!made) co_return std::unexpected(std::move(made.error()));
  // With publication off or the facts stopped there is nothing to schedule, which counts as
  // success.
  if (!(*made)->gate().enabled() || facts.stopped) co_return Reply{};

  std::vector<types::InboxItem> due;
  {
    auto guard = co_await shared.bound_lock.lock();
    if (!shared.bound) co_return std::unexpected(unavailable());
    for (const auto& [rfq_id, item] : shared.bound->saved.inbox) {
      // The item is copied, since the inbox may change once the lock is released; start_job
      // compares the request token again before it touches the stored item.
      if (dispatcher::ready(item, facts)) due.push_back(item);
    }
  }

  for (const types::InboxItem& item : due) {
    {
      // The mutex covers these tests and is released before start_job, which locks it again.
      const std::lock_guard lock(shared.runtime_mutex);
      const runtime::State& state = shared.runtime;
      // An RFQ that has a job or a claim is passed over here. Left to start_job it would fail as
      // already priced, and that failure would record a retry wait.
      if (state.jobs.contains(item.rfq_id) || state.claimed_slots.contains(item.rfq_id)) continue;
      if (const auto retry = state.retries.find(item.rfq_id);
          retry != state.retries.end() && retry->second.waiting(item, shared.monotonic->now())) {
        continue;
      }
      // Without an approval start_job would end in choiceRequired and leave a retry wait. An
      // approval given earlier stays in the table until stop_pricing erases it, so later scheduled
      // runs of the same RFQ pass this test.
      if (item.mode == types::HandlingMode::approveRequests && !state.approvals.contains(item.rfq_id)) continue;
    }
    auto started = co_await start_job(runtime, facts, core, control, item.rfq_id, item.request_token,
                                      dispatcher::StartReason::scheduled);
    // A start refused for the live-quote limit leaves no retry, so the next pass tries the item
    // again and can use a slot as soon as one is free. Other failures wait for kRetryWait.
    if (started || started.error().code == ErrorCode::liveQuoteLimit) continue;
    const std::lock_guard lock(shared.runtime_mutex);
    shared.runtime.retries.insert_or_assign(
        item.rfq_id,
        dispatcher::Retry{item.quote, item.request_token, shared.monotonic->now() + dispatcher::kRetryWait});
  }
  co_return Reply{};
}

// Reserves the RFQ for one start. The checks and the claim happen under bound_lock and
// runtime_mutex together, taken in that order and with no suspension in between, so two starts
// cannot both count the same free place.
boost::asio::awaitable<std::expected<dispatcher::Slot, types::MakeError>> Session::claim_rfq_slot(
    util::async::Runtime& runtime, Facts facts, std::string rfq_id) const {
  using namespace admission_detail;
  SessionShared& shared = *shared_;

  // This may suspend, so it comes before either lock is taken.
  auto refreshed = co_await refresh_capacity(runtime, kCapacityAge, facts);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));

  auto guard = co_await shared.bound_lock.lock();
  const std::int64_t now = facts.server_now;
  // The facts may have been gathered before the account or flavor was switched, so the binding is
  // compared again. A server time of zero or less is refused because the slot count below measures
  // quotes against it.
  if (!shared.bound || shared.bound->account_id != facts.account_id || shared.bound->corrupt ||
      shared.bound->flavor != facts.flavor || now <= 0) {
    co_return std::unexpected(unavailable());
  }
  const store::Saved& saved = shared.bound->saved;

  const std::lock_guard lock(shared.runtime_mutex);
  runtime::State& state = shared.runtime;
  if (state.closed_rfq_ids.contains(rfq_id)) {
    co_return std::unexpected(MakeError(ErrorCode::unavailable, inbox::kClosedReason));
  }
  // An RFQ has at most one job or one start at a time. The code is capacity rather than
  // liveQuoteLimit, and schedule_jobs treats the two differently.
  if (state.jobs.contains(rfq_id) || state.claimed_slots.contains(rfq_id)) {
    co_return std::unexpected(MakeError(ErrorCode::capacity, kAlreadyPriced));
  }

  const capacity_sync::State& sync = state.capacity;
  std::optional<std::uint64_t> server_limit;
  if (sync.server) server_limit = sync.server->max_live_quotes;
  // The limit is worked out from four inputs: the user's setting, the cap in the account's
  // capabilities, the server's maximum and a limit still pending. The optional ones stay empty
  // while they are unknown.
  const std::uint64_t limit = types::QuoteCapacity::effective_limit(
      saved.settings.limits.max_live_quotes, facts.capabilities ? facts.capabilities->max_live_quotes_cap : std::nullopt,
      server_limit, sync.pending_limit);
  const auto occupants = capacity::occupants(saved.inbox, saved.configuration_revision, now, &state);
  const auto item = saved.inbox.find(rfq_id);
  // A quote of this RFQ that already holds a slot is replaced, not added to. With a limit of 3 and
  // 3 live quotes on the server, repricing one of those three passes the server test below, while
  // a fourth RFQ is refused.
  const bool own = item != saved.inbox.end() && types::holds_slot(item->second.quote, now);
  const MakeError full(ErrorCode::liveQuoteLimit, types::sentence::kLiveQuoteLimit);
  // The local count comes first: an RFQ that is already an occupant needs no further place, and
  // another one needs the used count to be below the limit. The server's own count is then tested
  // separately, as it may include quotes the inbox does not know.
  if (!occupants.contains(rfq_id) &&
      capacity::used_count(saved.inbox, occupants, now, sync.server, sync.publications) >= limit) {
    co_return std::unexpected(full);
  }
  if (sync.server && !(sync.server->current_live_quotes < limit || own)) co_return std::unexpected(full);

  // Stopping at the maximum keeps claim numbers from repeating. start_job relies on that to tell
  // its own claim from a later one on the same RFQ.
  if (state.claim_counter >= dispatcher::kMaxClaim) co_return std::unexpected(types::invalid_input());
  const std::uint64_t claim = ++state.claim_counter;
  state.claimed_slots.insert_or_assign(rfq_id, claim);
  co_return dispatcher::Slot(std::move(rfq_id), shared_, claim);
}

// Takes one item from claim to running job. A failure before step 8 leaves the item's status
// alone; a failure after it puts the earlier status back where the item still carries this start's
// "pricing". An approval recorded in step 5 outlives a failed start.
boost::asio::awaitable<std::expected<void, types::MakeError>> Session::start_job(
    util::async::Runtime& runtime, Facts facts, std::shared_ptr<core::LockedCore> core,
    std::shared_ptr<agent::AgentControl> control, std::string rfq_id, std::string request_token,
    dispatcher::StartReason reason) const {
  using namespace admission_detail;
  using Reply = std::expected<void, MakeError>;
  SessionShared& shared = *shared_;

  // 1-2. The latch epoch, then the slot, held to the end of the start whatever the outcome.
  const std::uint64_t latch_epoch = epoch();
  // The slot lives until this coroutine returns, so a second start of the RFQ is refused from here
  // until the job's own entry takes over.
  auto slot = co_await claim_rfq_slot(runtime, facts, rfq_id);
  if (!slot) co_return std::unexpected(std::move(slot.error()));

  // 3. The pricing context.
  auto priced = co_await pricing(runtime, rfq_id, request_token, core, facts);
  if (!priced) co_return std::unexpected(std::move(priced.error()));
  const orchestration::Scope& scope = priced->pricing->scope;

  // 4-6. The request's approval: recorded when the user gives it, required in approveRequests.
  if (reason == dispatcher::StartReason::requestApproval) {
    // The epoch was read before the first suspension. If it moved from 7 to 8 while the slot or
    // the context was awaited, a latch came in between and the approval is not recorded.
    if (priced->mode != types::HandlingMode::approveRequests || epoch() != latch_epoch) {
      co_return std::unexpected(unavailable());
    }
    const std::lock_guard lock(shared.runtime_mutex);
    shared.runtime.approvals.insert_or_assign(rfq_id, orchestration::RequestApproval::approve(scope));
  }
  std::optional<orchestration::RequestApproval> approval;
  {
    // Read back for every start reason, so a scheduled run can use the approval the user gave in
    // an earlier call.
    const std::lock_guard lock(shared.runtime_mutex);
    if (const auto it = shared.runtime.approvals.find(rfq_id); it != shared.runtime.approvals.end()) {
      approval = it->second;
    }
  }
  // The approval has to match this very scope; one given for a different scope does not carry
  // over.
  if (priced->mode == types::HandlingMode::approveRequests && !(approval && approval->matches(scope))) {
    co_return std::unexpected(MakeError(ErrorCode::choiceRequired, kApproveFirst));
  }

  // 7. The job's own sink, in a copy of the context.
  // A new run in automatic mode publishes; only a staged quote is refreshed.
  const bool refresh =
      reason == dispatcher::StartReason::quoteRefresh && priced->mode == types::HandlingMode::approveQuotes;
  quote_sink::Drafts drafts(*this, facts.account_id, facts.flavor);
  drafts.refresh = refresh;
  auto sink = std::make_shared<quote_sink::Sink>(runtime, scope, std::move(drafts), approval, priced->controller,
                                                 priced->transport, priced->mode);
  // The context is copied so that setting the sink does not change the one pricing() returned. The
  // same sink also goes into the RunningJob below, where stop_pricing reaches it.
  auto job_pricing = std::make_shared<orchestration::Pricing>(*priced->pricing);
  job_pricing->quote_sink = sink;

  // 8. The item goes to "pricing" in a saved store.
  std::optional<types::MakeQuote> starting_quote;
  InboxStatus previous = InboxStatus::received;
  {
    auto guard = co_await shared.bound_lock.lock();
    if (!shared.bound) co_return std::unexpected(unavailable());
    auto& inbox = shared.bound->saved.inbox;
    const auto it = inbox.find(rfq_id);
    // The item is looked up and tested again, as it may have been declined, closed or replaced by
    // a newer request during the suspensions above.
    if (it == inbox.end() || it->second.request_token != request_token ||
        it->second.status == InboxStatus::declined || it->second.status == InboxStatus::closed) {
      co_return std::unexpected(MakeError(ErrorCode::notFound, types::sentence::kNotFound));
    }
    // Kept for retry_after: if the run leaves this same quote live, the next pricing waits until
    // its validity ends.
    starting_quote = it->second.quote;
    previous = it->second.status;
    it->second.status = InboxStatus::pricing;
    auto saved = co_await active::save(runtime, *this, facts, shared.bound->saved);
    if (!saved) {
      // The file kept the earlier status; so does the item.
      if (const auto again = inbox.find(rfq_id); again != inbox.end()) put_back(again->second, request_token, previous);
      co_return std::unexpected(std::move(saved.error()));
    }
  }

  // 9-10. The program AI pricing would run, and the job, which waits for its registration.
  std::optional<agent::detection::DetectedCli> program;
  if (control && shared.cli_detector) program = shared.cli_detector->select(*control);
  const std::uint64_t number = scope.revision();
  const std::shared_ptr<controller::Controller> controller = priced->controller;
  // The job must be spawned before it can be registered, since the entry holds its task. The
  // channel keeps it waiting in between.
  auto [start, started] = util::async::Oneshot<bool>::channel();
  jobs::Job job{std::move(started),
                control,
                std::move(job_pricing),
                priced->mode,
                std::move(approval),
                std::move(program),
                facts,
                shared.monotonic->now(),
                controller,
                controller->gate().epoch(),
                *this,
                rfq_id,
                refresh,
                std::move(starting_quote),
                number};
  // Read before the job is moved into the coroutine.
  const std::uint64_t gate_epoch = job.gate_epoch;
  util::async::Task task = runtime.spawn(jobs::run(runtime, std::move(job)));

  // 11. Registered only while publication is still on under the same epoch, the RFQ still open
  // and its claim still this one (a decline drops it).
  bool registered = false;
  {
    const std::lock_guard lock(shared.runtime_mutex);
    runtime::State& state = shared.runtime;
    const auto claimed = state.claimed_slots.find(rfq_id);
    // stop_pricing uses the same mutex. Either it ran first and the claim is gone, or it runs
    // later and finds the job. Comparing numbers also catches a claim that was dropped and taken
    // anew: 12 does not match 13.
    if (controller->gate().check(gate_epoch) && !state.closed_rfq_ids.contains(rfq_id) &&
        claimed != state.claimed_slots.end() && claimed->second == slot->claim()) {
      state.jobs.insert_or_assign(rfq_id, runtime::RunningJob{number, std::move(task), sink});
      registered = true;
    }
  }
  if (!registered) {
    // The start signal was not sent, so the job has priced nothing.
    task.cancel();
    auto guard = co_await shared.bound_lock.lock();
    if (shared.bound && shared.bound->account_id == facts.account_id && shared.bound->flavor == facts.flavor &&
        !shared.bound->corrupt) {
      auto& inbox = shared.bound->saved.inbox;
      // The status goes back only if this start's mark is still there. The result of the save is
      // ignored, as the call fails either way and the change stays in memory.
      if (const auto it = inbox.find(rfq_id);
          it != inbox.end() && it->second.status == InboxStatus::pricing && it->second.request_token == request_token) {
        it->second.status = previous;
        (void)co_await active::save(runtime, *this, facts, shared.bound->saved);
      }
    }
    co_return std::unexpected(unavailable());
  }
  // Sent after registration, so that the job finds its own entry when it finishes.
  start.send(true);

  // 12. The job runs on by itself; the slot goes.
  co_return Reply{};
}

// Returns true when a registered job was stopped, false when there was none, and an error when its
// sink would not stop. withdraw calls it while holding bound_lock, so it must not take that lock.
std::expected<bool, types::MakeError> Session::stop_pricing(const std::string& rfq_id) const {
  using namespace admission_detail;
  SessionShared& shared = *shared_;
  std::optional<runtime::RunningJob> job;
  {
    const std::lock_guard lock(shared.runtime_mutex);
    runtime::State& state = shared.runtime;
    if (const auto it = state.jobs.find(rfq_id); it != state.jobs.end()) {
      // A refusal returns before anything is erased: the job runs on with its claim, approval and
      // retry untouched.
      if (it->second.sink && !it->second.sink->stop()) return std::unexpected(unavailable());
      job = std::move(it->second);
      state.jobs.erase(it);
    }
    // Dropping the claim also defeats a start that has not registered its job yet. Without the
    // approval, a new run in approveRequests mode needs the user's word again.
    state.claimed_slots.erase(rfq_id);
    state.approvals.erase(rfq_id);
    state.retries.erase(rfq_id);
  }
  {
    const std::lock_guard lock(shared.pool_mutex);
    if (const auto pool = shared.pool.lock()) pool->cancel_rfq(rfq_id);
  }
  // Cancelled with both mutexes released. The entry is already gone, so the job has nothing left
  // to clear.
  if (job) job->task.cancel();
  return job.has_value();
}

void Session::prepare_ai_if_relevant(util::async::Runtime& runtime,
                                     std::shared_ptr<agent::AgentControl> control) const {
  SessionShared& shared = *shared_;
  if (!control || !shared.cli_detector || !shared.cli_detector->select(*control)) return;
  const std::shared_ptr<agent::rfq::Pool> pool = control->pool();
  // The callback below holds a copy of the session instead of this, because it can run after the
  // call has returned.
  if (!pool) return;
  // The check's end wakes whoever waits on the epoch channel, its value unchanged.
  pool->request_calculation_check(runtime.strand(), [session = *this] { session.shared().epoch_channel.notify(); });
}

}  // namespace lane_b::make
