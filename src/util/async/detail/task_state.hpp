#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "util/async/detail/wait_queue.hpp"

namespace util::async::detail {

// One spawned task, shared by its handle and the runtime's registry. The queue holds coroutines
// waiting for its end.
struct TaskState : WaitQueue {
  boost::asio::any_io_executor strand;  // the task's own strand, under `mutex`; empty once ended
  boost::asio::cancellation_signal signal;  // emitted only on `strand`
  bool finished = false;                    // under `mutex`
};

}  // namespace util::async::detail
