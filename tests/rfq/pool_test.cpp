/*
 * Takes the job pool from certification through admission to the end of a job. A pool first needs
 * an engine from its certification and then a resumption after reconciliation; before both,
 * try_start refuses. The lease it hands out leads to a context with the job's stop signal,
 * directory, process registries and calculation permit. A job leaves the pool when its lease is
 * dropped, its id is cancelled, its deadline comes or the pool pauses. The tests before the real
 * processes move a manual clock and settle one io_context by hand; the last two start programs and
 * so wait in real time.
 */
#include "agent/rfq/pool.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "util/json/json.hpp"
#include "util/support/coroutines.hpp"
#include "util/support/temp_dir.hpp"

namespace agent::rfq {
namespace {

using namespace std::chrono_literals;
using detection::CliKind;
using util_test::settle;
using util_test::Started;

// A pool on a manual clock whose certification hands out a stand-in engine: its "runtime" is a
// file of the test, which a test may change to make the engine invalid.
class PoolTest : public ::testing::Test {
 protected:
  // Declared before runtime_file, whose initializer reads the path of this directory.
  util_test::TempDir dir;
  std::filesystem::path runtime_file = dir.path() / "python3";
  boost::asio::io_context io;
  util::async::ManualClock clock;  // goes first, waking its sleepers onto a live context
  // The predicate asks the engine itself whether it still holds, so rewriting runtime_file is
  // enough to turn a certified engine invalid.
  std::shared_ptr<Pool::Certification> certification = std::make_shared<Pool::Certification>(
      [](const calculation::Engine& engine) { return engine.is_valid(); }, clock);
  std::optional<calculation::Error> check_failure;  // the stand-in check's answer when set
  int checks = 0;
  std::shared_ptr<Pool> pool;

  // The readiness callback captures this fixture, so the pool may call it only while the fixture
  // lives.
  void SetUp() override {
    write_runtime("print");
    pool = Pool::create(clock, Pool::Readiness{certification, [this] { return check(); }});
  }

  // The temporary stream truncates the file and closes at the end of the statement, so the new
  // content is in place before the next line of a test runs.
  void write_runtime(const std::string& content) { std::ofstream(runtime_file) << content; }

  // The count goes up before the outcome is chosen, so failed checks are counted as well. A
  // success describes runtime_file as it is at this moment.
  boost::asio::awaitable<Pool::Certification::Outcome> check() {
    ++checks;
    if (check_failure) co_return std::unexpected(*check_failure);
    co_return std::make_shared<const calculation::Engine>(
        *calculation::Runtime::describe(runtime_file, dir.path()));
  }

  // Runs the pool's coroutine to its end on the test's context. Pool and result go in as
  // parameters because a coroutine's parameters live in its frame, while the captures of this
  // temporary lambda would be gone after the statement. If the coroutine were still suspended
  // after settling, value() would throw instead of returning an empty answer.
  std::expected<void, calculation::Error> prepare() {
    std::optional<std::expected<void, calculation::Error>> out;
    Started task(io, [](std::shared_ptr<Pool> p, auto& result) -> boost::asio::awaitable<void> {
      result = co_await p->prepare_calculation();
    }(pool, out));
    settle(io);
    return out.value();
  }

  // Certified and resumed after a reconciled exchange.
  void open() {
    // A fatal assertion returns from this helper only; the calling test goes on and then fails at
    // its first start.
    ASSERT_TRUE(prepare());
    ASSERT_TRUE(pool->resume_after_reconciliation(true));
  }

  // The deadline is taken from the manual clock, so a window of 0 ms gives a deadline equal to the
  // current time.
  JobSpec spec(std::string rfq_id, std::chrono::milliseconds window = 60000ms) {
    return {std::move(rfq_id), clock.now() + window, 1};
  }

