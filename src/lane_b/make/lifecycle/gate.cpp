/*
 * Decides whether actions may run, using an epoch number, an enabled flag and the last completed
 * sync. A latch raises the epoch, disables the gate and drops the sync, so work holding the older
 * epoch is refused. Reopening takes two steps in order: a sync completed for the current epoch,
 * then a resume with the same binding inside that sync's window. Flag and sync are guarded by one
 * mutex, while running actions learn of a latch through the channel.
 */
#include "lane_b/make/lifecycle/gate.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <limits>
#include <variant>


namespace lane_b::make::lifecycle {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t kWindowMs = 60'000;

std::unexpected<MakeError> refused() { return std::unexpected(gate_refusal()); }

}  // namespace

MakeError gate_refusal() {
  return MakeError(types::ErrorCode::unavailable, types::sentence::kUnavailable);
}

Gate::Gate(const util::async::Clock& clock) : clock_(clock) {}

std::int64_t Gate::elapsed_ms(util::async::Clock::time_point since) const {
  // Whole milliseconds of a nanosecond count: always within a signed 64-bit number.
  const auto elapsed = clock_.now() - since;
  // A start time later than the clock's present reading counts as age zero, never negative.
  if (elapsed <= util::async::Clock::duration::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

std::expected<void, MakeError> Gate::check(std::uint64_t epoch) const {
  std::lock_guard lock(mutex_);
  if (epoch != epoch_.load() || !state_.enabled) return refused();
  return {};
}

void Gate::latch() {
  std::lock_guard lock(mutex_);
  state_.enabled = false;
  state_.sync.reset();
  // Published while the lock is held, so a guard woken by the new epoch finds the gate disabled.
  channel_.send(epoch_.fetch_add(1) + 1);
}

bool Gate::ready() const {
  std::lock_guard lock(mutex_);
  return state_.sync && state_.sync->epoch == epoch_.load() &&
         elapsed_ms(state_.sync->synced_at) < kWindowMs;
}

bool Gate::enabled() const {
  std::lock_guard lock(mutex_);
  return state_.enabled;
}

std::expected<void, MakeError> Gate::complete(std::uint64_t epoch, Binding binding, std::int64_t as_of,
                                              std::int64_t until,
                                              util::async::Clock::time_point synced_at) {
  std::lock_guard lock(mutex_);
  if (as_of <= 0 || epoch != epoch_.load()) return refused();
  std::int64_t end = 0;
  // The window must be exactly 60,000 ms: as_of 1,000,000 is accepted only with until 1,060,000.
  if (__builtin_add_overflow(as_of, kWindowMs, &end) || end != until) return refused();
  if (elapsed_ms(synced_at) >= kWindowMs) return refused();
  state_.sync = Sync{std::move(binding), synced_at, epoch, as_of, until};
  return {};
}

std::expected<void, MakeError> Gate::resume(const Binding& binding, std::int64_t floor) {
  std::lock_guard lock(mutex_);
  if (!state_.sync) return refused();
  const Sync& sync = *state_.sync;
  std::int64_t estimate = 0;
  if (__builtin_add_overflow(sync.as_of, elapsed_ms(sync.synced_at), &estimate)) {
    estimate = std::numeric_limits<std::int64_t>::max();
  }
  // The floor can only move the estimate forward. With as_of 1,000,000 and 20,000 ms elapsed the
  // estimate is 1,020,000; a floor of 1,060,000 raises it to until, which is refused.
  if (floor > estimate) estimate = floor;
  if (sync.epoch != epoch_.load() || !(binding == sync.binding)) return refused();
  if (estimate < sync.as_of || estimate >= sync.until) return refused();
  state_.enabled = true;
  return {};
}

asio::awaitable<std::expected<void, MakeError>> Gate::guard_action(
    std::uint64_t epoch, asio::awaitable<std::expected<void, MakeError>> action) {
  // Subscribed first: the value present now counts as seen, so only a later latch wakes it.
  auto receiver = channel_.subscribe();
  // Catches a latch that came before the subscription, which the receiver would not report.
  if (epoch_.load() != epoch) co_return refused();
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (receiver.changed() || std::move(action));
  if (outcome.index() == 0) co_return refused();
  // The action may finish first although a latch has already happened; its result is then
  // discarded, so a refusal does not prove that the action had no effect.
  if (epoch_.load() != epoch) co_return refused();
  co_return std::move(std::get<1>(outcome));
}

}  // namespace lane_b::make::lifecycle
