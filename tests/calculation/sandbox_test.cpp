// The fence's rules text, the supervisor's sample judgement, the output capture and process
// inspection.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "agent/rfq/calculation/capture.hpp"
#include "agent/rfq/calculation/engine.hpp"
#include "agent/rfq/calculation/sample.hpp"
#include "agent/rfq/calculation/sandbox/inspect.hpp"
#include "agent/rfq/calculation/sandbox/policy.hpp"
#include "calculation/support/calculation_support.hpp"
#include "util/support/temp_dir.hpp"

// Checks the parts around a run on their own, mostly without starting the engine: the text of the
// fence's rules and its quoting of paths, the verdict on a memory sample, the reading of process
// data, and the count of captured output. The policy tests go from a single path, to a full rules
// text, to real runs in oddly named folders, where a path that cannot be quoted must come out as
// Unavailable. The memory test takes one child through running, ended and reaped, and its steps
// depend on that order.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using agent::rfq::calculation::Error;
using agent::rfq::calculation::Sample;
namespace sandbox = agent::rfq::calculation::sandbox;

TEST(SandboxPolicy, QuotesPathsOrRefusesThem) {
  struct Case {
    std::string path;
    // Empty when the path must be refused rather than escaped.
    std::optional<std::string> quoted;
  };
  // Quotes and backslashes are escaped and valid non-ASCII text passes unchanged. Refused are
  // control characters, including DEL and the two-byte U+0085, and bytes that are not UTF-8, such
  // as 0xFF.
  const std::vector<Case> cases = {
      {"/tmp/run", R"("/tmp/run")"},
      {"/tmp/a\"b\\c", R"("/tmp/a\"b\\c")"},
      {"/tmp/caf\xC3\xA9", "\"/tmp/caf\xC3\xA9\""},
      {"/tmp/line\nfeed", std::nullopt},
      {"/tmp/del\x7F", std::nullopt},
      {"/tmp/next\xC2\x85line", std::nullopt},
      {"/tmp/not\xFFutf8", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sandbox::quote(c.path), c.quoted) << c.path;
}

TEST(SandboxPolicy, NamesEveryPathOfTheRunOnce) {
  agent::rfq::calculation::Runtime runtime{"/usr/bin/python3.11", "/usr", 1, 0, 0};
  // The quote in the folder name shows that the paths of the run are escaped when they enter the
  // rules; an unescaped one would end the string early and change the rule.
  const sandbox::RunPaths paths{"/tmp/r\"x/work", "/tmp/r\"x/control/runner.py",
                                "/tmp/r\"x/control/request.json", "/tmp/r\"x/control/observed"};
  const auto text = sandbox::policy(runtime, paths);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("(version 1)\n(deny default)\n"));
  EXPECT_TRUE(text->ends_with("\n"));
  // `subpath` covers a folder with everything below it, `literal` one exact path. So the work
  // folder is opened as a tree, while the control files are named one by one.
  for (const auto* needle :
       {R"((subpath "/tmp/r\"x/work"))", R"((literal "/tmp/r\"x/control/runner.py"))",
        R"((literal "/tmp/r\"x/control/request.json"))", R"((literal "/tmp/r\"x/control/observed"))",
        R"((literal "/usr/bin/python3.11"))", R"((literal "/dev/urandom"))"})
    EXPECT_NE(text->find(needle), std::string::npos) << needle;
  // One path that cannot be quoted makes the whole policy fail, instead of giving a text with a
  // rule missing.
  auto bad = paths;
  bad.work = "/tmp/r\x7F/work";
  EXPECT_EQ(sandbox::policy(runtime, bad), std::unexpected(Error::Unavailable));
}

TEST(SandboxPolicy, RunFoldersWithQuotesRunAndWithControlCharactersStartNothing) {
  auto engine = calculation_test::real_engine();
  ASSERT_TRUE(engine);
  util_test::TempDir outer;
  // Linux accepts these names for a folder, so creating it succeeds and a refusal comes from the
  // engine.
  for (const auto& [name, ok] : std::vector<std::pair<std::string, bool>>{
           {"quote\"and\\backslash", true}, {"del\x7F", false}, {"bytes\xFF", false}}) {
    const auto base = outer.path() / name;
    std::filesystem::create_directory(base);
    boost::asio::io_context context;
    const auto result = calculation_test::run(
        context, engine->execute(std::chrono::steady_clock::now() + 10s, nlohmann::json::object(),
                                 "print(2 + 2)", {}, std::make_shared<agent::process::ProcessGroups>(),
                                 base));
    if (ok) {
      ASSERT_TRUE(result) << name;
      EXPECT_EQ(result->text, "4");
    } else {
      EXPECT_EQ(result, std::unexpected(Error::Unavailable)) << name;
    }
    // Holds for both outcomes: a refused run must not leave a half-made folder either.
    EXPECT_TRUE(std::filesystem::is_empty(base)) << name;
  }
}

