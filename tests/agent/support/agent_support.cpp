#include "agent/support/agent_support.hpp"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

namespace agent_test {

std::filesystem::path fake(const std::string& name) {
  return std::filesystem::path(VELTRANO_TEST_DIR) / "fakes" / name;
}

std::optional<pid_t> wait_for_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

bool ends(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    if (stat.empty()) return true;
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<nlohmann::json> recorded_calls(const std::filesystem::path& log) {
  std::vector<nlohmann::json> out;
  for (const auto& entry : std::filesystem::directory_iterator(log)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    out.push_back(nlohmann::json::parse(in));
  }
  return out;
}

}  // namespace agent_test