  // A caller that ignores the returned lease destroys it at the end of the statement, which ends
  // the job again.
  std::expected<Lease, Error> start(std::string rfq_id, std::chrono::milliseconds window = 60000ms) {
    return pool->try_start(io.get_executor(), CliKind::codex, spec(std::move(rfq_id), window));
  }
};

// A start that succeeds maps to 255, a value meant to match none of the kinds the tests expect. An
// unwanted success then shows as a plain mismatch instead of reading an error that is not there.
Error::Kind kind_of(const std::expected<Lease, Error>& started) {
  return started ? static_cast<Error::Kind>(255) : started.error().kind;
}

// The pool is both paused and without an engine here, and the answer is unavailable: the missing
// engine is reported ahead of the pause. Once prepare() has stored an engine, the same call
// answers Stopped.
TEST_F(PoolTest, ANewPoolIsPausedAndWithoutAnEngineAnswersUnavailable) {
  const auto refused = start("r1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::unavailable(CliKind::codex));
  EXPECT_EQ(refused.error().text(), "Sandboxed calculation is not available yet");
  EXPECT_EQ(util::json::to_text(pool->snapshot()),
            R"({"configuredCapacity":20,"effectiveCapacity":0,"active":0,"paused":true,)"
            R"("profiles":[{"kind":"claude","enabled":false,"reason":"Sandboxed calculation is not available yet"},)"
            R"({"kind":"codex","enabled":false,"reason":"Sandboxed calculation is not available yet"}],)"
            R"("calculation":{"memoryMb":512,"minimumMb":32,"maximumMb":2048,"notice":"Memory is monitored, not a hard limit"}})");

  ASSERT_TRUE(prepare());
  EXPECT_EQ(kind_of(start("r1")), Error::Stopped);
  // Certification alone does not open the pool, and a resumption told that reconciliation failed
  // leaves it paused, as the next start shows.
  EXPECT_EQ(pool->resume_after_reconciliation(false).error(), Error(Error::Stopped));
  EXPECT_EQ(kind_of(start("r1")), Error::Stopped);
  ASSERT_TRUE(pool->resume_after_reconciliation(true));
  // The lease is a temporary and ends with this line, which is why the snapshot below counts 0
  // active jobs.
  EXPECT_TRUE(start("r1"));

  // Written straight into the shared lifecycle state, to show that the snapshot reads the current
  // memory setting and not a copy from the pool's creation.
  pool->lifecycle()->memory_mb.store(64);
  EXPECT_EQ(util::json::to_text(pool->snapshot()),
            R"({"configuredCapacity":20,"effectiveCapacity":20,"active":0,"paused":false,)"
            R"("profiles":[{"kind":"claude","enabled":true,"reason":null},)"
            R"({"kind":"codex","enabled":true,"reason":null}],)"
            R"("calculation":{"memoryMb":64,"minimumMb":32,"maximumMb":2048,"notice":"Memory is monitored, not a hard limit"}})");
}

// Capacity may be 1 to 50: 0 and 51 are refused, and both ends are accepted.
TEST_F(PoolTest, CapacityAndDuplicates) {
  open();
  EXPECT_EQ(pool->set_capacity(0).error(), Error(Error::InvalidCapacity));
  EXPECT_EQ(pool->set_capacity(51).error(), Error(Error::InvalidCapacity));
  ASSERT_TRUE(pool->set_capacity(50));
  EXPECT_EQ(pool->snapshot().configured_capacity, 50u);
  ASSERT_TRUE(pool->set_capacity(1));
  EXPECT_EQ(pool->snapshot().configured_capacity, 1u);

  // The optional lets the test end this lease at a chosen point with reset(), which must free the
  // only slot.
  std::optional<Lease> first(*start("r1"));
  EXPECT_EQ(kind_of(start("r2")), Error::Capacity);
  EXPECT_EQ(kind_of(start("r1")), Error::AlreadyActive);  // the duplicate check comes first
  EXPECT_EQ(pool->snapshot().active, 1u);
  first.reset();
  EXPECT_EQ(pool->snapshot().active, 0u);
  EXPECT_TRUE(start("r2"));
  // The lease for r2 ended with the line above, so the slot is free and the refusal comes from the
  // deadline alone.
  EXPECT_EQ(kind_of(start("r3", 0ms)), Error::Expired);
  // Without an executor for its deadline task nothing is admitted.
  ASSERT_TRUE(pool->set_capacity(2));
  // A default-constructed executor is empty, so the task that would enforce the deadline has
  // nowhere to run.
  EXPECT_EQ(kind_of(pool->try_start(boost::asio::any_io_executor(), CliKind::claude, spec("r3"))),
            Error::Internal);
  // The same id starts now, so the refused attempt above left no entry behind; a leftover would
  // answer AlreadyActive.
  EXPECT_TRUE(start("r3"));
}

TEST_F(PoolTest, JobSpecFromTheServersWindow) {
  constexpr std::int64_t now = 1767224400000;
  struct Case {
    const char* name;
    std::string rfq_id;
    std::uint64_t revision;
    std::int64_t server_now;
    std::int64_t window_ends_at;
    std::optional<Error::Kind> refused;
  };
  // The longest window is 600,000 ms, inclusive. The 128-character id swaps one x for a two-byte
  // character, which makes 129 bytes, so the limit counts characters and not bytes. In the last
  // case the plain difference between the smallest 64-bit value and now does not fit in 64 bits;
  // the answer must still be Expired, not a window wrapped round to a positive number.
  const Case cases[] = {
      {"a window ending now", "r", 1, now, now, Error::Expired},
      {"600,000 ms ahead", "r", 1, now, now + 600000, std::nullopt},
      {"600,001 ms ahead", "r", 1, now, now + 600001, Error::InvalidSpec},
      {"an id of 128 characters in 256 bytes", std::string(128, 'x').replace(0, 1, "\xc3\xa9"), 1,
       now, now + 1, std::nullopt},
      {"an id of 129 characters", std::string(129, 'x'), 1, now, now + 1, Error::InvalidSpec},
      {"an empty id", "", 1, now, now + 1, Error::InvalidSpec},
      {"an id that is not UTF-8", "r\xff", 1, now, now + 1, Error::InvalidSpec},
      {"revision 0", "r", 0, now, now + 1, Error::InvalidSpec},
      {"no server time", "r", 1, 0, 1, Error::InvalidSpec},
      {"a distance that overflows", "r", 1, now, std::numeric_limits<std::int64_t>::min(),
       Error::Expired},
  };
  for (const auto& c : cases) {
    const auto got =
        JobSpec::from_server_window(c.rfq_id, c.revision, c.server_now, c.window_ends_at, clock);
    if (c.refused) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind, *c.refused) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      // Only the distance between the two server times counts, and it is laid onto the local
      // clock: a window ending at now + 600000 gives a deadline 600,000 ms after clock.now(),
      // whatever the server's own time is.
      EXPECT_EQ(got->deadline, clock.now() + std::chrono::milliseconds(c.window_ends_at - c.server_now))
          << c.name;
    }
  }
}

TEST_F(PoolTest, EachJobHasAPrivateDirectoryGoneWithTheJob) {
  open();
  // Declared outside the block so that the path outlives the lease and can be looked up after the
  // job has ended.
  std::filesystem::path directory;
  {
    const auto lease = start("r1");
    ASSERT_TRUE(lease);
    directory = lease->context().directory();
    EXPECT_EQ(directory.filename().string().rfind("veltrano-rfq-", 0), 0u);
    // The fixed prefix has 13 characters, which leaves 6 for the part that varies.
    EXPECT_EQ(directory.filename().string().size(), 19u);
    struct stat info {};
    ASSERT_EQ(::stat(directory.c_str(), &info), 0);
    // The mask drops the file type bits; 0700 then means that only the owner can list, enter or
    // write the directory.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(std::filesystem::exists(directory));
}

TEST_F(PoolTest, APauseCancelsEveryJobAndBlocksResumptionUntilItEnds) {
  open();
  auto a = start("r-b");
  auto b = start("r-a");
  ASSERT_TRUE(a && b);
  // Taken before the pause, since has_changed() tells of a change after this point.
  const auto stop = a->context().stop();
  pool->pause();
  const auto snapshot = pool->snapshot();
  // Both leases are still held, so it is the pause that empties the pool, not their destruction.
  EXPECT_EQ(snapshot.active, 0u);
  EXPECT_TRUE(snapshot.paused);
  EXPECT_FALSE(a->context().is_active());
  EXPECT_FALSE(b->context().is_active());
  EXPECT_TRUE(stop.has_changed());
  EXPECT_TRUE(a->context().agent_processes()->paused());
  EXPECT_TRUE(a->context().calculation_processes()->paused());

  // A job admitted before the pause never becomes current again.
  ASSERT_TRUE(pool->resume_after_reconciliation(true));
  EXPECT_FALSE(a->context().is_active());
  auto c = start("r-c");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->context().is_active());

  // A pause in progress, or one since the last finished, refuses a resumption and keeps it paused.
  pool->pause();
  auto& life = *pool->lifecycle();
  // The lifecycle counters are set by hand to stand for a second pause overlapping the resumption,
  // a moment that a test on one thread could not hold open. An ordinary resumption after a pause
  // was accepted above, so each refusal here comes from the changed counter.
  life.pausing.fetch_add(1);
  EXPECT_EQ(pool->resume_after_reconciliation(true).error(), Error(Error::Stopped));
  EXPECT_TRUE(life.paused.load());
  life.pausing.fetch_sub(1);
  life.generation.fetch_add(1);
  EXPECT_EQ(pool->resume_after_reconciliation(true).error(), Error(Error::Stopped));
  EXPECT_TRUE(pool->snapshot().paused);
}

TEST_F(PoolTest, AnOldLeaseDoesNotRemoveANewerJob) {
  open();
  std::optional<Lease> old(*start("r1"));
  // Cancelling by id frees the id at once, although the old lease is still held.
  pool->cancel_rfq("r1");
  EXPECT_FALSE(old->context().is_active());
  EXPECT_EQ(pool->snapshot().active, 0u);
  auto newer = start("r1");
  ASSERT_TRUE(newer);
  // Dropping a lease must remove the entry only if it is still that lease's own job. Removal by id
  // alone would take out the newer r1 and let a third one start beside it.
  old.reset();
  EXPECT_EQ(pool->snapshot().active, 1u);
  EXPECT_TRUE(newer->context().is_active());
  EXPECT_EQ(kind_of(start("r1")), Error::AlreadyActive);
}

// Sleeps on the manual clock for longer than any test advances it, so a step built on it ends only
// by being stopped.
boost::asio::awaitable<int> forever(util::async::Clock& clock) {
  co_await clock.sleep_for(24h);
  co_return 1;
}

// Finishes without suspending, so a step that starts it yields 7 at once.
boost::asio::awaitable<int> at_once() { co_return 7; }

TEST_F(PoolTest, AtTheDeadlineARunningJobIsCancelledAndRemovedAndItsStepEndsExpired) {
  open();
  auto lease = start("r1", 5000ms);
  ASSERT_TRUE(lease);
  // A copy of the context keeps the job within reach after the pool has removed it.
  const Context context = lease->context();
  std::optional<std::expected<int, Error>> waited;
  Started step(io, [](Context c, util::async::Clock& clock, auto& out) -> boost::asio::awaitable<void> {
    out = co_await c.while_current_for(forever(clock));
  }(context, clock, waited));
  settle(io);
  EXPECT_FALSE(waited);
  // The window is 5000 ms: at 4999 the step still waits, and the last millisecond ends it, so the
  // deadline itself already counts as expired. Each advance is followed by settle(), which runs
  // the coroutines that the clock has woken.
  clock.advance(4999ms);
  settle(io);
  EXPECT_FALSE(waited);
  EXPECT_TRUE(context.is_active());
  clock.advance(1ms);
  settle(io);
  ASSERT_TRUE(waited);
  // The same wait ends with Cancelled on a pause, so the error tells a caller which of the two
  // ended its step.
  EXPECT_EQ(waited->error(), Error(Error::Expired));
  EXPECT_EQ(pool->snapshot().active, 0u);
  EXPECT_TRUE(context.job()->cancelled.load());
}

TEST_F(PoolTest, StepsPassTheirResultWhileCurrentAndEndCancelledOnAPause) {
  open();
  auto lease = start("r1");
  ASSERT_TRUE(lease);
  const Context context = lease->context();
  std::optional<std::expected<int, Error>> quick;
  Started done(io, [](Context c, auto& out) -> boost::asio::awaitable<void> {
    out = co_await c.while_current_for(at_once());
  }(context, quick));
  settle(io);
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->value(), 7);

