/*
 * Supplies the coroutine steps behind `Certification::ensure`: a detached check outlives the
 * caller that started it, while `finished_by` bounds only one caller's wait.
 */
#include "agent/rfq/calculation/readiness/certification.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <variant>

namespace agent::rfq::calculation::readiness::detail {

void detach(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
}

boost::asio::awaitable<bool> finished_by(boost::asio::awaitable<void> wait,
                                         util::async::Clock::time_point deadline,
                                         util::async::Clock& clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The first to finish cancels the other. Index 0 is `wait`, so true means it ended before the
  // deadline branch.
  const auto ended = co_await (std::move(wait) || clock.sleep_until(deadline));
  co_return ended.index() == 0;
}

}  // namespace agent::rfq::calculation::readiness::detail
