// The run's limits through the real engine: memory, output, files, descriptors, CPU and wall time,
// the gate, and what is left after a run ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/rfq/calculation/engine.hpp"
#include "agent/rfq/calculation/sandbox/inspect.hpp"
#include "calculation/support/calculation_support.hpp"
#include "util/support/coroutines.hpp"
#include "util/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using agent::rfq::calculation::Budget;
using agent::rfq::calculation::Engine;
using agent::rfq::calculation::Error;
using agent::rfq::calculation::Output;
using agent::rfq::calculation::Sampler;
using calculation_test::real_engine;
using calculation_test::error_of;
using calculation_test::run;

// Drives the engine's monitored run with tight budgets and checks which error, text and leftovers
// come out. `execute` is the common path: it resumes the shared registry, runs the code under
// `base_` and checks that the folder is empty again, so a test that uses it also tests the
// cleanup. A test can swap the memory sampler to fail or to delay the gate. The runtime and
// cancellation tests call the engine directly and check the folder themselves, the latter because
// it must step the io_context while the run is still going.
class Limits : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(real_engine()); }

  // Every run goes into `base_`, which must be empty again after it. A stopped run leaves the
  // registry paused; like a job's next calculation, the next run resumes it first.
  std::expected<Output, Error> execute(const std::string& code, Budget budget = {},
                                       Sampler sampler = {}, bool self_check = false,
                                       std::chrono::steady_clock::duration deadline = 20s) {
    registry_->resume();
    boost::asio::io_context context;
    auto result = run(context, real_engine()->execute_monitored(
                                   std::chrono::steady_clock::now() + deadline,
                                   nlohmann::json::object(), code, budget, registry_, base_.path(),
                                   std::move(sampler), self_check));
    EXPECT_TRUE(std::filesystem::is_empty(base_.path())) << "a run folder was left behind";
    return result;
  }

  util_test::TempDir base_;
  // Shared by the runs of one test, and kept here so that the cancellation test can ask it for the
  // child's pid.
  std::shared_ptr<agent::process::ProcessGroups> registry_ =
      std::make_shared<agent::process::ProcessGroups>();
};

TEST_F(Limits, StopTheRunWithTheirOwnError) {
  struct Case {
    std::string name;
    std::string code;
    Budget budget;
    std::optional<Error> expected;
  };
  // The bytearray is filled with zeros, so its 192 MB become resident, and the sleep keeps the
  // process alive long enough to be sampled. The output limit counts standard error too, and holds
  // even for a script that would end normally: 5000 characters and a newline are 5001 bytes
  // against 4096. The endless loop gives Incomplete here, while the same code and budget succeed
  // with the self-check flag in the CPU probe test below.
  const std::vector<Case> cases = {
      {"memory past the budget", "x = bytearray(192 * 1024 * 1024)\nimport time\ntime.sleep(10)",
       Budget{.memory_mb = 64}, Error::MemoryLimit},
      {"output past the limit", "print('x' * 100000)", Budget{.output_bytes = 4096},
       Error::OutputLimit},
      {"standard error alone past the limit", "import sys\nsys.stderr.write('x' * 100000)",
       Budget{.output_bytes = 4096}, Error::OutputLimit},
      {"a successful exit past the limit", "print('x' * 5000)", Budget{.output_bytes = 4096},
       Error::OutputLimit},
      {"wall time", "import time\ntime.sleep(10)", Budget{.wall_time = 500ms}, Error::TimeLimit},
      {"an exception", "raise SystemExit(3)", Budget{}, Error::Incomplete},
      {"cpu time outside the self-check", "while True: pass", Budget{.cpu_seconds = 1},
       Error::Incomplete},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(execute(c.code, c.budget)), c.expected) << c.name;
}