  std::optional<std::expected<int, Error>> waited;
  Started step(io, [](Context c, util::async::Clock& clock, auto& out) -> boost::asio::awaitable<void> {
    out = co_await c.while_current_for(forever(clock));
  }(context, clock, waited));
  settle(io);
  pool->pause();
  settle(io);
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->error(), Error(Error::Cancelled));

  // A step of a job that is no longer current never starts.
  std::optional<std::expected<int, Error>> late;
  // Had the step run, it would have yielded 7; the state of the job is therefore checked before
  // the inner coroutine gets to run.
  Started after(io, [](Context c, auto& out) -> boost::asio::awaitable<void> {
    out = co_await c.while_current_for(at_once());
  }(context, late));
  settle(io);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->error(), Error(Error::Cancelled));
}

TEST_F(PoolTest, OneCalculationPermitPerJob) {
  open();
  auto lease = start("r1");
  ASSERT_TRUE(lease);
  {
    // The permit is held by scope: while it lives, a second request is refused rather than queued,
    // and the end of the block gives it back.
    auto held = lease->context().calculation_permit();
    ASSERT_TRUE(held);
    EXPECT_EQ(lease->context().calculation_permit().error(), Error(Error::AlreadyActive));
  }
  EXPECT_TRUE(lease->context().calculation_permit());
}

