#include "util/async/detail/wait_queue.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <utility>

namespace util::async::detail {

namespace asio = boost::asio;

namespace {

// The coroutines parked for one execution context. When the context shuts down it destroys them
// with everything else it still holds: a parked coroutine is not kept by the context but by its
// queue, and a coroutine that owns its queue (directly, or through whoever owns the queue) would
// otherwise keep itself alive once nothing can wake it.
class ParkedService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ParkedService(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<WaitQueue>& queue, std::uint64_t parked) {
    std::lock_guard lock(mutex_);
    entries_.emplace(Key{queue.get(), parked}, queue);
  }

  void erase(const WaitQueue* queue, std::uint64_t parked) {
    std::lock_guard lock(mutex_);
    entries_.erase(Key{queue, parked});
  }

  // Each queue is locked alone (never under this service's lock), and each coroutine is destroyed
  // outside its queue's lock: destroying it may reach other queues, or this one.
  void shutdown() override {
    std::map<Key, std::weak_ptr<WaitQueue>> entries;
    {
      std::lock_guard lock(mutex_);
      entries.swap(entries_);
    }
    for (auto& [key, weak] : entries) {
      const auto queue = weak.lock();
      if (!queue) continue;
      auto parked = queue->take(key.second);
      parked.reset();
    }
  }

 private:
  using Key = std::pair<const WaitQueue*, std::uint64_t>;

  std::mutex mutex_;
  std::map<Key, std::weak_ptr<WaitQueue>> entries_;  // under `mutex_`
};

}  // namespace

// One parked coroutine: its completion handler and a claim on its executor's work, registered
// with its executor's context while it waits.
struct WaitQueue::Parked {
  virtual ~Parked() {
    if (service) service->erase(queue, id);
  }
  // Resumes the coroutine on its own executor, never inside this call.
  virtual void complete(boost::system::error_code error) = 0;
  std::uint64_t id = 0;
  const WaitQueue* queue = nullptr;
  ParkedService* service = nullptr;
};

namespace {

template <typename Handler>
class ParkedHandler final : public WaitQueue::Parked {
 public:
  explicit ParkedHandler(Handler handler)
      : handler_(std::move(handler)), work_(asio::get_associated_executor(handler_)) {}

  // Counts the coroutine as parked for its executor's context.
  void enlist(const std::shared_ptr<WaitQueue>& queue) {
    auto& context = asio::query(work_.get_executor(), asio::execution::context);
    service = &asio::use_service<ParkedService>(context);
    this->queue = queue.get();
    service->add(queue, id);
  }

  void complete(boost::system::error_code error) override {
    auto executor = asio::get_associated_executor(handler_);
    asio::post(executor, asio::append(std::move(handler_), error));
    work_.reset();
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

}  // namespace

WaitQueue::WaitQueue() = default;

WaitQueue::~WaitQueue() = default;

bool WaitQueue::empty() const { return parked_.empty(); }

bool WaitQueue::wake_one(boost::system::error_code error) {
  if (parked_.empty()) return false;
  std::unique_ptr<Parked> first = std::move(parked_.front());
  parked_.pop_front();
  first->complete(error);
  return true;
}

void WaitQueue::wake_all(boost::system::error_code error) {
  while (wake_one(error)) {
  }
}

std::unique_ptr<WaitQueue::Parked> WaitQueue::take(std::uint64_t id) {
  std::lock_guard lock(mutex);
  return extract(id);
}

std::unique_ptr<WaitQueue::Parked> WaitQueue::extract(std::uint64_t id) {
  for (auto it = parked_.begin(); it != parked_.end(); ++it) {
    if ((*it)->id != id) continue;
    std::unique_ptr<Parked> found = std::move(*it);
    parked_.erase(it);
    return found;
  }
  return nullptr;
}

void WaitQueue::remove(std::uint64_t id) {
  if (auto found = extract(id)) found->complete(asio::error::operation_aborted);
}

asio::awaitable<void> WaitQueue::park(std::shared_ptr<WaitQueue> queue,
                                      std::function<bool()> ready) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [&queue, &ready](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto parked = std::make_unique<ParkedHandler<decltype(handler)>>(std::move(handler));
        std::lock_guard lock(queue->mutex);
        if (ready()) {
          parked->complete({});
          return;
        }
        parked->id = ++queue->next_id_;
        if (slot.is_connected()) {
          // Runs where the cancellation is emitted; the entry may already be gone (woken), in
          // which case there is nothing to do.
          slot.assign([weak = std::weak_ptr<WaitQueue>(queue),
                       id = parked->id](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto strong = weak.lock()) {
              std::lock_guard cancel_lock(strong->mutex);
              strong->remove(id);
            }
          });
        }
        parked->enlist(queue);
        queue->parked_.push_back(std::move(parked));
      },
      asio::use_awaitable);
}

asio::awaitable<void> WaitQueue::wait_until(std::shared_ptr<WaitQueue> queue,
                                            std::function<bool()> ready) {
  for (;;) {
    {
      std::lock_guard lock(queue->mutex);
      if (ready()) co_return;
    }
    co_await park(queue, ready);
  }
}

}  // namespace util::async::detail