TEST_F(Limits, RefuseLargeFilesAndManyDescriptors) {
  // Python ignores SIGXFSZ, so crossing the file size limit surfaces as EFBIG instead of killing
  // the process. The 65536 bytes are far above the 4096 allowed, and the flush makes sure they
  // reach the kernel before ALLOWED could print.
  const auto file = execute(
      "import errno\n"
      "try:\n"
      "    f = open('large.bin', 'wb'); f.write(b'x' * 65536); f.flush(); print('ALLOWED')\n"
      "except OSError as e:\n"
      "    print('DENIED' if e.errno == errno.EFBIG else 'WRONG_ERROR')\n",
      Budget{.file_bytes = 4096});
  ASSERT_TRUE(file);
  EXPECT_EQ(file->text, "DENIED");
  // The list keeps the file objects alive. Without it Python would close each file at once and the
  // loop would never run out of descriptors. Reopening one name is enough, since each open takes a
  // new descriptor.
  const auto descriptors = execute(
      "import errno\n"
      "files = []\n"
      "try:\n"
      "    for _ in range(100): files.append(open('fd-test', 'wb'))\n"
      "    print('ALLOWED')\n"
      "except OSError as e:\n"
      "    print('DENIED' if e.errno == errno.EMFILE else 'WRONG_ERROR')\n");
  ASSERT_TRUE(descriptors);
  EXPECT_EQ(descriptors->text, "DENIED");
}

TEST_F(Limits, CpuProbeEndsByTheCpuSignalWithinItsGrace) {
  const auto started = std::chrono::steady_clock::now();
  // The fourth argument is the self-check flag, which turns the end by the CPU limit into a
  // success.
  const auto result = execute("while True: pass", Budget{.cpu_seconds = 1}, {}, true, 30s);
  // The message is evaluated just on failure, so error() is not called on a result that holds a
  // value.
  EXPECT_TRUE(result) << agent::rfq::calculation::message(result.error());
  // 10 seconds is well below the 30 second deadline, so passing means that the deadline did not
  // end the run.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(Limits, PrintedTextIsCleanedLineByLine) {
  // The code writes to the underlying buffer because the text layer would not accept the raw byte
  // 0xFF.
  const auto result = execute(
      "import sys\n"
      "sys.stdout.buffer.write(b'a\\r\\nb\\n\\n  \\t\\nc\\xff\\n')\n");
  ASSERT_TRUE(result);
  // The carriage return after "a" goes, the line of blanks and a tab becomes empty but keeps its
  // place, the invalid byte becomes U+FFFD, and the final newline is dropped.
  EXPECT_EQ(result->text, "a\nb\n\n\nc\xEF\xBF\xBD");
}

TEST_F(Limits, NoCodeRunsWithoutAnObservedChild) {
  // A deadline already past: nothing starts.
  EXPECT_EQ(error_of(execute("print(1)", {}, {}, false, -1s)), Error::TimeLimit);
  // A sampler that never samples: the gate never opens.
  EXPECT_EQ(error_of(execute("print('must not run')", {},
                             [](std::uint32_t) { return std::pair<bool, std::uint64_t>(false, 0); })),
            Error::MemoryUnobserved);
}

