#include "agent/process/descendants.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace agent::process {
namespace {

// Killed processes waiting to be reaped, as pidfds, with the number of tries left.
struct Reaper {
  std::mutex mutex;
  std::vector<std::pair<int, int>> pending;

  void collect_locked() {
    std::erase_if(pending, [](std::pair<int, int>& entry) {
      siginfo_t info{};
      const int rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(entry.first),
                              &info, WEXITED | WNOHANG);
      // Reaped, or not our child (its own parent reaps it), or tried long enough.
      const bool done = (rc == 0 && info.si_pid != 0) || (rc != 0 && --entry.second <= 0);
      if (done) ::close(entry.first);
      return done;
    });
  }
};

Reaper& reaper() {
  static Reaper instance;
  return instance;
}

std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// The file's contents, or what could be read of them. A process may end between the listing and
// the read (its files then fail with ESRCH): that reads as empty, never as an error.
std::string read_file(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

// Parent of every process, from /proc/<pid>/stat (the field after the command's closing ")").
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    const std::string stat = read_file("/proc/" + std::string(entry->d_name) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    const auto rest = std::string_view(stat).substr(close + 4);  // ") S " then the parent
    const auto parent = parse_pid(rest.substr(0, rest.find(' ')));
    if (parent) out[*pid] = *parent;
  }
  ::closedir(proc);
  return out;
}

bool carries(pid_t pid, const std::string& entry) {
  const std::string environment = read_file("/proc/" + std::to_string(pid) + "/environ");
  std::string_view rest(environment);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    if (rest.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

void become_subreaper() {
  static std::once_flag once;
  std::call_once(once, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1); });
}

void kill_marked_descendants(const std::string& marker) {
  const std::string entry = std::string(kRunMarkerVariable) + "=" + marker;
  const pid_t self = ::getpid();
  for (int round = 0; round < 16; ++round) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& [pid, parent] : parents()) children.emplace(parent, pid);
    std::vector<pid_t> found, queue{self};
    while (!queue.empty()) {
      const pid_t next = queue.back();
      queue.pop_back();
      const auto [from, to] = children.equal_range(next);
      for (auto it = from; it != to; ++it) {
        queue.push_back(it->second);
        if (carries(it->second, entry)) found.push_back(it->second);
      }
    }
    if (found.empty()) break;
    for (const pid_t pid : found) {
      const int pidfd = ::pidfd_open(pid, 0);
      if (pidfd < 0) continue;
      ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
      adopt_for_reaping(pidfd);
    }
  }
  std::lock_guard lock(reaper().mutex);
  reaper().collect_locked();
}

void adopt_for_reaping(int pidfd) {
  if (pidfd < 0) return;
  std::lock_guard lock(reaper().mutex);
  reaper().pending.emplace_back(pidfd, 64);
  reaper().collect_locked();
}

}  // namespace agent::process
