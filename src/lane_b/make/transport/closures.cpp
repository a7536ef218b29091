/*
 * Implements the closure channel as a queue under one mutex, which also guards the two flags
 * telling each end that the other is gone. Sender copies share one `ClosureSenders`, whose
 * destruction ends the channel, while the state itself lives as long as either end holds it.
 */
#include "lane_b/make/transport/closures.hpp"

#include <deque>

#include "util/async/detail/wait_queue.hpp"


namespace lane_b::make::transport {

struct ClosureState : util::async::detail::WaitQueue {
  std::deque<exchange::custom::Closed> records;  // under `mutex`
  bool receiver_gone = false;
  bool senders_gone = false;
};

// The sending side's share of the channel: destroyed with the last sender copy.
struct ClosureSenders {
  std::shared_ptr<ClosureState> state;
  ~ClosureSenders() {
    std::lock_guard lock(state->mutex);
    state->senders_gone = true;
    state->wake_all();
  }
};

bool ClosureSender::send(exchange::custom::Closed record) const {
  auto& state = *senders_->state;
  std::lock_guard lock(state.mutex);
  // Checked under the lock that the receiver's destructor takes, so no record is queued after it
  // has cleared them.
  if (state.receiver_gone) return false;
  state.records.push_back(std::move(record));
  state.wake_all();
  return true;
}

ClosureReceiver::~ClosureReceiver() {
  // A moved-from receiver has no state and must not close the channel.
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  state_->records.clear();
}

std::optional<exchange::custom::Closed> ClosureReceiver::try_receive() {
  std::lock_guard lock(state_->mutex);
  if (state_->records.empty()) return std::nullopt;
  auto record = std::move(state_->records.front());
  state_->records.pop_front();
  return record;
}

boost::asio::awaitable<std::optional<exchange::custom::Closed>> ClosureReceiver::receive() {
  auto state = state_;
  // Queued records outlive the senders: with two left, two calls return them and the third returns
  // none.
  co_await util::async::detail::WaitQueue::wait_until(
      state, [&] { return !state->records.empty() || state->senders_gone; });
  co_return try_receive();
}

std::pair<ClosureSender, ClosureReceiver> closure_channel() {
  auto state = std::make_shared<ClosureState>();
  auto senders = std::make_shared<ClosureSenders>();
  senders->state = state;
  return {ClosureSender(std::move(senders)), ClosureReceiver(std::move(state))};
}

}  // namespace lane_b::make::transport
