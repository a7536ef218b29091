#include "platform/process/children.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

namespace platform::process {

void wait_for_children(std::chrono::milliseconds limit, const std::function<void()>& turn) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kCheckEvery{10};
  const auto deadline = Clock::now() + limit;
  pid_t ended_before = 0;
  for (;;) {
    siginfo_t info{};
    // Looks at an ended child without reaping it: its starter may be about to.
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return;  // no child left
    }
    const pid_t ended = info.si_pid;
    if (ended != 0 && ended == ended_before) {
      ::waitpid(ended, nullptr, WNOHANG);
      ended_before = 0;
      continue;
    }
    ended_before = ended;
    if (Clock::now() >= deadline) {
      // What has ended by now is reaped here, whoever started it.
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      return;
    }
    if (turn) turn();
    std::this_thread::sleep_for(kCheckEvery);
  }
}

}  // namespace platform::process