TEST_F(PoolTest, TheCheckStatusFollowsTheCertificationUntilThePoolStoresTheEngine) {
  EXPECT_EQ(pool->calculation_check_status(), "notChecked");
  EXPECT_EQ(pool->calculation_check_reason(), std::nullopt);

  // Asked for (no runtime here, so nothing starts), and certified elsewhere: not yet stored.
  pool->request_calculation_check(boost::asio::any_io_executor());
  EXPECT_EQ(pool->calculation_check_status(), "checking");
  std::optional<Pool::Certification::Outcome> certified;
  // Certifies through the shared certification without the pool taking part. The pool goes by the
  // engine it has stored itself, so it reports "notChecked" and a capacity of 0 even though the
  // certification is "ready".
  Started elsewhere(io, [](std::shared_ptr<Pool::Certification> c, util::async::Clock& clock,
                           std::function<boost::asio::awaitable<Pool::Certification::Outcome>()> check,
                           auto& out) -> boost::asio::awaitable<void> {
    out = co_await c->ensure(clock.now() + 1s, check);
  }(certification, clock, [this] { return check(); }, certified));
  settle(io);
  ASSERT_TRUE(certified && *certified);
  EXPECT_EQ(certification->status(), "ready");
  EXPECT_EQ(pool->calculation_check_status(), "notChecked");
  EXPECT_EQ(pool->snapshot().effective_capacity, 0u);

  ASSERT_TRUE(prepare());
  EXPECT_EQ(checks, 1);  // the certification's engine was reused
  EXPECT_EQ(pool->calculation_check_status(), "ready");
  EXPECT_EQ(pool->snapshot().effective_capacity, 20u);

  // A changed runtime drops back to "notChecked" and an effective capacity of 0.
  write_runtime("changed, and longer");
  // The stored engine is validated again when the status is read; no new check has to run for the
  // change to show.
  EXPECT_EQ(pool->calculation_check_status(), "notChecked");
  EXPECT_EQ(pool->snapshot().effective_capacity, 0u);
  EXPECT_EQ(pool->calculation_engine(), nullptr);
}

