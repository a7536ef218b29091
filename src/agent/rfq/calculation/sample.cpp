#include "agent/rfq/calculation/sample.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "agent/rfq/calculation/sandbox/inspect.hpp"

namespace agent::rfq::calculation {

namespace {

// True when the child `pid` has ended or is ending: a wait that neither blocks nor reaps sees
// it; it no longer exists; or it is our own child, leader of its group, and a zombie or dead.
bool has_ended(std::uint32_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == static_cast<pid_t>(pid))
    return true;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  const auto task = sandbox::task_info(pid);
  return task && task->parent == ::getpid() && task->group == static_cast<pid_t>(pid) &&
         (task->state == 'Z' || task->state == 'X');
}

}  // namespace

Sample memory_sample(std::uint32_t pid, bool gate_open, bool sampled, std::uint64_t resident) {
  if (sampled) return {Sample::Kind::Resident, resident, Error::MemoryUnobserved};
  if (gate_open && has_ended(pid)) return {Sample::Kind::Exited, 0, Error::MemoryUnobserved};
  return {Sample::Kind::Failed, 0, Error::MemoryUnobserved};
}

}  // namespace agent::rfq::calculation