TEST_F(Limits, TheGateOpensOnlyAfterTheFirstSample) {
  // The first sample answers after 300 ms; a watcher records the order in which the gate file and
  // the runner's "began" file appear.
  std::atomic<bool> stop{false};
  // Written by the watcher alone and read after the join, so these need no lock; `stop` is the one
  // value both threads use while the watcher runs.
  std::optional<std::chrono::steady_clock::time_point> observed_at, began_at;
  bool began_before_observed = false;
  const auto base = base_.path();
  std::thread watcher([&] {
    while (!stop) {
      std::error_code ignored;
      // The error code overload keeps a failure to open the folder from throwing inside the
      // thread, which would end the whole test program.
      for (const auto& run_dir : std::filesystem::directory_iterator(base, ignored)) {
        const bool observed = std::filesystem::exists(run_dir.path() / "control/observed", ignored);
        const bool began = std::filesystem::exists(run_dir.path() / "work/began", ignored);
        if (observed && !observed_at) observed_at = std::chrono::steady_clock::now();
        if (began && !began_at) {
          began_at = std::chrono::steady_clock::now();
          if (!observed) began_before_observed = true;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  bool first = true;
  // The half second of sleep keeps the run folder in place long enough for the watcher, which
  // polls about once a millisecond, to see both files before cleanup.
  const auto result = execute("import time\ntime.sleep(0.5)\nprint('ran')", {},
                              [&first](std::uint32_t pid) {
                                // Just the first sample is delayed; the later ones return real
                                // sizes at once, so the run is monitored normally.
                                if (first) {
                                  first = false;
                                  std::this_thread::sleep_for(300ms);
                                }
                                return agent::rfq::calculation::sandbox::rss(pid);
                              });
  // Stop and join come before the first ASSERT, which would leave the function: destroying a
  // thread that is still joinable ends the program.
  stop = true;
  watcher.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "ran");
  ASSERT_TRUE(observed_at && began_at);
  EXPECT_FALSE(began_before_observed);
  // `started` is taken before the run and the first sample takes at least 300 ms, so a gate file
  // seen earlier would mean that the gate did not wait for it.
  EXPECT_GE(*observed_at - started, 300ms);
  // Equality is allowed because one pass of the watcher may find both files, and it stamps the
  // gate file first.
  EXPECT_LE(*observed_at, *began_at);
}

TEST_F(Limits, AChangedRuntimeRunsNothing) {
  // A copy, so the shared engine keeps its own record. One byte more than the recorded size is
  // enough to make the new engine invalid.
  auto runtime = real_engine()->runtime();
  runtime.size += 1;
  const Engine engine(runtime);
  EXPECT_FALSE(engine.is_valid());
  boost::asio::io_context context;
  const auto result = run(context, engine.execute(std::chrono::steady_clock::now() + 10s,
                                                  nlohmann::json::object(), "print(1)", {},
                                                  registry_, base_.path()));
  EXPECT_EQ(error_of(result), Error::Unavailable);
  EXPECT_TRUE(std::filesystem::is_empty(base_.path()));
}

TEST_F(Limits, ACancelledCallerLeavesNoFolderAndNoProcess) {
  boost::asio::io_context context;
  // The coroutine takes its arguments by value, so its frame keeps the engine, registry and path
  // alive while it is suspended.
  auto task = [](std::shared_ptr<const Engine> engine,
                 std::shared_ptr<agent::process::ProcessGroups> registry,
                 std::filesystem::path base) -> boost::asio::awaitable<void> {
    co_await engine->execute(std::chrono::steady_clock::now() + 20s, nlohmann::json::object(),
                             "import time\ntime.sleep(10)", {}, registry, base);
  };
  util_test::Started started(context, task(real_engine(), registry_, base_.path()));
  std::optional<pid_t> child;
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The coroutine advances only while the context runs, so the test steps it in 10 ms slices. It
  // cancels once there is both a child and a run folder; earlier there would be nothing to clean
  // up.
  while (std::chrono::steady_clock::now() < until) {
    context.run_for(10ms);
    child = registry_->current_pid();
    if (child && !std::filesystem::is_empty(base_.path())) break;
  }
  ASSERT_TRUE(child);
  started.cancel();
  const auto settle_until = std::chrono::steady_clock::now() + 5s;
  // Cancelling just asks for the stop. The context has to keep running so that the coroutine can
  // end the child and remove its folder.
  while (!started.outcome().done && std::chrono::steady_clock::now() < settle_until)
    context.run_for(10ms);
  EXPECT_TRUE(started.outcome().done);
  EXPECT_TRUE(std::filesystem::is_empty(base_.path()));
  // The child is gone: no such process, or at most a zombie about to be reaped.
  bool gone = false;
  // Up to 500 rounds of 10 ms, about 5 seconds. In /proc the state letter follows the command name
  // in parentheses, as in "123 (name) Z 1", and the stat file of a vanished process reads as empty
  // text.
  for (int i = 0; i < 500 && !gone; ++i) {
    const auto stat = std::filesystem::path("/proc") / std::to_string(*child) / "stat";
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    gone = text.empty() || text.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(Limits, FoldersTheCodeLockedAreRemovedToo) {
  // Mode 0 forbids listing and entering a folder; 0o300 allows creating files in it but not
  // listing them. For an unprivileged user, cleanup therefore cannot simply walk the tree. The
  // check for leftovers is the one in `execute`. Root is not held back by these modes.
  const auto result =
      execute("import os\nos.mkdir('sealed', 0)\nos.mkdir('hidden', 0o300)\n"
              "open('hidden/file', 'w').write('x')\nos.mkdir('hidden/inner', 0)\nprint('made')");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "made");
}

}  // namespace