// Process group 0 in the attributes makes the child the leader of a new group whose id is its own
// pid. EXPECT is used because ASSERT cannot return from a function with a result.
pid_t spawn_in_own_group(const char* seconds) {
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  const char* argv[] = {"sleep", seconds, nullptr};
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, &attributes, const_cast<char**>(argv), environ),
            0);
  ::posix_spawnattr_destroy(&attributes);
  return pid;
}

TEST(MemorySample, JudgesAnUnsampledChildByWhetherItHasEnded) {
  // A successful sample is taken as it is, without regard to the process. A failed one with the
  // second argument false is an error at once; with true, the result depends on whether the child
  // has ended.
  EXPECT_EQ(agent::rfq::calculation::memory_sample(1, false, true, 42).kind, Sample::Kind::Resident);
  EXPECT_EQ(agent::rfq::calculation::memory_sample(1, false, true, 42).resident, 42u);
  const auto closed = agent::rfq::calculation::memory_sample(1, false, false, 0);
  EXPECT_EQ(closed.kind, Sample::Kind::Failed);
  EXPECT_EQ(closed.error, Error::MemoryUnobserved);

  const pid_t running = spawn_in_own_group("5");
  EXPECT_EQ(agent::rfq::calculation::memory_sample(running, true, false, 0).kind, Sample::Kind::Failed);
  ::kill(running, SIGKILL);
  // Ended but not reaped: the wait that does not reap sees it.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(running), &info, WEXITED | WNOWAIT);
  EXPECT_EQ(agent::rfq::calculation::memory_sample(running, true, false, 0).kind, Sample::Kind::Exited);
  ::waitpid(running, nullptr, 0);
  // Gone altogether.
  EXPECT_EQ(agent::rfq::calculation::memory_sample(running, true, false, 0).kind, Sample::Kind::Exited);
}

TEST(Inspection, ReadsResidentSizeImageAndCpuTime) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto [sampled, resident] = sandbox::rss(self);
  EXPECT_TRUE(sampled);
  EXPECT_GT(resident, 0u);
  EXPECT_EQ(sandbox::executable(self), std::filesystem::canonical("/proc/self/exe"));
  const auto task = sandbox::task_info(self);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->parent, ::getppid());
  // The process is reading its own entry, so it is running at that moment.
  EXPECT_EQ(task->state, 'R');
  EXPECT_GT(task->resident_bytes, 0u);
  // This number is far above the highest pid Linux hands out, so no such process can exist.
  EXPECT_EQ(sandbox::rss(0x7FFFFFF0u).first, false);
  EXPECT_EQ(sandbox::executable(0x7FFFFFF0u), std::nullopt);
  ASSERT_TRUE(sandbox::cpu_nanos::timebase());
  // `denom` is the number of ticks per second. With 100, a tick is 10,000,000 ns and 3 ticks are
  // 30,000,000. The largest tick count would overflow 64 bits, and gives no value instead of a
  // wrapped one.
  const auto per_tick = 1'000'000'000u / sandbox::cpu_nanos::timebase()->denom;
  EXPECT_EQ(sandbox::cpu_nanos::to_nanos(3), 3u * per_tick);
  EXPECT_EQ(sandbox::cpu_nanos::to_nanos(UINT64_MAX), std::nullopt);
}

TEST(CaptureOutput, CountsBothStreamsKeepsStandardOutputAndStopsPastTheLimit) {
  auto registry = std::make_shared<agent::process::ProcessGroups>();
  // With a limit of 10, "abc" and "defg" count 7, and "hij" reaches exactly 10 and is still kept.
  // "k" makes 11: it is counted and pauses the registry, but is not added to the text. Stream 1 is
  // counted but kept out of `stdout_bytes`.
  agent::rfq::calculation::Capture capture(registry, 10);
  capture.feed(0, "abc");
  capture.feed(1, "defg");
  EXPECT_EQ(capture.total(), 7u);
  EXPECT_FALSE(registry->paused());
  capture.feed(0, "hij");
  EXPECT_EQ(capture.captured().stdout_bytes, "abchij");
  capture.feed(0, "k");
  EXPECT_TRUE(registry->paused());
  EXPECT_EQ(capture.total(), 11u);
  EXPECT_EQ(capture.captured().stdout_bytes, "abchij");
  // The end of the process is still recorded after the limit was passed, here with a signal and no
  // exit code.
  capture.exited(agent::process::ExitStatus{std::nullopt, 24});
  EXPECT_TRUE(capture.captured().exited);
  EXPECT_EQ(capture.captured().status.signal, 24);
}

}  // namespace
