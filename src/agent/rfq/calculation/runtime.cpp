/*
 * Decides whether a Python interpreter may run calculations and records how its file looked at
 * that moment. Discovery checks the kernel, then hands fixed paths to verify(), which resolves the
 * candidate, runs a short probe and compares the prefix it reports. Only a candidate that passes
 * reaches describe(), whose size and times unchanged() later compares with a fresh reading.
 */
#include "agent/rfq/calculation/runtime.hpp"

#include <sys/stat.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/process/runner.hpp"
#include "agent/rfq/calculation/sandbox/limits.hpp"

namespace agent::rfq::calculation {
namespace {

// The one trusted runtime: Debian's, never the one on PATH.
constexpr std::string_view kCandidate = "/usr/bin/python3";
constexpr std::string_view kTrustedFolder = "/usr/bin";
constexpr std::string_view kTrustedPrefix = "/usr";
constexpr std::size_t kMaxProbeOutput = 4096;
constexpr auto kProbeLimit = std::chrono::seconds(3);

// True when `path` lies under `root`, comparing whole components.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  // Whole components keep /usr/bin2/x from passing as being under /usr/bin. A path equal to the
  // root passes; a root ending in a slash has an empty last component and matches nothing below
  // it.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Keeps a child's standard output up to a limit, and whether it went past it.
class StdoutOnly final : public process::StreamObserver {
 public:
  void feed(int stream, std::string_view chunk) override {
    std::lock_guard lock(mutex_);
    if (stream != 0) return;
    // A chunk that would cross the limit is dropped whole: with 4000 bytes held, 96 more fit but
    // 97 do not. The flag is never cleared, so text() then withholds even what was kept.
    if (text_.size() + chunk.size() > kMaxProbeOutput) {
      too_long_ = true;
      return;
    }
    text_.append(chunk);
  }
  void end(int) override {}
  std::optional<std::string> text() const {
    std::lock_guard lock(mutex_);
    if (too_long_) return std::nullopt;
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
  bool too_long_ = false;
};

}  // namespace

std::optional<Runtime> Runtime::describe(std::filesystem::path executable,
                                         std::filesystem::path prefix) {
  struct stat info {};
  if (::stat(executable.c_str(), &info) != 0) return std::nullopt;
  Runtime runtime;
  runtime.executable = std::move(executable);
  runtime.prefix = std::move(prefix);
  runtime.size = static_cast<std::uint64_t>(info.st_size);
  runtime.modified_seconds = info.st_mtim.tv_sec;
  runtime.modified_nanos = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
  return runtime;
}

bool Runtime::unchanged() const {
  const auto now = describe(executable, prefix);
  return now && now->size == size && now->modified_seconds == modified_seconds &&
         now->modified_nanos == modified_nanos;
}

boost::asio::awaitable<std::optional<Runtime>> Runtime::discover() {
  // Asked first, so no interpreter is started on a kernel that cannot confine it.
  if (!sandbox::kernel_can_fence()) co_return std::nullopt;
  co_return co_await verify(std::string(kCandidate), std::string(kTrustedFolder),
                            std::string(kTrustedPrefix));
}

boost::asio::awaitable<std::optional<Runtime>> Runtime::verify(
    std::filesystem::path candidate, std::filesystem::path trusted_folder,
    std::filesystem::path trusted_prefix) {
  std::error_code error;
  const auto executable = std::filesystem::canonical(candidate, error);
  // Links are resolved before the folder check, so a link in the trusted folder that leads outside
  // it is refused.
  if (error || !lies_under(executable, trusted_folder)) co_return std::nullopt;

  process::Command command;
  command.program = executable.string();
  command.clear_env = true;
  // -I ignores Python's environment variables and the user's site folder, and -S skips the site
  // module, so neither can alter the answer.
  for (const char* argument :
       {"-I", "-S", "-c", "import json,sys; print(json.dumps({'prefix':sys.base_prefix}))"})
    command.arg(argument);
  auto observer = std::make_shared<StdoutOnly>();
  util::async::Watch<std::uint64_t> never(0);
  const auto ran = co_await process::within(
      process::run_registered(std::move(command), never.subscribe(), nullptr, observer, true),
      kProbeLimit);
  if (!ran || !*ran || (*ran)->cancelled || !(*ran)->success) co_return std::nullopt;
  const auto text = observer->text();
  if (!text) co_return std::nullopt;
  // With exceptions off, bad JSON becomes a discarded value that fails is_object(). The order
  // below matters: reading a missing key of a const object is undefined.
  const auto answer = nlohmann::json::parse(*text, nullptr, false);
  if (!answer.is_object() || !answer.contains("prefix") || !answer["prefix"].is_string())
    co_return std::nullopt;
  const auto prefix = std::filesystem::canonical(answer["prefix"].get<std::string>(), error);
  // trusted_prefix is compared as given, so callers must pass it in canonical form.
  if (error || prefix != trusted_prefix || !lies_under(executable, prefix)) co_return std::nullopt;
  co_return describe(executable, prefix);
}

}  // namespace agent::rfq::calculation
