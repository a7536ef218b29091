/*
 * Process and file helpers for tests that start agent programs, plus a private HOME for the whole
 * test binary. Process ids arrive through files: run_until_pid keeps the io_context turning until
 * the file exists, then wait_for_pid polls for a readable number, and ends polls /proc until that
 * process has finished.
 */
#include "agent/support/agent_support.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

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
    // A file that exists but is still empty fails this extraction, so the loop tries again instead
    // of returning 0.
    if (in >> pid) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::optional<pid_t> run_until_pid(boost::asio::io_context& context,
                                   const std::filesystem::path& file) {
  // Clears the stopped state an earlier run may have left; without it run_for would return at once
  // and the rounds would pass with no work done.
  context.restart();
  for (int i = 0; i < 2000 && !std::filesystem::exists(file); ++i)
    context.run_for(std::chrono::milliseconds(5));
  return wait_for_pid(file);
}

bool ends(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    if (stat.empty()) return true;
    // The program name stands in parentheses and may itself hold a ')', so the last one is used:
    // in "42 (a) b) Z 1" the state letter is two places after it.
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

namespace {

// The agent programs run through the user's login shell, which reads the login files of HOME. The
// tests give it an empty home of their own, so that the machine's login files neither slow them
// down nor are disturbed by the children the tests kill.
class PrivateHome final : public testing::Environment {
 public:
  void SetUp() override {
    if (const char* home = ::getenv("HOME")) saved_ = home;
    std::string pattern = (std::filesystem::temp_directory_path() / "agent-home-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real path afterwards. On failure
    // path_ stays empty, and HOME is left as it was.
    if (::mkdtemp(pattern.data())) {
      path_ = pattern;
      ::setenv("HOME", path_.c_str(), 1);
    }
  }
  void TearDown() override {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }

 private:
  std::optional<std::string> saved_;
  std::filesystem::path path_;
};

// Registered during static initialisation, before the tests run; googletest takes ownership and
// deletes it.
[[maybe_unused]] testing::Environment* const kPrivateHome =
    testing::AddGlobalTestEnvironment(new PrivateHome);

}  // namespace
