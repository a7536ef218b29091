// Closing one RFQ locally when the exchange reports it ended.

#include "agent/rfq/pool.hpp"
#include "lane_b/make/active.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/inbox.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"

namespace lane_b::make {

// Ends one RFQ in three places in turn: the running state, the saved inbox and the controller's
// journal. The first stage cancels its pricing work under plain mutexes, and the second writes a
// closed inbox item to the store. The journal is counted and the epoch watchers are woken only
// when that write was needed and succeeded. A report for another account or flavor, or one already
// applied, returns success without going further.
boost::asio::awaitable<std::expected<void, types::MakeError>> Session::close_rfq(
    util::async::Runtime& runtime, std::string account_id, types::Flavor flavor,
    std::string rfq_id, std::string reason) const {
  SessionShared& shared = *shared_;
  {
    std::optional<runtime::RunningJob> job;
    {
      // Held for the whole block, so the wire that was checked stays in place while the state is
      // cleared. The runtime and pool mutexes are taken one after the other inside it.
      const std::lock_guard wire_lock(shared.wire_mutex);
      if (!shared.wire || !shared.wire->bearer || shared.wire->bearer->account() != account_id ||
          shared.wire->flavor != flavor) {
        co_return std::expected<void, types::MakeError>{};
      }
      {
        const std::lock_guard runtime_lock(shared.runtime_mutex);
        runtime::State& state = shared.runtime;
        // The id is recorded even when no job exists, and erasing an absent id does nothing.
        state.closed_rfq_ids.insert(rfq_id);
        state.claimed_slots.erase(rfq_id);
        state.approvals.erase(rfq_id);
        state.retries.erase(rfq_id);
        if (const auto it = state.jobs.find(rfq_id); it != state.jobs.end()) {
          // Moved out so that the cancel below runs after runtime_mutex is released.
          job = std::move(it->second);
          state.jobs.erase(it);
        }
      }
      {
        const std::lock_guard pool_lock(shared.pool_mutex);
        if (const auto pool = shared.pool.lock()) pool->cancel_rfq(rfq_id);
      }
      if (job) job->task.cancel();
    }
  }

  const Facts facts = runtime::empty_facts(account_id, flavor);
  {
    auto guard = co_await shared.bound_lock.lock();
    if (!shared.bound || shared.bound->account_id != account_id || shared.bound->flavor != flavor ||
        shared.bound->corrupt) {
      co_return std::expected<void, types::MakeError>{};
    }
    store::Saved& saved = shared.bound->saved;
    const auto it = saved.inbox.find(rfq_id);
    // An item closed for a different reason still passes and has its reason replaced.
    if (it == saved.inbox.end() ||
        (it->second.status == types::InboxStatus::closed && it->second.reason == inbox::kClosedReason)) {
      co_return std::expected<void, types::MakeError>{};
    }
    // The cached store changes only once the file holds the change.
    store::Saved working = saved;
    types::InboxItem& item = working.inbox.at(rfq_id);
    item.status = types::InboxStatus::closed;
    item.draft_quote.reset();
    item.quote_review.reset();
    item.request_token.clear();
    item.reason = std::string(inbox::kClosedReason);
    auto written = co_await active::save(runtime, *this, facts, working);
    // The cached item is still unchanged here, so a repeated call tries the write again.
    if (!written) co_return std::unexpected(std::move(written.error()));
    saved = std::move(working);
  }

  auto controller = this->controller(runtime, facts);
  if (!controller) co_return std::unexpected(std::move(controller.error()));
  {
    auto locked = co_await (*controller)->lock_journal();
    auto counted = locked.journal.record_closed(reason);
    if (!counted) co_return std::unexpected(std::move(counted.error()));
  }

  shared.epoch_channel.notify();  // wakes its watchers, value unchanged
  co_return std::expected<void, types::MakeError>{};
}

}  // namespace lane_b::make
