// The Make lane's part of an explicit Resume: publication comes back only for the configuration
// the user took live, after an exchange sync made with the credential and connection the
// application shows now, at a fresh server time.

#include <algorithm>

#include "agent/agent_control.hpp"
#include "agent/rfq/pool.hpp"
#include "exchange/exchange_snapshot.hpp"
#include "lane_b/make/active.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/counter.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "lane_b/make/store.hpp"
#include "util/async/runtime.hpp"

namespace lane_b::make {

namespace resume_detail {

// Reopens an account's publication gate after a STOP, or refuses with one of the fixed sentences
// here. Session::resume_explicit() compares the request's epoch, the last recovery and the
// exchange snapshot while holding bound_lock, then saves a cleaned store under a new revision. The
// gate opens after that save and the agent's pool after the gate, so a failed save leaves both
// untouched. Session::latch() does not take bound_lock and can raise the epoch at a suspension,
// which is why the epoch is compared before and again after the store is written.
constexpr std::string_view kRetryWithdraw = "Quotes may still be live: Retry withdraw.";
constexpr std::string_view kSuperseded =
    "Resume request was superseded by STOP. Review the current state and Resume again.";
// Given when the STOP came after the store was rewritten; the longer sentence above is given while
// nothing has been changed yet.
constexpr std::string_view kSupersededLate = "Resume superseded by STOP";
constexpr std::string_view kNoSync = "Make exchange sync must complete before Resume";
constexpr std::string_view kNoCredential = "Make credential unavailable";
constexpr std::string_view kStatusChanged = "Make exchange status changed. Wait for exchange sync before Resume.";
constexpr std::string_view kNoServerTime = "Fresh server time unavailable";
constexpr std::string_view kReviewConfiguration =
    "Review the current Make configuration and subscriptions before Resume.";
constexpr std::string_view kNotSaved = "Could not save Make Resume";
constexpr std::string_view kSyncOutOfDate = "Make exchange sync is out of date; check exchange status before Resume";
constexpr std::string_view kPoolRefused = "RFQ pool could not Resume";

// Every desired, unarchived subscription confirmed by the exchange (none at all passes), an
// active policy, and limits the user chose.
bool configuration_complete(const store::Saved& saved) {
  // Session::apply_recovery() sets these states. A wanted subscription whose exchange copy differs
  // in one filter is left `uncertain` there and so fails here, while one with desired_enabled
  // false passes whatever its state.
  const bool subscriptions = std::ranges::all_of(saved.subscriptions, [](const auto& entry) {
    const types::SubscriptionView& s = entry.second;
    return !s.desired_enabled || s.archived || s.remote_state == types::RemoteState::confirmed;
  });
  return subscriptions && saved.policy.active.has_value() && saved.limits_chosen;
}

// The controller of the account: made on the binding's runtime, or the one already made.
std::expected<std::shared_ptr<controller::Controller>, types::MakeError> resume_controller(
    const Session& session, const Facts& facts) {
  // The runtime pointer is copied out so that wire_mutex is released before controllers_mutex is
  // taken further on.
  SessionShared& shared = session.shared();
  util::async::Runtime* runtime = nullptr;
  {
    const std::lock_guard lock(shared.wire_mutex);
    runtime = shared.bound_runtime;
  }
  if (runtime) return session.controller(*runtime, facts);
  // Without a runtime no controller can be created, only found. The key must be built exactly as
  // Session::controller() builds it, the store path with the extension "wire", or an existing
  // controller would be missed.
  std::filesystem::path journal = store::path(session.base_directory(), facts.flavor, facts.account_id);
  journal.replace_extension("wire");
  const std::lock_guard lock(shared.controllers_mutex);
  if (const auto it = shared.controllers.find(journal); it != shared.controllers.end()) return it->second;
  return std::unexpected(types::storage_unavailable());
}

// The next number of the store's counter, off the runtime threads when a runtime is known.
boost::asio::awaitable<std::expected<std::uint64_t, types::MakeError>> next_revision(SessionShared& shared,
                                                                                   std::filesystem::path path) {
  util::async::Runtime* runtime = nullptr;
  {
    const std::lock_guard lock(shared.wire_mutex);
    runtime = shared.bound_runtime;
  }
  // Holding `path` by reference is sound because it is a parameter of this coroutine and lives in
  // its frame until the co_await has finished.
  auto draw = [&path] { return store::identity(path); };
  // Not a conditional expression around the co_await: g++ 12 may destroy its result twice.
  std::expected<std::string, types::MakeError> drawn = std::unexpected(types::storage_unavailable());
  if (runtime) {
    drawn = co_await runtime->blocking(draw);
  } else {
    drawn = draw();
  }
  if (!drawn) co_return std::unexpected(std::move(drawn.error()));
  co_return active::counter_value(*drawn);
}

}  // namespace resume_detail

// Success has two meanings: publication was resumed, or the lane had nothing live to bring back
// and its gate was left as it was. Each failure carries a sentence for the user and leaves the
// runtime warning in place.
boost::asio::awaitable<util::Status> Session::resume_explicit(std::optional<std::uint64_t> expected_epoch,
                                                              exchange::ExchangeSnapshot snapshot,
                                                              std::string account_id,
                                                              std::shared_ptr<agent::AgentControl> control) const {
  using namespace resume_detail;
  SessionShared& shared = *shared_;
  if (withdrawal_pending()) co_return util::fail(std::string(kRetryWithdraw));

  std::optional<recovery::Snapshot> synced;
  {
    // Copied before waiting for bound_lock, so the mutex is not held across a suspension. A
    // latch() that comes in between is caught by the epoch comparison.
    const std::lock_guard lock(shared.runtime_mutex);
    synced = shared.runtime.recovery;
  }

  // Held to the end: the activation, the store and the gate are judged and changed as one.
  auto guard = co_await shared.bound_lock.lock();
  if (!shared.bound || shared.bound->account_id != account_id || shared.bound->corrupt) co_return util::Status{};
  const store::Saved& saved = shared.bound->saved;
  // The user took another configuration live than the one saved now. With 4 activated and 5 saved,
  // the call ends as a success without touching the gate.
  if (saved.activated_configuration != saved.configuration_revision) co_return util::Status{};

  // Judged before the missing sync: latch() raises the epoch and also drops the recovery, and the
  // user should then read about the STOP rather than about a sync. A request without an epoch is
  // refused as well.
  if (!expected_epoch || *expected_epoch != epoch()) co_return util::fail(std::string(kSuperseded));
  if (!synced) co_return util::fail(std::string(kNoSync));
  if (!snapshot.device_key_id) co_return util::fail(std::string(kNoCredential));
  // Built from the values of this moment and compared whole with the binding of the recovery. A
  // sync made at catalog generation 7 does not count once the snapshot shows 8, nor does one made
  // before the configuration revision moved.
  const lifecycle::Binding binding{account_id, *snapshot.device_key_id, snapshot.catalog_generation,
                                   saved.configuration_revision};
  const auto& capability = snapshot.custom->capability;
  // Positions must belong to the same generation as the catalog; positions from 7 beside a catalog
  // from 8 mean the snapshot is only partly refreshed.
  if (!(binding == synced->binding) || !capability || !capability->available || !capability->make_allowed ||
      snapshot.custom->reconciliation_pending || snapshot.positions_generation != snapshot.catalog_generation) {
    co_return util::fail(std::string(kStatusChanged));
  }
  const std::optional<std::int64_t> now = shared.clock->now(snapshot);
  if (!now) co_return util::fail(std::string(kNoServerTime));
  if (!configuration_complete(saved)) co_return util::fail(std::string(kReviewConfiguration));

  const types::Flavor flavor = shared.bound->flavor;
  // Empty facts are enough, since looking up or creating a controller reads just the account and
  // the flavor.
  auto made = resume_controller(*this, runtime::empty_facts(account_id, flavor));
  if (!made) co_return util::fail(std::string(kRetryWithdraw));
  const std::shared_ptr<controller::Controller> controller = std::move(*made);

  // Changes go to a copy, so a failure to draw a revision or to save leaves the bound store as it
  // was.
  store::Saved working = saved;
  // Reviews and drafts made before the STOP are dropped, so none of them carries over into the
  // resumed lane. Items that take_quotes() marked `restored` become `received` again.
  for (auto& [rfq_id, item] : working.inbox) {
    item.quote_review.reset();
    item.draft_quote.reset();
    if (item.status == types::InboxStatus::restored) item.status = types::InboxStatus::received;
  }
  const auto path = store::path(base_directory_, flavor, account_id);
  auto revision = co_await next_revision(shared, path);
  if (!revision) co_return util::fail(std::string(kNotSaved));
  working.revision = *revision;
  if (!store::save(path, working)) co_return util::fail(std::string(kNotSaved));
  shared.bound->saved = std::move(working);

  // The wait for the new revision may have let a STOP in. The saved store then stays as written,
  // but the gate is not opened.
  if (*expected_epoch != epoch()) co_return util::fail(std::string(kSupersededLate));
  if (!controller->gate().resume(binding, *now)) co_return util::fail(std::string(kSyncOutOfDate));
  // Without an agent control or a pool the gate alone is resumed. If the pool refuses, the gate is
  // latched again, so it does not stay open beside a pool that did not resume.
  if (const auto pool = control ? control->pool() : nullptr) {
    if (!pool->resume_after_reconciliation(true)) {
      controller->gate().latch();
      co_return util::fail(std::string(kPoolRefused));
    }
  }
  const std::lock_guard lock(shared.runtime_mutex);
  shared.runtime.warning.reset();
  co_return util::Status{};
}

}  // namespace lane_b::make
