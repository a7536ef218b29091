#include "util/async/detail/wait_queue.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace util::async::detail {

namespace asio = boost::asio;

// One parked coroutine: its completion handler and a claim on its executor's work.
struct WaitQueue::Parked {
  virtual ~Parked() = default;
  // Resumes the coroutine on its own executor, never inside this call.
  virtual void complete(boost::system::error_code error) = 0;
  std::uint64_t id = 0;
};

namespace {

template <typename Handler>
class ParkedHandler final : public WaitQueue::Parked {
 public:
  explicit ParkedHandler(Handler handler)
      : handler_(std::move(handler)), work_(asio::get_associated_executor(handler_)) {}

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

void WaitQueue::remove(std::uint64_t id) {
  for (auto it = parked_.begin(); it != parked_.end(); ++it) {
    if ((*it)->id != id) continue;
    std::unique_ptr<Parked> found = std::move(*it);
    parked_.erase(it);
    found->complete(asio::error::operation_aborted);
    return;
  }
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
