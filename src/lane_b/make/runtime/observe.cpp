// The Make lane's once-a-second step, and the latest expiry of its quotes for the shutdown
// warning.

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <ctime>
#include <limits>
#include <atomic>
#include <chrono>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <system_error>
#include <variant>

#include "agent/agent_control.hpp"
#include "agent/rfq/pool.hpp"
#include "core/locked_core.hpp"
#include "exchange/exchange_snapshot.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/controller/sending.hpp"
#include "lane_b/make/recovery/snapshot.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "util/async/runtime.hpp"

namespace lane_b::make {

namespace observe_detail {

namespace asio = boost::asio;
using types::ErrorCode;
using types::MakeError;
using Clock = util::async::Clock;

// Runs one step of the Make lane and reports when its last quote ends. A step takes facts from the
// core, latches publication when the account, connection, availability or configuration changed,
// refreshes clock and capacity, and runs a recovery if one is due. It then schedules pricing jobs
// and returns a decorated snapshot. Steps share the session's runtime state under runtime_mutex,
// which is released before each wait, so values read earlier are checked again afterwards. The
// expiry query combines what the last recovery stored with the controllers' journals.
constexpr std::string_view kUnavailableNotice = types::kMarketUnavailableNotice;
constexpr std::string_view kRetryingNotice =
    "Exchange status checks are unavailable. Make stays paused; retrying.";
constexpr std::string_view kSyncedNotice =
    "Exchange sync complete. Explicit Resume is required before Make can publish.";

constexpr std::string_view kUncertainNotice =
    "An uncertain maker action must be checked with the exchange before new exposure. Make paused "
    "to check it; explicit Resume is required once exchange sync completes.";
constexpr std::string_view kUncertainSyncedNotice =
    "An uncertain maker action paused Make. Exchange sync complete. Explicit Resume is required "
    "before Make can publish.";

constexpr auto kCapacityAge = std::chrono::seconds(5);
constexpr auto kRecoveryDeadline = std::chrono::seconds(12);
// Counted from the moment a recovery fails: a failure at 100 s on the monotonic clock bars the
// next run until 105 s.
constexpr auto kRetryAfter = std::chrono::seconds(5);
constexpr std::int64_t kRiskAgeMs = 30'000;
constexpr auto kReadingTrusted = std::chrono::seconds(5);

MakeError unavailable() { return MakeError(ErrorCode::unavailable, types::sentence::kUnavailable); }

// The core's lock is held only while the snapshot is taken, so the rest of a step works without
// blocking the core.
asio::awaitable<core::AppSnapshot> app_snapshot(core::LockedCore& core) {
  auto guard = co_await core.mutex.lock();
  co_return core.core->snapshot();
}

// A stopped connection counts as usable, but a catalog generation of 0 does not, whatever the
// connection state.
bool usable(const exchange::ExchangeSnapshot& market) {
  return market.catalog_generation != 0 &&
         (market.connection == exchange::ConnectionState::connected ||
          market.connection == exchange::ConnectionState::stopped);
}

// Whether the controller's journal holds an entry whose outcome is not known while nobody is
// settling it: a publication, a withdrawal or a subscription change holds the journal lock from
// its send until the answer is settled, so an uncertain entry under a free lock stays uncertain.
bool left_uncertain(controller::Controller& controller) {
  // Trying instead of waiting keeps the step from stalling behind a send in progress. A held lock
  // gives false, and the next step looks again.
  auto locked = controller.try_lock_journal();
  if (!locked) return false;
  return std::ranges::any_of(locked->journal.mutations(),
                             [](const journal::Mutation& m) { return controller::uncertain(m.phase); });
}

// The recovery run itself: the withdrawal first when one is owed, then the reconciliation.
asio::awaitable<std::expected<recovery::Snapshot, MakeError>> recover(
    controller::Controller* controller, std::shared_ptr<transport::Transport> transport,
    lifecycle::Binding binding, bool withdraw_first) {
  if (withdraw_first) {
    auto quiesced = co_await controller->quiesce(*transport);
    // A failed withdrawal ends the run here, so reconciliation never starts while the owed
    // withdrawal is unfinished.
    if (!quiesced) co_return std::unexpected(std::move(quiesced.error()));
  }
  co_return co_await controller->reconcile(*transport, std::move(binding));
}

// The same, dropped where it stands once `deadline` passes.
asio::awaitable<std::expected<recovery::Snapshot, MakeError>> recover_within(
    controller::Controller* controller, std::shared_ptr<transport::Transport> transport,
    lifecycle::Binding binding, bool withdraw_first, Clock* clock, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto run = recover(controller, std::move(transport), std::move(binding), withdraw_first);
  // The operator cancels whichever side loses. Index 0 means the recovery ended first, with its
  // own value or error; otherwise the deadline passed and the caller gets unavailable.
  auto raced = co_await (std::move(run) || clock->sleep_until(deadline));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::unexpected(unavailable());
}

// The latest moment at which an own live quote of the snapshot stops being live.
std::optional<std::int64_t> latest_expiry(const recovery::Snapshot& snapshot) {
  std::optional<std::int64_t> latest;
  for (const auto& entry : snapshot.entries) {
    if (!entry.quote || entry.quote->status != exchange::custom::QuoteStatus::live) continue;
    // A quote ends at the earlier of its own validity and the offer's window. Validity to 5000
    // with a window to 4000 gives 4000, and the largest such value over all live quotes is
    // returned.
    const std::int64_t ends = std::min(entry.quote->valid_until, entry.offer.window_ends_at);
    if (!latest || ends > *latest) latest = ends;
  }
  return latest;
}

// Clears the running flag however the run ends.
struct RunningFlag {
  SessionShared* shared;
  // Takes runtime_mutex, so the flag must not be destroyed by code that already holds it.
  ~RunningFlag() {
    const std::lock_guard lock(shared->runtime_mutex);
    shared->runtime.recovery_running = false;
  }
};

// The payload's "valid_until" when it is a JSON integer within a signed 64-bit value.
std::optional<std::int64_t> journaled_expiry(const journal::Value& payload) {
  if (!payload || !payload->is_object()) return std::nullopt;
  const auto found = payload->find("valid_until");
  if (found == payload->end() || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    // A larger unsigned value would turn negative in the cast. 9223372036854775808, one above the
    // signed maximum, gives nothing instead.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  return found->get<std::int64_t>();
}

// How often at most free memory is handed back.
constexpr auto kGiveBackEvery = std::chrono::seconds(5);

// The lane's work (whole stores written and read back, whole snapshots, their pushes) runs on
// every worker thread, and the allocator keeps a heap for each of them: what a busy spell freed
// there stays with the process, whose resident memory then only ever grows. At most every 5 s
// (for the whole process, whose heaps these are) a step hands the free pages of every heap back,
// on the blocking pool.
asio::awaitable<void> give_back_memory(util::async::Runtime& runtime) {
  // The minimum value marks that no trim has happened yet in this process.
  static std::atomic<std::int64_t> last_ms{std::numeric_limits<std::int64_t>::min()};
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
  std::int64_t last = last_ms.load();
  const std::int64_t every = std::chrono::milliseconds(kGiveBackEvery).count();
  // The marker is tested first because subtracting it from the present time would overflow. With
  // the last trim at 10,000 ms, a step at 14,000 ms returns and one at 15,000 ms goes on.
  if (last != std::numeric_limits<std::int64_t>::min() && now_ms - last < every) co_return;
  if (!last_ms.compare_exchange_strong(last, now_ms)) co_return;  // another step does it
  co_await runtime.blocking([] { ::malloc_trim(0); });
}

}  // namespace observe_detail

// Runs the numbered stages in order and stops at the first error that a stage passes on. Failures
// of the capacity and risk refreshes do not end the step, and a failed recovery does so only if
// the epoch moved meanwhile.
boost::asio::awaitable<std::expected<std::optional<types::MakeSnapshot>, types::MakeError>>
Session::observe(util::async::Runtime& runtime, std::shared_ptr<core::LockedCore> core,
                 std::shared_ptr<agent::AgentControl> control) const {
  using namespace observe_detail;
  using Reply = std::expected<std::optional<types::MakeSnapshot>, MakeError>;
  SessionShared& shared = *shared_;
  Clock& clock = *shared.monotonic;

  co_await give_back_memory(runtime);

  // 1. Facts.
  const core::AppSnapshot app = co_await app_snapshot(*core);
  const auto found = runtime::facts(app);
  // Having no facts is not an error: the caller gets success with an empty value, and no
  // controller is made.
  if (!found) co_return Reply{std::nullopt};
  const Facts& facts = *found;
  const exchange::ExchangeSnapshot& market = app.market;
  const std::uint64_t generation = market.catalog_generation;
  const bool link = usable(market);

  // 2. Controller.
  auto made = this->controller(runtime, facts);
  if (!made) co_return std::unexpected(std::move(made.error()));
  const std::shared_ptr<controller::Controller> controller = *made;

  // 3. Account, connection and availability.
  bool key_changed = true;
  {
    const std::lock_guard lock(shared.runtime_mutex);
    const auto& observed = shared.runtime.observed_binding;
    // The link is part of the comparison, so every step without a usable link counts as a change
    // and latches again, even when account and generation are the same.
    key_changed = !(observed && observed->account_id == facts.account_id &&
                    observed->connection_generation == generation && link &&
                    shared.runtime.make_available == facts.make_available);
  }
  if (key_changed) {
    // Publication and the pool are stopped before the new binding is recorded, so the new key is
    // not stored while work for the old one still runs unpaused.
    latch();
    if (control && control->pool()) control->pool()->pause();
    const std::lock_guard lock(shared.runtime_mutex);
    runtime::State& state = shared.runtime;
    state.observed_binding = lifecycle::Binding{facts.account_id, "", generation, 0};
    state.make_available = facts.make_available;
    // Clearing this lets a recovery become due again under the new key, since step 8 refuses one
    // while it is set.
    state.withdrawal_unconfirmed = false;
    state.paused_for_uncertain = false;
    if (!facts.make_available) state.warning = std::string(kUnavailableNotice);
  }

  // 4. Store check.
  // Named, not a temporary inside the co_await: g++ 12 may destroy such a temporary twice.
  const types::Request snapshot_request{facts.account_id, types::Snapshot{}};
  {
    // Only success matters here. The snapshot that is returned is built again in step 12, after
    // this step's changes.
    auto checked = co_await execute(runtime, snapshot_request, facts, control);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
  }

  // 5. Binding and configuration revision.
  std::uint64_t revision = 0;
  {
    auto guard = co_await shared.bound_lock.lock();
    if (!shared.bound) co_return std::unexpected(unavailable());
    revision = shared.bound->saved.configuration_revision;
  }
  bool revision_changed = false;
  {
    const std::lock_guard lock(shared.runtime_mutex);
    auto& last = shared.runtime.last_configuration_revision;
    // The first revision seen is not a change: nothing followed by 7 only stores it, while 7
    // followed by 8 latches.
    revision_changed = last && *last != revision;
    last = revision;
  }
  if (revision_changed) latch();

  // 6. Clock reading.
  {
    const auto server_now = shared.clock->now(market);
    const std::lock_guard lock(shared.runtime_mutex);
    // The server time is paired with the monotonic time at which it was read, so later readers can
    // advance it. A missing server time clears the old reading.
    shared.runtime.server_clock =
        server_now ? std::optional(exchange::ServerClock{*server_now, clock.now()}) : std::nullopt;
  }

  // 7. Capacity.
  if (link) (void)co_await refresh_capacity(runtime, kCapacityAge, facts);

  // An entry left uncertain while publishing blocks every new quote: publication pauses, says why,
  // and the recovery below settles the entry with the exchange.
  if (controller->gate().enabled() && left_uncertain(*controller)) {
    // With the gate no longer enabled, step 8 can find a recovery due within this same step.
    controller->gate().latch();
    const std::lock_guard lock(shared.runtime_mutex);
    // Remembered until the recovery succeeds, when it selects the notice that explains the pause.
    shared.runtime.paused_for_uncertain = true;
    shared.runtime.warning = std::string(kUncertainNotice);
  }

  // 8. Is a recovery due?
  std::shared_ptr<transport::Transport> transport;
  {
    bool due = false;
    {
      const std::lock_guard lock(shared.runtime_mutex);
      const runtime::State& state = shared.runtime;
      // A recovery needs a usable link, an available market and a gate neither enabled nor ready.
      // It is held back while another one runs, while a withdrawal is unconfirmed, or until the
      // retry time has come.
      due = link && facts.make_available && !controller->gate().enabled() &&
            !controller->gate().ready() && !state.withdrawal_unconfirmed &&
            !state.recovery_running &&
            (!state.recovery_not_before || *state.recovery_not_before <= clock.now());
    }
    // Positions must belong to the same generation as the catalog, or the run would reconcile
    // against data from another connection.
    due = due && !market.custom->reconciliation_pending && market.positions_generation == generation;
    // Without a transport for the account the pointer stays empty and step 9 is skipped.
    if (due) transport = transport_for_account(facts.account_id);
  }

  // 9. Recovery run.
  if (transport) {
    std::vector<std::string> rfq_ids;
    // Kept in an optional so that the maker lock can be released as soon as the exchange run ends,
    // before the inbox is updated.
    std::optional<util::async::AsyncMutex::Guard> operation(co_await shared.maker_lock.lock());
    {
      auto guard = co_await shared.bound_lock.lock();
      if (shared.bound) {
        // The ids are collected before the run, so the later closing works from the inbox as it
        // stood then; items added during the run are not in the list.
        for (const auto& [rfq_id, item] : shared.bound->saved.inbox) rfq_ids.push_back(rfq_id);
      }
    }
    bool withdraw_first = false;
    std::expected<recovery::Snapshot, MakeError> outcome = std::unexpected(unavailable());
    std::uint64_t epoch_before = 0;
    {
      {
        const std::lock_guard lock(shared.runtime_mutex);
        shared.runtime.recovery_running = true;
        // A marker left on disk means a withdrawal is still owed, so the run must do that first.
        withdraw_first = shared.runtime.marker_on_disk;
      }
      const RunningFlag running{&shared};
      // Compared again after the run, to tell whether the session moved on while this step was
      // waiting.
      epoch_before = epoch();
      lifecycle::Binding binding{facts.account_id, transport->key_id(), generation, revision};
      outcome = co_await recover_within(controller.get(), transport, std::move(binding),
                                        withdraw_first, &clock, clock.now() + kRecoveryDeadline);
      operation.reset();
    }

    if (!outcome) {
      // A failure from an older epoch sets neither a retry delay nor a warning, as the state now
      // belongs to a newer one.
      if (epoch() != epoch_before) co_return std::unexpected(unavailable());
      const std::lock_guard lock(shared.runtime_mutex);
      runtime::State& state = shared.runtime;
      state.recovery_not_before = clock.now() + kRetryAfter;
      state.withdrawal_unconfirmed = false;
      state.reconciliation_failed = true;
      state.warning = std::string(kRetryingNotice);
    } else {
      if (epoch() != epoch_before) {
        // The result is stale, so the gate is latched again and does not stay ready on the
        // strength of it.
        controller->gate().latch();
        co_return std::unexpected(unavailable());
      }
      const core::AppSnapshot again = co_await app_snapshot(*core);
      // The run took time, so account, connection generation and transport are compared with fresh
      // values before its result is applied.
      if (!again.account_id || *again.account_id != facts.account_id ||
          again.market.catalog_generation != outcome->binding.connection_generation ||
          !transport->current()) {
        controller->gate().latch();
        co_return std::unexpected(unavailable());
      }
      auto closed = co_await close_after_recovery(runtime, std::move(rfq_ids), *outcome, facts);
      if (!closed) co_return std::unexpected(std::move(closed.error()));
      auto applied = co_await apply_recovery(runtime, facts, *outcome);
      if (!applied) co_return std::unexpected(std::move(applied.error()));

      std::error_code ignored;
      // Reached only after the closings and the recovery have both been applied. An earlier error
      // return leaves the marker and its flag alone, so the next recovery withdraws first again.
      std::filesystem::remove(marker(facts.account_id, facts.flavor), ignored);
      const std::lock_guard lock(shared.runtime_mutex);
      runtime::State& state = shared.runtime;
      // Must be computed before the next line moves the outcome away.
      state.last_expiry = latest_expiry(*outcome);
      state.recovery = std::move(*outcome);
      state.withdrawal_unconfirmed = false;
      state.marker_on_disk = false;
      state.reconciliation_failed = false;
      // Reads the uncertain flag before it is cleared below; the other order would always give the
      // plain sync notice.
      state.warning = std::string(state.paused_for_uncertain ? kUncertainSyncedNotice : kSyncedNotice);
      state.paused_for_uncertain = false;
    }
  }

  // 10. Risk refresh while publishing.
  if (controller->gate().enabled()) {
    bool stale = false;
    {
      const std::lock_guard lock(shared.runtime_mutex);
      const runtime::State& state = shared.runtime;
      if (state.recovery) {
        const auto& fresh = state.recovery->risk;
        // Risk is stale when its server time cannot be worked out or when it is 30,000 ms old. A
        // reading of 130,000 against an as-of of 100,000 triggers a refresh; 129,999 does not.
        stale = !fresh.server_now(fresh.risk.as_of) ||
                (state.server_clock && state.server_clock->reading - fresh.risk.as_of >= kRiskAgeMs);
      }
    }
    if (stale) {
      if (auto reader = pricing_transport()) {
        auto risk = co_await reader->risk();
        if (risk) {
          const std::lock_guard lock(shared.runtime_mutex);
          // The lock was released during the request, so the recovery may be gone by now. A failed
          // request keeps the old risk.
          if (shared.runtime.recovery) shared.runtime.recovery->risk = std::move(*risk);
        }
      }
    }
  }

  // 11. Pricing jobs for the items due for one.
  {
    auto scheduled = co_await schedule_jobs(runtime, facts, core, control);
    if (!scheduled) co_return std::unexpected(std::move(scheduled.error()));
  }

  // 12. Result.
  auto result = co_await execute(runtime, snapshot_request, facts, control);
  if (!result) co_return std::unexpected(std::move(result.error()));
  // The session's own monotonic clock is passed because the server reading was stamped with it.
  co_return Reply{decorate(std::move(*result), *controller, clock.now())};
}

// Returns the time of day at which the last quote ends, or nothing when no expiry lies ahead or
// the answer cannot be known.
std::optional<std::string> Session::last_expiry() const {
  using namespace observe_detail;
  SessionShared& shared = *shared_;
  const Clock::time_point now = shared.monotonic->now();
  exchange::ServerClock reading;
  std::optional<std::int64_t> latest;
  {
    const std::lock_guard lock(shared.runtime_mutex);
    const auto& clock_reading = shared.runtime.server_clock;
    // Fractions are dropped, so a reading 4,999 ms old is still used and one of 5,000 ms is
    // refused.
    if (!clock_reading ||
        std::chrono::duration_cast<std::chrono::seconds>(now - clock_reading->taken_at) >=
            kReadingTrusted) {
      return std::nullopt;
    }
    reading = *clock_reading;
    latest = shared.runtime.last_expiry;
  }
  {
    const std::lock_guard lock(shared.controllers_mutex);
    for (const auto& [path, controller] : shared.controllers) {
      auto locked = controller->try_lock_journal();
      // A busy journal could hold a later expiry, so the whole answer is given up instead of a
      // time that may be too early.
      if (!locked) return std::nullopt;
      for (const journal::Mutation& mutation : locked->journal.mutations()) {
        // Only entries in these three phases can extend the answer; the rest are passed over.
        if (mutation.phase != types::OperationPhase::inFlight &&
            mutation.phase != types::OperationPhase::confirmed &&
            mutation.phase != types::OperationPhase::unknown) {
          continue;
        }
        const auto until = journaled_expiry(mutation.payload);
        if (until && (!latest || *until > *latest)) latest = until;
      }
    }
  }
  if (!latest) return std::nullopt;
  // A clock sum that does not fit becomes the largest value, which makes the comparison below
  // return nothing.
  const std::int64_t server_now =
      reading.now_at(now).value_or(std::numeric_limits<std::int64_t>::max());
  if (*latest <= server_now) return std::nullopt;

  // Milliseconds are cut to whole seconds, so 1,999 gives 1 and prints as 00:00:01 UTC.
  const std::time_t seconds = static_cast<std::time_t>(*latest / 1000);
  std::tm utc{};
  if (::gmtime_r(&seconds, &utc) == nullptr) return std::nullopt;
  // The text takes 12 characters and a terminator, which fits in 16.
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d UTC", utc.tm_hour, utc.tm_min, utc.tm_sec);
  return std::string(text);
}

}  // namespace lane_b::make
