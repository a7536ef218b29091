// Installing an update: a real core signed in against the simulated exchange, the release peer,
// a scripted dialog and an executable in a temporary folder. The restart is only recorded.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/agent_control.hpp"
#include "core/locked_core.hpp"
#include "core/support/fakes.hpp"
#include "exchange/real/real_exchange.hpp"
#include "exchange/support/sim_exchange.hpp"
#include "lib/core_quit_services.hpp"
#include "lib/support/browser_auth.hpp"
#include "support/answer.hpp"
#include "updater/support/elf.hpp"
#include "updater/support/peer.hpp"
#include "updater/updater.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using exchange::testing::SimExchange;
using nlohmann::json;
using test_support::ReleaseServerProcess;
using namespace std::chrono_literals;

// What happened, in order.
class Steps {
 public:
  void add(std::string step) {
    const std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> all() const {
    const std::lock_guard lock(mutex_);
    return steps_;
  }
  // Searches the copy from all() and takes no lock itself: all() already locks, and a std::mutex
  // must not be locked twice by one thread.
  bool has(const std::string& step) const {
    const auto seen = all();
    return std::find(seen.begin(), seen.end(), step) != seen.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
};

// The Make lane as the shutdown sees it: records its steps; its quotes may refuse to go.
class Lane final : public agent::MakerLifecycle {
 public:
  // The steps are held by reference and must outlive the lane; the core is shared and may be null,
  // which quiesce() tests for.
  Lane(Steps& steps, std::shared_ptr<core::LockedCore> core) : steps_(steps), core_(std::move(core)) {}

  // Atomic because the test's thread sets these switches while coroutines on the runtime's workers
  // read them.
  std::atomic<bool> stuck{false};
  std::atomic<bool> busy{false};
  std::atomic<int> withdrawals{0};

  void latch() override {
    // exchange() returns the earlier value, so only the first call records a step, however often
    // the lane is latched.
    if (!latched_.exchange(true)) steps_.add("agent paused");
  }
  boost::asio::awaitable<util::Status> quiesce() override {
    ++withdrawals;
    // Looks at the core's flag at the moment of withdrawal, so the step's place in the list proves
    // that the flag was set before the quotes went. A retried withdrawal does not record it again.
    if (core_ && core_->core->update_in_progress() && !flag_seen_.exchange(true)) {
      steps_.add("installation flag");
    }
    // Fails after the attempt was counted but before the step is recorded: a stuck lane raises
    // withdrawals and leaves no "quotes withdrawn".
    if (stuck) co_return util::fail("the exchange did not confirm");
    steps_.add("quotes withdrawn");
    co_return util::Status{};
  }
  util::Status persist_override() override {
    steps_.add("marker written");
    return {};
  }
  boost::asio::awaitable<util::Status> wait_idle() override {
    // The install test for a busy lane expects this exact text as the answer of the whole
    // installation, so the two must stay equal.
    if (busy) co_return util::fail("A maker withdrawal is still in flight; installation was not started");
    co_return util::Status{};
  }

 private:
  Steps& steps_;
  std::shared_ptr<core::LockedCore> core_;
  std::atomic<bool> latched_{false};
  std::atomic<bool> flag_seen_{false};
};

// The user in front of the quotes dialog: answers when the test says so.
class Dialog final : public lane_b::make::shutdown::DialogSink {
 public:
  // Raised before the wait begins, so a test can wait for asked == 1 and know that the dialog is
  // open.
  std::atomic<int> asked{0};
  std::atomic<int> answer{-1};  // -1: still deciding; 0: "Retry withdraw"; 1: "Update anyway"

  boost::asio::awaitable<bool> decide(bool update, std::string) override {
    EXPECT_TRUE(update);
    ++asked;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Polls with a timer instead of sleeping, which leaves the worker thread free for other
    // coroutines while the user is undecided.
    while (answer.load() < 0) {
      timer.expires_after(10ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // Takes the answer and returns to "still deciding" in one step, so the next question waits for
    // a new one. With 0 the result is false and the dialog can come back; with 1 it is true.
    co_return answer.exchange(-1) == 1;
  }
};

// The program's file in a folder of its own.
class Executable {
 public:
  Executable() {
    updater_test::write_file(path(), "the running program");
    fs::permissions(path(), fs::perms(0755));
  }
  fs::path path() const { return folder_.path() / "veltrano"; }
  std::string content() const { return updater_test::read_file(path()); }
  unsigned mode() const {
    // Zeroed first, so a stat that fails gives mode 0, which no expected mode matches.
    struct stat status{};
    ::stat(path().c_str(), &status);
    // Drops the file type and keeps the permission, set-id and sticky bits: 0100755 of a regular
    // file becomes 0755.
    return status.st_mode & 07777;
  }
  // Lists whatever is in the folder, so that a temporary file left by an installation shows up
  // beside the program.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.path())) names.push_back(entry.path().filename());
    return names;
  }

 private:
  util_test::TempDir folder_;
};

class Installs : public ::testing::Test {
 protected:
  // The order matters: the core is built on the exchange, the lane on the core, and the agent is
  // given the lane last. Keys and markers are kept in memory.
  void SetUp() override {
    exchange::real::Options options;
    options.http.use_proxy = false;
    exchange_ = exchange::real::RealExchange::create(runtime_, sim_.ws_url(), sim_.http_url(), options).value();
    core_ = std::make_shared<core::LockedCore>(std::make_unique<core::Core>(
        auth_, std::make_unique<core_test::MemoryKeyStore>(std::make_shared<core_test::KeyStoreState>()),
        std::make_unique<core_test::MemorySignOutIntent>(std::make_shared<core_test::MarkerState>()),
        exchange_, "Test laptop"));
    lane_ = std::make_shared<Lane>(steps_, core_);
    agent_->lifecycle().set(lane_);
  }

  void TearDown() override {
    // An installation that asked for its restart never finishes by itself, so its task is
    // cancelled before the exchange is disconnected.
    for (auto& task : tasks_) task.cancel();
    runtime_.block_on(exchange_->disconnect());
  }

  void sign_in() {
    auto begun = core_->core->begin_sign_in();
    ASSERT_TRUE(begun) << begun.error();
    auto start = std::get<core::SignInStart>(std::move(*begun));
    // The decision is handed over before sign_in() runs, because block_on holds this thread until
    // the outcome is there.
    auth_->decide(sim_.create_key());
    auto outcome = runtime_.block_on(start.auth->sign_in(start.device_name));
    ASSERT_TRUE(runtime_.block_on(core_->core->finish_sign_in(std::move(outcome))));
    // The connection comes up on its own after the sign-in, so the helper waits for it; tests that
    // expect a disconnect need it to be up first.
    ASSERT_TRUE(SimExchange::eventually([&] { return connection() == exchange::ConnectionState::connected; }));
  }

  exchange::ConnectionState connection() { return exchange_->subscribe().borrow()->connection; }

  // The update state after a check that found the peer's release.
  std::shared_ptr<UpdateState> found(const ReleaseServerProcess& peer) {
    auto state = std::make_shared<UpdateState>(runtime_, updater_test::settings_for(peer));
    const CheckResult result = runtime_.block_on(check_for_updates_with(*state, core_, {}));
    // EXPECT and not ASSERT: the fatal form returns without a value and does not compile in a
    // function that returns one.
    EXPECT_EQ(result.status, CheckResult::Status::available);
    return state;
  }

  InstallParts parts(std::shared_ptr<UpdateState> state) {
    InstallParts parts;
    parts.state = std::move(state);
    parts.core = core_;
    parts.agent = agent_;
    parts.services = lib::quit_services_over(core_);
    parts.dialog = dialog_;
    parts.executable = executable_.path();
    // Stands in for the restart and inspects the world at that moment. The first two steps are
    // recorded only if their condition already holds, so a restart asked too early shows as a
    // missing entry.
    parts.restart = [this] {
      if (connection() == exchange::ConnectionState::stopped) steps_.add("disconnected");
      if (executable_.content() == release_.content()) steps_.add("file replaced");
      steps_.add("restart asked");
    };
    return parts;
  }

  // Starts "install_update"; its answer arrives in `out` (never, when it restarts).
  void start_install(InstallParts parts, std::shared_ptr<test_support::Answer<util::Status>> out) {
    // As a parameter, the parts move into the coroutine's frame and live as long as it does. The
    // task is kept so that TearDown can cancel it.
    tasks_.push_back(runtime_.spawn(
        [](InstallParts parts, std::shared_ptr<test_support::Answer<util::Status>> out) -> boost::asio::awaitable<void> {
          out->set(co_await install_update_with(std::move(parts)));
        }(std::move(parts), std::move(out))));
  }
  // Only for installations expected to fail: one that reaches the restart never answers and would
  // block the test here. Those go through start_install().
  util::Status install(InstallParts parts) { return runtime_.block_on(install_update_with(std::move(parts))); }

  bool stop_received() {
    // Looks through the WebSocket messages the simulated exchange received; a message without a
    // type counts as an empty one and is passed over.
    for (const auto& entry : sim_.received("ws")) {
      if (entry.value("type", "") == "cancel_all_sheets") return true;
    }
    return false;
  }

  // Declared first because the simulated exchange is built from it; members are destroyed in
  // reverse, so the runtime outlasts all the others.
  util::async::Runtime runtime_{util::async::RuntimeOptions{.workers = 2}};
  SimExchange sim_{runtime_};
  std::shared_ptr<exchange::real::RealExchange> exchange_;
  std::shared_ptr<lib_test::BrowserAuth> auth_ = std::make_shared<lib_test::BrowserAuth>();
  std::shared_ptr<core::LockedCore> core_;
  std::shared_ptr<agent::AgentControl> agent_ = agent::AgentControl::create();
  Steps steps_;
  std::shared_ptr<Lane> lane_;
  std::shared_ptr<Dialog> dialog_ = std::make_shared<Dialog>();
  updater_test::ReleaseFile release_{updater_test::elf_release("release 0.2.19\n")};
  Executable executable_;
  std::vector<util::async::Task> tasks_;
};

TEST_F(Installs, TakesTheMakerDownInOrderThenReplacesTheFileAndAsksForTheRestart) {
  sign_in();
  ReleaseServerProcess peer(release_.path(), "good");
  auto state = found(peer);
  auto answer = std::make_shared<test_support::Answer<util::Status>>();
  start_install(parts(state), answer);
  ASSERT_TRUE(SimExchange::eventually([&] { return steps_.has("restart asked"); }));
  // Compares the whole list, so a step that is missing, repeated or out of order fails the test.
  EXPECT_EQ(steps_.all(), (std::vector<std::string>{"agent paused", "installation flag", "quotes withdrawn",
                                                    "disconnected", "file replaced", "restart asked"}));
  EXPECT_TRUE(stop_received());
  EXPECT_EQ(executable_.content(), release_.content());
  // The mode is the one the old program was given, so the replacement must carry it over and stay
  // executable.
  EXPECT_EQ(executable_.mode(), 0755u);
  EXPECT_EQ(executable_.files(), std::vector<std::string>{"veltrano"});
  EXPECT_EQ(dialog_->asked, 0);
  // A restarting application never answers.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(answer->has_value());
  EXPECT_TRUE(agent_->current_settings().paused);
}

TEST_F(Installs, ABrokenReleaseFailsBeforeAnythingIsStopped) {
  sign_in();
  using updater_test::Elf;
  using updater_test::elf_release;
  struct Case {
    std::string name;
    std::string scenario;
    std::string release;  // the file the peer signs and serves
  };
  const std::string good = release_.content();
  // The first six cases serve a good program and let the peer spoil the manifest, signature or
  // transfer. The last five run the "good" scenario on a file this machine cannot run as a
  // program, so only a look at its contents can refuse it; the last is just 12 bytes long.
  const Case cases[] = {
      {"an archive changed after signing", "archive-changed", good},
      {"another key", "other-key", good},
      {"the legacy signature", "legacy", good},
      {"signed for another version", "other-version", good},
      {"a redirected archive", "archive-redirect", good},
      {"an archive announced too large", "archive-too-large", good},
      {"a program for another machine", "good", elf_release("release 0.2.19\n", Elf::other_machine)},
      {"a program of the other class", "good", elf_release("release 0.2.19\n", Elf::other_class)},
      {"a program of the other data order", "good",
       elf_release("release 0.2.19\n", Elf::other_data_order)},
      {"a script", "good", "#!/bin/sh\necho 'release 0.2.19'\n"},
      {"shorter than a header", "good", elf_release("").substr(0, 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    updater_test::ReleaseFile release(c.release);
    ReleaseServerProcess peer(release.path(), c.scenario);
    // The check still reports each of these releases as available; the fault comes to light only
    // once the installation downloads it.
    auto state = found(peer);
    // An installed release restarts and never answers.
    auto answer = std::make_shared<test_support::Answer<util::Status>>();
    start_install(parts(state), answer);
    // Waits for either ending, so a release that was wrongly installed fails at the next line with
    // a clear message instead of running into the time limit.
    ASSERT_TRUE(SimExchange::eventually([&] { return answer->has_value() || steps_.has("restart asked"); }));
    ASSERT_TRUE(answer->has_value()) << "the release was installed";
    ASSERT_FALSE(answer->value());
    EXPECT_EQ(answer->value().error(), kDownloadFailed);
    // No step at all, not even "agent paused": the download is verified before the maker is
    // touched.
    EXPECT_TRUE(steps_.all().empty());
    EXPECT_FALSE(core_->core->update_in_progress());
    EXPECT_FALSE(core_->core->stopped());
    EXPECT_EQ(connection(), exchange::ConnectionState::connected);
    EXPECT_EQ(executable_.content(), "the running program");
    EXPECT_FALSE(state->installing);
    // Nothing was begun: a check still finds the release.
    state->gate.began.reset();
    EXPECT_EQ(runtime_.block_on(check_for_updates_with(*state, core_, {})).status,
              CheckResult::Status::available);
  }
  EXPECT_FALSE(stop_received());
}

TEST_F(Installs, WithoutAFoundUpdateThereIsNothingToInstall) {
  auto state = std::make_shared<UpdateState>(runtime_, built_in_settings());
  const util::Status answer = install(parts(state));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kUpdateUnavailable);
}

TEST_F(Installs, BytesChangedAfterTheDownloadAreNotInstalled) {
  sign_in();
  ReleaseServerProcess peer(release_.path(), "good");
  auto state = found(peer);
  auto update = state->found().value();
  // Calls the facility directly to obtain a verified archive, which the test then copies and
  // alters before handing it to the installer.
  auto archive = runtime_.block_on(update.facility->download(update.release));
  ASSERT_TRUE(archive) << archive.error();
  std::string altered;
  ASSERT_TRUE((*archive)->read([&altered](std::string_view piece) -> util::Status {
    // The archive is read piece by piece, so the pieces are joined to get the whole content.
    altered += piece;
    return {};
  }));
  // Flips one bit in the middle and leaves the length as it was, so a comparison of sizes alone
  // would not notice.
  altered[altered.size() / 2] ^= 0x01;
  auto altered_file = ArchiveFile::create();
  ASSERT_TRUE(altered_file) << altered_file.error();
  ASSERT_TRUE(altered_file->append(altered));
  bool restarted = false;
  // Built by hand in place of install_update_with(), which would download its own archive. The
  // installer has to verify the bytes once more, as they may differ from those checked at the
  // download.
  VerifiedInstall installer(std::make_shared<const ArchiveFile>(std::move(*altered_file)), update,
                            lib::quit_services_over(core_), executable_.path(),
                            [&restarted] { restarted = true; }, runtime_, util::async::Clock::steady());
  const util::Status answer = runtime_.block_on(installer.install_and_restart());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kInstallFailed);
  EXPECT_FALSE(restarted);
  EXPECT_EQ(executable_.content(), "the running program");
  EXPECT_EQ(executable_.files(), std::vector<std::string>{"veltrano"});
  // The shutdown step ran before: STOP and disconnect.
  EXPECT_TRUE(stop_received());
  EXPECT_EQ(connection(), exchange::ConnectionState::stopped);
}

TEST_F(Installs, AFailedInstallationLeavesTheMakerStoppedForTheRestOfTheRun) {
  sign_in();
  ReleaseServerProcess peer(release_.path(), "good");
  auto state = found(peer);
  // The recorded path is no longer a regular file.
  fs::remove(executable_.path());
  // A directory at the program's path makes the replacement itself fail, after the download and
  // the shutdown have succeeded.
  fs::create_directory(executable_.path());
  const util::Status answer = install(parts(state));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kInstallFailed);
  EXPECT_TRUE(fs::is_directory(executable_.path()));
  // The core's flags outlast the failure while state->installing, which marks a running attempt,
  // is cleared. That is why the check below still answers "installing" and the next install is
  // refused with the core's error, not kAlreadyInProgress.
  EXPECT_TRUE(core_->core->update_in_progress());
  EXPECT_TRUE(core_->core->stopped());
  EXPECT_FALSE(steps_.has("restart asked"));
  EXPECT_FALSE(state->installing);

  state->gate.began.reset();
  EXPECT_EQ(to_json(runtime_.block_on(check_for_updates_with(*state, core_, {}))),
            json({{"status", "installing"}}));
  const util::Status again = install(parts(state));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), core::kUpdateInProgress);
}

