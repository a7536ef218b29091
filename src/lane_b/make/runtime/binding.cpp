// The latch, the binding to the device credential, the controllers and the withdrawal-pending
// marker of the Make session.

#include <utility>
#include <vector>

#include "agent/rfq/pool.hpp"
#include "exchange/exchange_client.hpp"
#include "exchange/exchange_snapshot.hpp"
#include "keychain/device_key.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/marker.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "lane_b/make/store.hpp"
#include "util/async/runtime.hpp"

namespace lane_b::make {

namespace binding_detail {

// Switches the Make lane off and ties it to a device credential. Session::latch() is the common
// stop: it raises the epoch, latches the gates, pauses the pool and discards the runtime state a
// resume would rely on. Both bind_credential() and clear_credential() cancel the closure watcher
// and latch before they touch the wire, so the old credential is retired with publication already
// stopped. Where wire_mutex and runtime_mutex are held together, wire_mutex is taken first, and
// new code must keep that order to avoid a deadlock.
constexpr std::string_view kRetryWithdraw = "Quotes may still be live: Retry withdraw.";
constexpr std::string_view kPreviousExit =
    "A previous exit left withdrawal unconfirmed. Exchange sync and explicit Resume are required.";

std::string long_warning() {
  return std::string(kRetryWithdraw) + " " + std::string(kPreviousExit);
}

// The task is moved out under the lock and cancelled after it is released, so cancelling does not
// run while runtime_mutex is held.
void abort_watcher(SessionShared& shared) {
  util::async::Task watcher;
  {
    const std::lock_guard lock(shared.runtime_mutex);
    watcher = std::move(shared.runtime.closure_watcher);
  }
  watcher.cancel();
}

}  // namespace binding_detail

void Session::latch() const {
  SessionShared& shared = *shared_;
  // fetch_add returns the old value, so going from 4 to 5 sends 5. The number is raised before the
  // send because a woken request compares the stored epoch to decide whether to give up.
  const std::uint64_t epoch = shared.epoch.fetch_add(1) + 1;
  shared.epoch_channel.send(epoch);

  // The pointers are copied so that the gates are latched without holding controllers_mutex, and
  // each controller stays alive meanwhile.
  std::vector<std::shared_ptr<controller::Controller>> controllers;
  {
    const std::lock_guard lock(shared.controllers_mutex);
    for (const auto& [path, controller] : shared.controllers) controllers.push_back(controller);
  }
  for (const auto& controller : controllers) controller->gate().latch();

  {
    const std::lock_guard lock(shared.pool_mutex);
    // The pool is held weakly; if it is already gone there is nothing to pause.
    if (const auto pool = shared.pool.lock()) pool->pause();
  }

  // Declared outside the locked block so that the cancelled jobs are destroyed after runtime_mutex
  // is released.
  std::map<std::string, runtime::RunningJob> jobs;
  {
    const std::lock_guard lock(shared.runtime_mutex);
    runtime::State& state = shared.runtime;
    // Without a recovery Session::resume_explicit() refuses, so each latch calls for a new
    // exchange sync before publication can return.
    state.recovery.reset();
    state.go_live.reset();
    state.claimed_slots.clear();
    state.approvals.clear();
    state.retries.clear();
    for (auto& [rfq_id, job] : state.jobs) job.task.cancel();
    jobs = std::exchange(state.jobs, {});
  }
}

void Session::bind_credential(util::async::Runtime& runtime, const keychain::DeviceKey& key,
                              util::async::WatchReceiver<std::uint64_t> generation,
                              std::shared_ptr<exchange::ExchangeClient> exchange,
                              types::Flavor flavor) const {
  SessionShared& shared = *shared_;
  binding_detail::abort_watcher(shared);
  latch();

  std::shared_ptr<transport::Bearer> bound;
  std::optional<transport::ClosureReceiver> closures;
  std::optional<util::async::WatchReceiver<exchange::ExchangeSnapshot>> snapshots;
  {
    const std::lock_guard wire_lock(shared.wire_mutex);
    // The old bearer is deactivated before a new one is made. If there is no gateway, or the new
    // bearer cannot be created, the returns below leave the session with no wire at all.
    if (auto old = std::exchange(shared.wire, std::nullopt); old && old->bearer) {
      old->bearer->deactivate();
    }
    // Set even when no gateway exists: resume_controller() and next_revision() read it to find the
    // runtime.
    shared.bound_runtime = &runtime;
    if (!shared.gateway) return;
    auto bearer = transport::Bearer::create(shared.gateway, key.duplicate(), std::move(generation));
    if (!bearer) return;
    // A marker whose presence cannot be checked counts as present: quotes may still be live.
    const bool marked = marker::exists(marker(bearer->account(), flavor));
    // The sending end goes into the bearer and the receiving end to the watcher started below,
    // which is how closures travel from one to the other.
    auto [sender, receiver] = transport::closure_channel();
    closures.emplace(std::move(receiver));
    if (exchange) snapshots.emplace(exchange->subscribe());
    bound = std::make_shared<transport::Bearer>(
        transport::Bearer::with_closures(std::move(*bearer), std::move(sender)));
    bound->set_exchange_client(exchange);
    shared.wire = runtime::Wire{bound, flavor};

    const std::lock_guard runtime_lock(shared.runtime_mutex);
    runtime::State& state = shared.runtime;
    state.observed_binding.reset();
    state.capacity = capacity_sync::State{};
    state.make_available = false;
    // A marker on disk sets the warning but not this flag. withdrawal_pending() therefore stays
    // false and an explicit Resume can go ahead after a sync; its success clears the warning.
    state.withdrawal_unconfirmed = false;
    state.marker_on_disk = marked;
    state.warning = marked ? std::optional(binding_detail::long_warning()) : std::nullopt;
    state.closed_rfq_ids.clear();
  }

  // Without an exchange client there is no snapshot to follow and no closure to watch for.
  if (!snapshots) return;
  // Spawned after both mutexes are released. The wire keeps its own reference to the bearer, so
  // `bound` can be moved away.
  util::async::Task watcher = runtime.spawn(watch_closures(*this, runtime, std::move(bound),
                                                           std::move(*snapshots),
                                                           std::move(*closures), flavor));
  // Receives any watcher stored in the meantime and outlives the lock, so that task is not
  // destroyed under runtime_mutex.
  util::async::Task earlier;
  {
    const std::lock_guard lock(shared.runtime_mutex);
    earlier = std::exchange(shared.runtime.closure_watcher, std::move(watcher));
  }
}

// The warning, the marker flag and an unconfirmed withdrawal are left standing, because dropping
// the credential does not prove that the quotes are gone.
void Session::clear_credential() const {
  SessionShared& shared = *shared_;
  binding_detail::abort_watcher(shared);
  latch();
  {
    const std::lock_guard lock(shared.wire_mutex);
    if (auto old = std::exchange(shared.wire, std::nullopt); old && old->bearer) {
      old->bearer->deactivate();
    }
  }
  const std::lock_guard lock(shared.runtime_mutex);
  shared.runtime.observed_binding.reset();
}

std::expected<std::shared_ptr<controller::Controller>, types::MakeError> Session::controller(
    util::async::Runtime& runtime, const Facts& facts) const {
  std::filesystem::path journal = store::path(base_directory_, facts.flavor, facts.account_id);
  journal.replace_extension("wire");
  // Held through the creation, so two callers cannot make two controllers for the same journal. A
  // failed creation is not stored, and the next call tries again.
  const std::lock_guard lock(shared_->controllers_mutex);
  if (const auto it = shared_->controllers.find(journal); it != shared_->controllers.end()) {
    return it->second;
  }
  auto made =
      controller::Controller::create(runtime, facts.account_id, journal, *shared_->monotonic);
  if (!made) return std::unexpected(made.error());
  shared_->controllers.emplace(journal, *made);
  return *made;
}

// Both the check in bind_credential() and the write in persist_override() use this path, so a
// marker written for an account and flavor is found at their next binding.
std::filesystem::path Session::marker(std::string_view account_id, types::Flavor flavor) const {
  return marker::path(store::path(base_directory_, flavor, account_id));
}

util::Status Session::persist_override() const {
  SessionShared& shared = *shared_;
  // Held during the write, so the binding cannot change between choosing the path and setting the
  // flag.
  const std::lock_guard wire_lock(shared.wire_mutex);
  if (!shared.wire || !shared.wire->bearer) return util::fail("Maker binding unavailable");
  const std::filesystem::path path = marker(shared.wire->bearer->account(), shared.wire->flavor);
  // A bare file name is refused, as it would put the marker into the working directory.
  if (!path.has_parent_path()) return util::fail("Maker marker unavailable");
  if (auto written = marker::write(path); !written) return written;
  const std::lock_guard runtime_lock(shared.runtime_mutex);
  // Set only after the write succeeded, so the flag does not claim a marker that was not written.
  shared.runtime.marker_on_disk = true;
  return {};
}

bool Session::withdrawal_pending() const {
  const std::lock_guard lock(shared_->runtime_mutex);
  return shared_->runtime.withdrawal_unconfirmed;
}

std::optional<std::string> Session::warning() const {
  const std::lock_guard lock(shared_->runtime_mutex);
  return shared_->runtime.warning;
}

}  // namespace lane_b::make
