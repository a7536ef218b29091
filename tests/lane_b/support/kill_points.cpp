/*
 * Kills a piece of work at each of its system-call stops in turn, so that a caller can check what
 * an interrupted run leaves behind. One uninterrupted run counts the stops; each later run is a
 * new forked child, stepped to its stop, killed and waited for before the check. The counting run
 * completes the work, so its effects are already there when k = 0 starts.
 */
#include "lane_b/support/kill_points.hpp"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace lane_b_test {
namespace {

// A child stopped before `work`, traced with system-call stops.
pid_t start(const std::function<void()>& work) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    work();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFSTOPPED(status)) throw std::runtime_error("the child did not stop");
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  return pid;
}

// Lets the child run to its next system-call stop; false once it has ended.
bool step(pid_t pid) {
  int signal = 0;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal))) != 0) {
      return false;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) || WIFSIGNALED(status)) return false;
    // PTRACE_O_TRACESYSGOOD sets bit 0x80 on system-call stops, which tells them from a real
    // SIGTRAP.
    if (WIFSTOPPED(status) && WSTOPSIG(status) == (SIGTRAP | 0x80)) return true;
    signal = WIFSTOPPED(status) ? WSTOPSIG(status) : 0;  // pass other signals on
  }
}

}  // namespace

int for_each_kill_point(const std::function<void()>& work, const std::function<void(int)>& check) {
  int stops = 0;
  {
    const pid_t pid = start(work);
    while (step(pid)) ++stops;
  }
  // With stops = 4 there are five killed runs, and k = 0 dies before work begins.
  for (int k = 0; k <= stops; ++k) {
    const pid_t pid = start(work);
    bool alive = true;
    for (int i = 0; i < k && alive; ++i) alive = step(pid);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    check(k);
  }
  return stops;
}

}  // namespace lane_b_test