TEST_F(Installs, ASecondInstallWhileTheDialogWaitsIsRefusedAndUpdateAnywayGoesOn) {
  sign_in();
  ReleaseServerProcess peer(release_.path(), "good");
  auto state = found(peer);
  lane_->stuck = true;
  auto first = std::make_shared<test_support::Answer<util::Status>>();
  start_install(parts(state), first);
  // Makes sure the first installation is waiting in its dialog before the second one starts;
  // otherwise either could come first.
  ASSERT_TRUE(SimExchange::eventually([&] { return dialog_->asked == 1; }));

  const util::Status second = install(parts(state));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kAlreadyInProgress);
  // The refused call must leave the flag alone, since it belongs to the first installation.
  EXPECT_TRUE(state->installing);

  dialog_->answer = 0;  // "Retry withdraw": a second withdrawal, then the dialog again
  ASSERT_TRUE(SimExchange::eventually([&] { return dialog_->asked == 2; }));
  // One withdrawal before each dialog. The marker is still unwritten, because retrying is not yet
  // a decision to go on without the withdrawal.
  EXPECT_EQ(lane_->withdrawals, 2);
  EXPECT_FALSE(steps_.has("marker written"));
  dialog_->answer = 1;  // "Update anyway"
  ASSERT_TRUE(SimExchange::eventually([&] { return steps_.has("restart asked"); }));
  // "quotes withdrawn" is absent as both attempts failed, and "marker written" takes its place;
  // "installation flag" appears once despite two withdrawals.
  EXPECT_EQ(steps_.all(), (std::vector<std::string>{"agent paused", "installation flag", "marker written",
                                                    "disconnected", "file replaced", "restart asked"}));
  EXPECT_EQ(executable_.content(), release_.content());
}

