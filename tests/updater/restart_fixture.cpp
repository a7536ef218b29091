// Restarts itself as the updater does, with children of its own: one that has ended before the
// restart and that no one reaps, and one that ends during it. Prints "before <pid>", then, as the
// new program, "after <pid>", a line "child <pid> <state>" for each child it has, and "end".

#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "updater/launch.hpp"

extern char** environ;

namespace {

constexpr const char* kRestarted = "RESTART_FIXTURE_RESTARTED";

void start(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::printf("could not start %s\n", argv[0]);
    std::exit(1);
  }
}

// The state letter of process `pid` (R, S, Z …).
std::string state_of(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto end = text.rfind(')');
  return end == std::string::npos || end + 2 >= text.size() ? "?" : text.substr(end + 2, 1);
}

}  // namespace

int main() {
  updater::record_launch();
  if (std::getenv(kRestarted) != nullptr) {
    std::printf("after %d\n", static_cast<int>(::getpid()));
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream children(task.path() / "children");
      for (std::string pid; children >> pid;) std::printf("child %s %s\n", pid.c_str(), state_of(pid).c_str());
    }
    std::printf("end\n");
    return 0;
  }
  std::printf("before %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  start({"/bin/true"});
  start({"/bin/sleep", "0.3"});
  // /bin/true has surely ended by now.
  ::usleep(100'000);
  ::setenv(kRestarted, "1", 1);
  updater::restart_recorded();
}
