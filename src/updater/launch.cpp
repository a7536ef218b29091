#include "updater/launch.hpp"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/process/children.hpp"

extern char** environ;

namespace updater {
namespace {

Launch& launch_record() {
  static Launch launch;
  return launch;
}

}  // namespace

void record_launch() {
  Launch& launch = launch_record();
  std::error_code error;
  launch.executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) launch.executable.clear();
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  launch.arguments.clear();
  std::size_t start = 0;
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    launch.arguments.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

const Launch& recorded_launch() { return launch_record(); }

void restart_recorded(const std::function<void()>& turn) {
  // The new program starts without the children of this one, which it could never reap.
  platform::process::wait_for_children(kChildrenLimit, turn);
  const Launch& launch = launch_record();
  std::vector<char*> argv;
  for (const std::string& argument : launch.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The release inherits only the standard streams. Descriptors are marked to close on exec rather
  // than closed here: other threads (the web view's) still use theirs until the exec, and after a
  // failed one until the exit below. Kernels without the flag close them now.
  if (::syscall(SYS_close_range, 3u, UINT_MAX, CLOSE_RANGE_CLOEXEC) != 0)
    ::syscall(SYS_close_range, 3u, UINT_MAX, 0u);
  if (!launch.executable.empty() && !launch.arguments.empty()) {
    ::execve(launch.executable.c_str(), argv.data(), environ);
  }
  const int failure = launch.executable.empty() ? ENOENT : errno;
  std::fprintf(stderr, "Veltrano: could not restart after the update: %s\n", std::strerror(failure));
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace updater