TEST_F(PoolTest, AFailedCheckShowsItsStatusAndReason) {
  check_failure = calculation::Error::SelfCheckFailed;
  // With a usable executor the request starts the check in the background, and settle() runs it to
  // its end.
  pool->request_calculation_check(io.get_executor());
  settle(io);
  EXPECT_EQ(pool->calculation_check_status(), "unavailable");
  EXPECT_EQ(pool->calculation_check_reason(),
            "Sandbox self-check failed; a later AI pricing job can check again");
  EXPECT_EQ(prepare().error(), calculation::Error::SelfCheckFailed);
  EXPECT_EQ(checks, 1);  // the recent failure is reused
  check_failure = calculation::Error::Inconclusive;
  // After 30 seconds the earlier failure is no longer reused, so the check runs again and picks up
  // the new answer set above.
  clock.advance(30s);
  EXPECT_EQ(prepare().error(), calculation::Error::Inconclusive);
  EXPECT_EQ(pool->calculation_check_status(), "inconclusive");
}

TEST_F(PoolTest, DestroyingThePoolPausesIt) {
  open();
  auto lease = start("r1");
  ASSERT_TRUE(lease);
  // The lease does not keep the pool alive. Its context must cope with a pool that is gone, and
  // the job must already be inactive by then.
  pool.reset();
  EXPECT_FALSE(lease->context().is_active());
  EXPECT_EQ(lease->context().pool(), nullptr);
}

