#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "util/async/clock.hpp"

namespace agent {
class RuntimeControl;
}
namespace agent::runner {
class RunAgent;
}

namespace agent::scheduler {

inline constexpr std::chrono::seconds kBaseInterval{600};
inline constexpr std::chrono::seconds kTurnLimit{180};

// The delay before the next strategy run after `failures` consecutive usage limits (0 to 3).
std::chrono::seconds delay_for(int failures);

// The loop that starts agent turns: the strategy run every 600 s while the agent is enabled,
// configured and not paused (backing off after usage limits), the runs the controller queues, one
// turn at a time, each bounded to 180 s and cancelled by any change of the settings. Returns when
// one of the controller's channels closes.
boost::asio::awaitable<void> schedule(std::shared_ptr<RuntimeControl> control,
                                      std::shared_ptr<runner::RunAgent> runner,
                                      util::async::Clock& clock = util::async::Clock::steady());

// The task body: detects the installed programs, hands them to the controller, then schedules.
boost::asio::awaitable<void> run(std::shared_ptr<RuntimeControl> control,
                                 std::shared_ptr<runner::RunAgent> runner,
                                 util::async::Clock& clock = util::async::Clock::steady());

}  // namespace agent::scheduler
