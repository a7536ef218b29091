// Taking the Make lane live. `reviewGoLive` shows what would go live and issues a one-time token
// for exactly that state; `goLive` with the token records the configuration as activated and
// resumes publication through the core; `resume` resumes again, without a new review, while the
// activated configuration is still the current one.

#include <mutex>

#include "core/locked_core.hpp"
#include "lane_b/make/active.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/id.hpp"
#include "lane_b/make/item_actions/actions.hpp"
#include "lane_b/make/session_shared.hpp"
#include "lane_b/make/subscriptions.hpp"

namespace lane_b::make::item_actions {

namespace go_live_detail {

// The version ties a go-live review to the policy it was made under; none when no policy is
// active.
std::optional<std::uint64_t> active_policy(const types::MakeSnapshot& snapshot) {
  if (!snapshot.policy.active) return std::nullopt;
  return snapshot.policy.active->version;
}

}  // namespace go_live_detail

boost::asio::awaitable<Done> resume_guarded(Frame& frame) {
  util::Status resumed;
  {
    auto guard = co_await frame.core->mutex.lock();
    // The core's lock stays held across this wait and is released before the result is judged.
    resumed = co_await frame.core->core->resume_guarded(frame.epoch);
  }
  if (!resumed) co_return std::unexpected(unavailable());
  co_return Done{};
}

Done review_go_live(Frame& frame) {
  // Readiness is read from the decorated copy, while the review is built from the plain snapshot,
  // the same form go_live compares it with.
  const types::MakeSnapshot decorated = frame.session.decorate(frame.snapshot, *frame.controller);
  if (!decorated.readiness.can_go_live) return std::unexpected(unavailable());
  auto token = id();
  if (!token) return std::unexpected(std::move(token.error()));
  const auto policy = go_live_detail::active_policy(frame.snapshot);
  if (!policy) return std::unexpected(unavailable());
  types::GoLiveReview review{std::move(*token), frame.snapshot.configuration_revision,
                             subscriptions::go_live_list(frame.snapshot.subscriptions), *policy,
                             frame.snapshot.settings};

  SessionShared& shared = frame.session.shared();
  const std::lock_guard lock(shared.runtime_mutex);
  // The epoch is read again just before storing: a request begun at epoch 5 leaves no review
  // behind once the latch has moved to 6.
  if (frame.session.epoch() != frame.epoch) return std::unexpected(unavailable());
  // Replaces an earlier pending review, so only the latest token can go live.
  shared.runtime.go_live = runtime::PendingGoLive{std::move(review), frame.epoch};
  return {};
}

boost::asio::awaitable<Done> go_live(Frame& frame, types::GoLive action) {
  SessionShared& shared = frame.session.shared();
  types::GoLiveReview review;
  {
    // No co_await inside this block: a std::mutex must be unlocked by the thread that locked it,
    // and a coroutine may resume on another. The review is copied out for use afterwards.
    const std::lock_guard lock(shared.runtime_mutex);
    const auto& pending = shared.runtime.go_live;
    if (!pending || pending->epoch != frame.epoch ||
        !pending->review.matches(action.review_token, frame.snapshot.configuration_revision,
                                 frame.snapshot.settings, go_live_detail::active_policy(frame.snapshot))) {
      co_return std::unexpected(unavailable());
    }
    review = pending->review;
  }
  const types::MakeSnapshot decorated = frame.session.decorate(frame.snapshot, *frame.controller);
  // The token matched, but readiness or the reviewed subscription versions may no longer hold, so
  // both are checked again.
  if (!decorated.readiness.can_go_live ||
      subscriptions::go_live_stale(review.subscription_versions, decorated.subscriptions)) {
    co_return std::unexpected(unavailable());
  }

  {
    auto guard = co_await shared.bound_lock.lock();
    // Another account may have been bound while this waited for the lock.
    if (!shared.bound || shared.bound->account_id != frame.facts.account_id) co_return std::unexpected(unavailable());
    // Changes go to a copy that replaces the bound state only after the save succeeds, so a failed
    // save leaves no activation in memory.
    store::Saved working = shared.bound->saved;
    // Resume compares against this mark: activated at 7, it refuses once the configuration
    // revision is 8.
    working.activated_configuration = working.configuration_revision;
    if (auto saved = co_await active::save(frame.runtime, frame.session, frame.facts, working); !saved) {
      co_return std::unexpected(std::move(saved.error()));
    }
    shared.bound->saved = std::move(working);
  }

  // A failed resumption keeps the activation and the review: Resume may follow without a new one.
  if (auto resumed = co_await resume_guarded(frame); !resumed) co_return resumed;
  {
    const std::lock_guard lock(shared.runtime_mutex);
    // Spends the token: a repeated goLive with it finds no pending review.
    shared.runtime.go_live.reset();
  }
  frame.session.prepare_ai_if_relevant(frame.runtime, frame.control);
  co_return Done{};
}

boost::asio::awaitable<Done> resume(Frame& frame) {
  SessionShared& shared = frame.session.shared();
  {
    // The bound lock ends with this block, before the resumption takes the core's lock.
    auto guard = co_await shared.bound_lock.lock();
    if (!shared.bound || !shared.bound->saved.activated_configuration ||
        *shared.bound->saved.activated_configuration != shared.bound->saved.configuration_revision) {
      co_return std::unexpected(unavailable());
    }
  }
  if (auto resumed = co_await resume_guarded(frame); !resumed) co_return resumed;
  frame.session.prepare_ai_if_relevant(frame.runtime, frame.control);
  co_return Done{};
}

}  // namespace lane_b::make::item_actions