// ---- real processes ------------------------------------------------------------------------------

// Runs the context until `done` or ten seconds of real time.
void run_until(boost::asio::io_context& io, const std::function<bool()>& done) {
  // The steady clock measures the limit because real programs do not follow the manual clock.
  // Running out of time is not reported here, so callers assert their condition afterwards.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  // A context that ran out of work stays stopped, and run_for would return at once without this
  // call.
  io.restart();
  while (!done() && std::chrono::steady_clock::now() < limit) io.run_for(5ms);
}

// Signal 0 delivers nothing and only tests whether the process exists. An exited child that has
// not been reaped still counts as existing, so false means that it was reaped too.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

process::Command command(std::string program, std::vector<std::string> args = {}) {
  process::Command out;
  out.program = std::move(program);
  out.args = std::move(args);
  return out;
}

TEST_F(PoolTest, APauseKillsARunningAgentProgramAndCalculation) {
  open();
  auto lease = start("r1");
  ASSERT_TRUE(lease);
  const Context context = lease->context();

  std::optional<std::expected<process::Output, Error>> agent_run;
  using AgentRun = std::optional<std::expected<process::Output, Error>>;
  Started agent(io, [](Context c, process::Command cmd, AgentRun& out) -> boost::asio::awaitable<void> {
    out = co_await c.stream_cli(std::move(cmd), nullptr);
  }(context, command("/bin/sleep", {"30"}), agent_run));
  std::optional<util::Result<process::Output>> calculation_run;
  using CalculationRun = std::optional<util::Result<process::Output>>;
  Started calculation(io, [](Context c, process::Command cmd, CalculationRun& out) -> boost::asio::awaitable<void> {
    out = co_await process::quiet_registered(std::move(cmd), c.stop(), c.calculation_processes());
  }(context, command("/bin/sleep", {"30"}), calculation_run));
  // Pausing before both programs have registered would test a refused start instead of a kill.
  run_until(io, [&] {
    return context.agent_processes()->current_pid() && context.calculation_processes()->current_pid();
  });
  // Copied out before the pause, so that the numbers can be probed after the registries have let
  // go of them.
  const auto agent_pid = context.agent_processes()->current_pid();
  const auto calculation_pid = context.calculation_processes()->current_pid();
  ASSERT_TRUE(agent_pid && calculation_pid);
  EXPECT_TRUE(alive(*agent_pid));
  EXPECT_TRUE(alive(*calculation_pid));

  pool->pause();
  run_until(io, [&] { return agent_run && calculation_run; });
  ASSERT_TRUE(agent_run && calculation_run);
  // The two paths report a stop differently: the agent run ends in an error, while the calculation
  // run succeeds with an output marked as cancelled.
  EXPECT_EQ(agent_run->error(), Error(Error::Cancelled));
  ASSERT_TRUE(*calculation_run);
  EXPECT_TRUE((*calculation_run)->cancelled);
  EXPECT_FALSE(alive(*agent_pid));
  EXPECT_FALSE(alive(*calculation_pid));
}

TEST_F(PoolTest, AnAgentProgramThatCannotStartIsAProcessFailure) {
  open();
  auto lease = start("r1");
  ASSERT_TRUE(lease);
  std::optional<std::expected<process::Output, Error>> run;
  using AgentRun = std::optional<std::expected<process::Output, Error>>;
  Started agent(io, [](Context c, process::Command cmd, AgentRun& out) -> boost::asio::awaitable<void> {
    out = co_await c.stream_cli(std::move(cmd), nullptr);
  }(lease->context(), command("/nonexistent/agent"), run));
  // No pid ever appears for a program that does not exist, so the wait is for the result itself.
  run_until(io, [&] { return run.has_value(); });
  ASSERT_TRUE(run);
  EXPECT_EQ(run->error(), Error(Error::Process));
}

}  // namespace
}  // namespace agent::rfq
