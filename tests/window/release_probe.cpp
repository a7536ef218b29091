// The release the updater's window test installs: a program of this machine that writes to the
// file named by RELEASE_RAN its process id, its arguments, one a line, and a line
// "child <pid> <state>" for each child process it has.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// The state letter of process `pid` (R, S, Z …).
std::string state_of(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto end = text.rfind(')');
  return end == std::string::npos || end + 2 >= text.size() ? "?" : text.substr(end + 2, 1);
}

}  // namespace

int main(int argc, char** argv) {
  const char* report = std::getenv("RELEASE_RAN");
  if (report == nullptr) return 2;
  std::ofstream out(report);
  out << ::getpid() << '\n';
  for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (std::string pid; children >> pid;) out << "child " << pid << ' ' << state_of(pid) << '\n';
  }
  return out ? 0 : 1;
}