TEST_F(Installs, ALaneThatDoesNotBecomeIdleInstallsNothing) {
  sign_in();
  ReleaseServerProcess peer(release_.path(), "good");
  auto state = found(peer);
  // Here the withdrawal itself succeeds and the wait for idleness fails, which must end the
  // installation before STOP is sent and the file is touched.
  lane_->busy = true;
  const util::Status answer = install(parts(state));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "A maker withdrawal is still in flight; installation was not started");
  EXPECT_EQ(executable_.content(), "the running program");
  EXPECT_FALSE(steps_.has("restart asked"));
  EXPECT_FALSE(stop_received());
}

TEST_F(Installs, APendingSignInRefusesTheUpdateWithTheAgentPaused) {
  ReleaseServerProcess peer(release_.path(), "good");
  auto state = found(peer);
  // Begun and left unfinished on purpose: the open sign-in is what the installation must refuse.
  auto begun = core_->core->begin_sign_in();
  ASSERT_TRUE(begun) << begun.error();
  const util::Status answer = install(parts(state));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Finish or cancel sign-in and complete credential cleanup before updating.");
  // The agent is paused before the core is asked and stays paused after the refusal, while the
  // core's own flag is never left set.
  EXPECT_TRUE(agent_->current_settings().paused);
  EXPECT_FALSE(core_->core->update_in_progress());
  EXPECT_EQ(executable_.content(), "the running program");
  EXPECT_FALSE(state->installing);
}

}  // namespace
}  // namespace updater
