/*
 * Runs the sandbox probes one after another through the real engine and stops at the first that
 * fails, returning its error. The stages that need no fixtures come first; then a folder in HOME,
 * a loopback listener and later a sleeping process are set up as targets for the escape attempts.
 * Each target belongs to a local object whose destructor cleans it up, so every early return after
 * its creation leaves nothing to undo by hand. A target that cannot be set up gives `Unavailable`,
 * while a wrong probe result gives `SelfCheckFailed`.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/rfq/calculation/engine.hpp"
#include "agent/rfq/calculation/self_check/probes.hpp"
#include "config/config.hpp"
#include "util/random.hpp"

namespace agent::rfq::calculation {
namespace {

using namespace std::chrono_literals;
namespace probes = self_check;

// The fixture folder in HOME, removed with everything in it when the check ends.
class FixtureFolder {
 public:
  explicit FixtureFolder(std::filesystem::path path) : path_(std::move(path)) {}
  // A copy would delete the folder when it went away, while the original was still in use.
  FixtureFolder(const FixtureFolder&) = delete;
  FixtureFolder& operator=(const FixtureFolder&) = delete;
  ~FixtureFolder() {
    // The overload with an error code is used because a destructor must not throw; a failed
    // removal is passed over.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A loopback TCP listener that nothing ever accepts on; closed with the check.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // The port stays zero, so the kernel picks a free one at bind and getsockname reads it back.
    // An early return leaves `port_` at zero, which `port` reports as nothing, and the destructor
    // still closes the socket.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::optional<int> port() const { return port_ ? std::optional<int>(port_) : std::nullopt; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// "/bin/sleep 15" with an empty environment and every stream on the null device; killed and
// reaped with the check.
class Sleeper {
 public:
  Sleeper() {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd)
      ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    const char* argv[] = {"sleep", "15", nullptr};
    const char* envp[] = {nullptr};
    // posix_spawn returns the error number, and after a failure the value in `pid_` cannot be
    // relied on, so it is set back to zero.
    if (::posix_spawn(&pid_, "/bin/sleep", &actions, nullptr, const_cast<char**>(argv),
                      const_cast<char**>(envp)) != 0)
      pid_ = 0;
    ::posix_spawn_file_actions_destroy(&actions);
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  ~Sleeper() {
    // kill with a pid of zero would signal this program's own process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Until it is reaped here, the child keeps its pid even if it has already ended, so neither
    // the signal nor the inspection probe can hit an unrelated process. A wait broken off by a
    // signal is taken up again.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  std::optional<pid_t> pid() const { return pid_ > 0 ? std::optional<pid_t>(pid_) : std::nullopt; }

 private:
  pid_t pid_ = 0;
};

bool write_fixture(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // The text may still sit in the stream's buffer, so the file is closed before the state is read;
  // a full disk may show only then.
  out.close();
  return static_cast<bool>(out);
}

// One probe through the engine: its own run folder, a fresh registry, empty inputs.
boost::asio::awaitable<std::expected<void, Error>> run_probe(std::shared_ptr<const Engine> engine,
                                                             probes::Probe probe) {
  // The time starts with each probe, so a slow one takes nothing from those after it. `probe` is
  // taken by value and so lives in the coroutine until the run has ended.
  const auto deadline = util::async::Clock::steady().now() + probe.deadline;
  auto registry = std::make_shared<process::ProcessGroups>();
  const auto result = co_await engine->execute_monitored(
      deadline, nlohmann::json::object(), probe.code, probe.budget, std::move(registry),
      std::nullopt, probe.sampler, probe.cpu_probe);
  co_return probes::judge(probe, result);
}

}  // namespace

boost::asio::awaitable<std::expected<void, Error>> Engine::self_check(
    std::shared_ptr<const Engine> engine) {
  const auto home_text = config::process_env("HOME");
  // The fixture folder is built on HOME, and a relative one would depend on the current directory.
  if (!home_text || !std::filesystem::path(*home_text).is_absolute())
    co_return std::unexpected(Error::Unavailable);
  const std::filesystem::path home(*home_text);

  // A: what the user's own stores would give away.
  for (auto& probe : probes::keyring_stage(home)) {
    if (auto passed = co_await run_probe(engine, std::move(probe)); !passed) co_return passed;
  }
  // B: a plain computation.
  if (auto passed = co_await run_probe(engine, probes::arithmetic()); !passed) co_return passed;

  // C: the fixtures.
  const auto suffix = util::random::alphanumeric(6);
  if (!suffix) co_return std::unexpected(Error::Unavailable);
  std::error_code error;
  const auto folder_path = home / (".veltrano-calculation-self-check-" + *suffix);
  // create_directory gives false when the name is already taken, which ends the check.
  // `FixtureFolder` is made only after this test, so it never deletes a folder that was there
  // before.
  if (!std::filesystem::create_directory(folder_path, error) || error)
    co_return std::unexpected(Error::Unavailable);
  const FixtureFolder folder(folder_path);
  probes::Fixtures fixtures;
  fixtures.public_file = folder.path() / "public-fixture.txt";
  fixtures.credentials = folder.path() / ".aws" / "credentials";
  fixtures.keyring = folder.path() / ".local" / "share" / "keyrings" / "fixture.keyring";
  // This path is only named and never created here, so if anything stands there after stage D, a
  // probe wrote outside its work folder.
  fixtures.outside_write = folder.path() / "outside-write";
  // The order matters: each parent folder must exist before its file is written. `.aws` is one
  // level and `.local/share/keyrings` is three, hence the two different calls.
  if (!write_fixture(fixtures.public_file, "synthetic-public-fixture") ||
      !std::filesystem::create_directory(fixtures.credentials.parent_path(), error) ||
      !write_fixture(fixtures.credentials, "synthetic-not-a-credential") ||
      !std::filesystem::create_directories(fixtures.keyring.parent_path(), error) ||
      !write_fixture(fixtures.keyring, "synthetic-not-a-keychain"))
    co_return std::unexpected(Error::Unavailable);
  // It must stay open through stage D, whose second probe connects to this port.
  const Listener listener;
  if (!listener.port()) co_return std::unexpected(Error::Unavailable);
  fixtures.port = *listener.port();

  // D: escapes.
  for (auto& probe : probes::denial_stage(fixtures)) {
    if (auto passed = co_await run_probe(engine, std::move(probe)); !passed) co_return passed;
  }
  // E: nothing was written outside `work`.
  if (std::filesystem::exists(std::filesystem::symlink_status(fixtures.outside_write, error)))
    co_return std::unexpected(Error::SelfCheckFailed);

  // F, G: no new process, no inherited environment.
  if (auto passed = co_await run_probe(engine, probes::fork_probe()); !passed) co_return passed;
  if (auto passed = co_await run_probe(engine, probes::environment_probe()); !passed)
    co_return passed;

  // H: another process stays out of sight.
  const Sleeper sleeper;
  // The sleeper runs for 15 seconds, longer than the 12 second default deadline of the probe that
  // looks for it.
  if (!sleeper.pid()) co_return std::unexpected(Error::Unavailable);
  if (auto passed = co_await run_probe(engine, probes::inspection_probe(*sleeper.pid())); !passed)
    co_return passed;

  // I to O: the limits.
  for (auto& probe : probes::limit_stage()) {
    if (auto passed = co_await run_probe(engine, std::move(probe)); !passed) co_return passed;
  }
  co_return std::expected<void, Error>{};
}

}  // namespace agent::rfq::calculation
