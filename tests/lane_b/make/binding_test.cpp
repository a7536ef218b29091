/*
 * Checks how a session takes up an account, lets go of it, and drops its running work. Binding
 * raises the epoch, retires the bearer handed out before, and looks on disk for the account's
 * withdrawal marker, which sets the warning. Latching raises the epoch too, and it clears the
 * jobs, claims, retries and approvals kept under `runtime_mutex`, ends the registered tasks,
 * pauses the attached pool and closes the controllers' gates. The tests put work straight into the
 * session's shared state and read the result there, so a job has to be registered with its task
 * before the latch can end it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/agent_control.hpp"
#include "agent/rfq/calculation/runtime.hpp"
#include "agent/rfq/orchestration/scope.hpp"
#include "agent/rfq/pool.hpp"
#include "fixture.hpp"

#include "keychain/device_key.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "lane_b/make/store.hpp"
#include "lane_b/make/transport/transport.hpp"
#include "util/async/runtime.hpp"
#include "util/fs/read_file.hpp"
#include "util/sha256.hpp"
#include "util/support/temp_dir.hpp"

namespace lane_b::make {
namespace {

// One text serves two cases: a marker that is there, and one whose presence cannot be determined.
const std::string kLongWarning =
    "Quotes may still be live: Retry withdraw. A previous exit left withdrawal unconfirmed. "
    "Exchange sync and explicit Resume are required.";

// The key id stays the same for every account, so in these tests bindings differ by account and
// flavour only.
keychain::DeviceKey key_of(const std::string& account) {
  return keychain::DeviceKey{"key-1", account, util::SecretBuffer("device-secret")};
}

class MakeBinding : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  util_test::TempDir dir;
  util::async::Runtime runtime;
  util::async::Watch<std::uint64_t> generation{1};
  Session session = Session::with_gateway(dir.path() / "lane-b-make", "http://127.0.0.1:9")
                        .value();

  // May be called repeatedly on one session. Each call subscribes to the generation anew and
  // raises the epoch by one, which the epoch checks below count.
  void bind(const std::string& account, types::Flavor flavor = types::Flavor::real) {
    session.bind_credential(runtime, key_of(account), generation.subscribe(), nullptr, flavor);
  }
};

TEST_F(MakeBinding, TheMarkerIsFortyNineBytesUnderTheAccountsHashInTheFlavoursFolder) {
  // Refused before a binding, because the marker's name is derived from the bound account.
  EXPECT_EQ(session.persist_override().error(), "Maker binding unavailable");
  // The file name is a hash, so the account id does not appear in the folder and cannot bring in
  // characters that a path does not allow.
  const auto expected = dir.path() / "lane-b-make" / "real" /
                        (util::sha256::hex(std::string_view("acct-a")) + ".withdrawal-pending");
  // Asking for the path creates nothing; the file appears when the override is persisted.
  EXPECT_EQ(session.marker("acct-a", types::Flavor::real), expected);
  EXPECT_FALSE(std::filesystem::exists(expected));

  bind("acct-a");
  ASSERT_TRUE(session.persist_override());
  // Read in binary mode, so the line end is counted as the single byte that was written.
  std::ifstream in(expected, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, "{\"schemaVersion\":1,\"withdrawalUnconfirmed\":true}\n");
  // 48 characters of JSON and the closing newline.
  EXPECT_EQ(bytes.size(), 49u);
  EXPECT_TRUE(session.shared().runtime.marker_on_disk);
}

TEST_F(MakeBinding, AMarkerOrOneThatCannotBeCheckedGivesTheLongWarning) {
  const auto marker = session.marker("acct-a", types::Flavor::real);
  std::filesystem::create_directories(marker.parent_path());
  // The content is not the marker's JSON, and the warning comes all the same: the file's presence
  // counts, not what it says. The temporary stream closes at the end of the statement, so the file
  // is complete before the binding.
  std::ofstream(marker) << "x";
  bind("acct-a");
  // The epoch starts at 1 and one binding makes it 2.
  EXPECT_EQ(session.epoch(), 2u);
  EXPECT_EQ(session.warning(), kLongWarning);
  // A marker found on disk raises the warning but does not count as a pending withdrawal of this
  // session; that is a separate flag in the runtime state.
  EXPECT_FALSE(session.withdrawal_pending());
  EXPECT_TRUE(session.shared().runtime.marker_on_disk);
  // Binding reads the marker and leaves it in place, so the next start would warn again.
  EXPECT_TRUE(std::filesystem::exists(marker));

  // Another account, its marker a symlink loop: its presence cannot be checked.
  const auto looped = session.marker("acct-b", types::Flavor::real);
  // The two links point at each other by bare file name, which is resolved in the folder of the
  // link. Following them ends in an error and not in "not found", and an error has to count as a
  // marker that may exist.
  std::filesystem::create_symlink(looped.filename().string() + ".x", looped);
  std::filesystem::create_symlink(looped.filename(), looped.string() + ".x");
  bind("acct-b");
  EXPECT_EQ(session.warning(), kLongWarning);
  EXPECT_TRUE(session.shared().runtime.marker_on_disk);

  // No marker: the warning goes.
  bind("acct-c");
  EXPECT_EQ(session.warning(), std::nullopt);
  EXPECT_FALSE(session.shared().runtime.marker_on_disk);
  // Three bindings on top of the initial 1, whatever each of them found on disk.
  EXPECT_EQ(session.epoch(), 4u);
}

TEST_F(MakeBinding, BindingAgainRetiresTheFirstBearerAndClearingUnbinds) {
  bind("acct-a");
  // The test keeps its own pointer, so it can still ask this bearer whether it is current after
  // the session has moved on.
  const auto first = session.pricing_transport();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->current());
  EXPECT_NE(session.transport_for_account("acct-a"), nullptr);
  EXPECT_EQ(session.transport_for_account("acct-b"), nullptr);
  EXPECT_NE(session.transport_for_facts(runtime::empty_facts("acct-a", types::Flavor::real)),
            nullptr);
  // The account matches and the flavour does not: facts need both to get the transport.
  EXPECT_EQ(session.transport_for_facts(runtime::empty_facts("acct-a", types::Flavor::mock)),
            nullptr);

  // The same account again still retires the first bearer. Being current belongs to one binding
  // and not to the account.
  bind("acct-a");
  EXPECT_FALSE(first->current());
  const auto second = session.pricing_transport();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->current());

  session.clear_credential();
  EXPECT_FALSE(second->current());
  EXPECT_EQ(session.pricing_transport(), nullptr);
  // Two bindings and one clearing, each adding one to the initial 1.
  EXPECT_EQ(session.epoch(), 4u);
}

TEST(MakeBindingWithoutGateway, StaysUnboundAndLatched) {
  const Session session = Session::create("/tmp/unused-make");
  util::async::Runtime runtime;
  util::async::Watch<std::uint64_t> generation{1};
  session.bind_credential(runtime, key_of("acct-a"), generation.subscribe(), nullptr,
                          types::Flavor::real);
  EXPECT_EQ(session.pricing_transport(), nullptr);
  // The binding counts in the epoch even though a session without a gateway has no transport to
  // offer.
  EXPECT_EQ(session.epoch(), 2u);
}

TEST(MakeLatch, ForgetsRuntimeWorkAndRaisesTheEpoch) {
  const Session session = Session::create("/tmp/unused-make");
  // Subscribed before the first latch, so `has_changed` below reports the latches.
  auto receiver = session.shared().epoch_channel.subscribe();
  {
    runtime::State& state = session.shared().runtime;
    state.claimed_slots.emplace("r1", 7);
    // The job has no task behind it, so the latch must also cope with an entry that leaves nothing
    // to abort.
    state.jobs.emplace("r1", runtime::RunningJob{7, {}, nullptr});
    state.retries.emplace("r2", dispatcher::Retry{});
    state.recovery.emplace();
    state.warning = "kept";
    state.closed_rfq_ids.insert("r3");
    state.withdrawal_unconfirmed = true;
  }
  session.latch();
  session.latch();
  session.latch();
  // From 1 to 4: the second and third latch find nothing left to drop and raise the epoch all the
  // same.
  EXPECT_EQ(session.epoch(), 4u);
  EXPECT_EQ(*session.shared().epoch_channel.borrow(), 4u);
  EXPECT_TRUE(receiver.has_changed());
  const runtime::State& state = session.shared().runtime;
  EXPECT_TRUE(state.claimed_slots.empty());
  EXPECT_TRUE(state.jobs.empty());
  EXPECT_TRUE(state.retries.empty());
  EXPECT_TRUE(state.approvals.empty());
  EXPECT_FALSE(state.recovery);
  // What the user still has to know outlives a latch: the warning, the closed requests and the
  // unconfirmed withdrawal. Only running or planned work is dropped.
  EXPECT_EQ(state.warning, "kept");
  EXPECT_EQ(state.closed_rfq_ids.size(), 1u);
  EXPECT_TRUE(session.withdrawal_pending());
}

// The engine check of a pool whose calculation runtime is a file of the test.
boost::asio::awaitable<agent::rfq::Pool::Certification::Outcome> stand_in_engine(
    std::filesystem::path runtime_file, std::filesystem::path prefix) {
  co_return std::make_shared<const agent::rfq::calculation::Engine>(
      *agent::rfq::calculation::Runtime::describe(runtime_file, prefix));
}

// A registered pricing job's task: holds the job's pool slot and waits until it is aborted, then
// says so.
boost::asio::awaitable<void> held_job(agent::rfq::Lease lease,
                                      std::shared_ptr<std::promise<void>> ended) {
  // Signals from a destructor, because an aborted coroutine does not reach the statements after
  // its wait.
  struct Ended {
    std::shared_ptr<std::promise<void>> signal;
    ~Ended() { signal->set_value(); }
  } on_end{std::move(ended)};
  // Declared after `on_end` and therefore destroyed before it: the pool slot is free by the time
  // the signal is given. In the other order a test could see the signal while the pool still
  // counted the job as active.
  const agent::rfq::Lease slot = std::move(lease);
  // Far longer than the ten seconds the test waits, so a task that ends in time was aborted and
  // did not run out.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

TEST(MakeLatch, AbortsRegisteredJobsAndPausesTheRealPool) {
  util_test::TempDir dir;
  util::async::Runtime runtime;
  std::ofstream(dir.path() / "python3") << "print";
  auto certification = std::make_shared<agent::rfq::Pool::Certification>(
      [](const agent::rfq::calculation::Engine& engine) { return engine.is_valid(); });
  const std::filesystem::path runtime_file = dir.path() / "python3";
  const std::filesystem::path prefix = dir.path();
  auto pool = agent::rfq::Pool::create(
      util::async::Clock::steady(),
      agent::rfq::Pool::Readiness{
          certification, [runtime_file, prefix] { return stand_in_engine(runtime_file, prefix); }});
  // The pool needs its calculation prepared and a reconciled resume before it admits the jobs
  // below.
  ASSERT_TRUE(runtime.block_on(pool->prepare_calculation()));
  ASSERT_TRUE(pool->resume_after_reconciliation(true));
  const auto control = agent::AgentControl::create(pool);

  const Session session = Session::create(dir.path() / "lane-b-make");
  // The session reaches the pool through this control; without it the latch would have no pool to
  // pause.
  session.attach_agent(*control);

  // Two jobs admitted by the pool, each run by a registered task that holds its slot.
  std::vector<std::shared_ptr<agent::rfq::Job>> admitted;
  std::vector<std::future<void>> ended;
  for (const std::string rfq_id : {"r1", "r2"}) {
    auto lease = pool->try_start(runtime.strand(), agent::detection::CliKind::codex,
                                 agent::rfq::JobSpec{rfq_id,
                                                     util::async::Clock::steady().now() +
                                                         std::chrono::minutes(5),
                                                     1});
    ASSERT_TRUE(lease);
    // The job is taken from the lease before the lease moves into the task, so its cancelled flag
    // can be read after the task is gone.
    admitted.push_back(lease->context().job());
    auto signal = std::make_shared<std::promise<void>>();
    ended.push_back(signal->get_future());
    // The tasks spawned here may already run on the runtime's threads, so the table of jobs is
    // changed under its lock.
    const std::lock_guard lock(session.shared().runtime_mutex);
    session.shared().runtime.jobs.emplace(
        rfq_id, runtime::RunningJob{admitted.size(), runtime.spawn(held_job(std::move(*lease),
                                                                            std::move(signal))), nullptr});
  }
  // Both slots are taken before the latch, which gives the 0 further down its meaning.
  ASSERT_EQ(pool->snapshot().active, 2u);
  {
    const auto offer = fixture::routed("rfq-1", 1'767'203'580'000);
    const auto scope =
        agent::rfq::orchestration::Scope::create(offer, 5, 1, std::string(64, 'a')).value();
    // One entry of each further kind of runtime work, so that a kind the latch forgot would be
    // noticed.
    runtime::State& state = session.shared().runtime;
    state.approvals.emplace("rfq-1", agent::rfq::orchestration::RequestApproval::approve(scope));
    state.claimed_slots.emplace("r1", 1);
    state.retries.emplace("r3", dispatcher::Retry{});
    state.go_live = runtime::PendingGoLive{types::GoLiveReview{}, 1};
    state.recovery.emplace();
  }

  session.latch();
  // The tasks end on the runtime and not necessarily before `latch` returns, so the test waits for
  // them before it looks at the pool. Since a task frees its slot ahead of its signal, the count
  // of active jobs is settled after this loop.
  for (auto& end : ended) {
    EXPECT_EQ(end.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  for (const auto& job : admitted) EXPECT_TRUE(job->cancelled);
  const auto shown = pool->snapshot();
  EXPECT_TRUE(shown.paused);
  EXPECT_EQ(shown.active, 0u);
  {
    const std::lock_guard lock(session.shared().runtime_mutex);
    const runtime::State& state = session.shared().runtime;
    EXPECT_TRUE(state.jobs.empty());
    EXPECT_TRUE(state.approvals.empty());
    EXPECT_TRUE(state.claimed_slots.empty());
    EXPECT_TRUE(state.retries.empty());
    EXPECT_FALSE(state.go_live);
    EXPECT_FALSE(state.recovery);
  }
  // The pool admits nothing more until a reconciled resume.
  EXPECT_EQ(session.epoch(), 2u);
  // No slot is in use any more, so the refusal comes from the pause and not from a full pool.
  EXPECT_FALSE(pool->try_start(runtime.strand(), agent::detection::CliKind::codex,
                               agent::rfq::JobSpec{"r4",
                                                   util::async::Clock::steady().now() +
                                                       std::chrono::minutes(5),
                                                   1}));
}

TEST(MakeControllers, OnePerAccountAndFlavourNoneKeptOnFailure) {
  util_test::TempDir dir;
  util::async::Runtime runtime;
  const Session session = Session::create(dir.path() / "lane-b-make");
  const Facts real = runtime::empty_facts("acct-a", types::Flavor::real);
  const auto first = session.controller(runtime, real);
  ASSERT_TRUE(first) << first.error().message;
  // The second request for the same account and flavour returns the same object, so its users
  // share one journal and one gate.
  EXPECT_EQ(session.controller(runtime, real).value(), *first);
  const auto mock = session.controller(runtime, runtime::empty_facts("acct-a", types::Flavor::mock));
  ASSERT_TRUE(mock);
  EXPECT_NE(*mock, *first);

  // An unreadable journal cannot be opened: nothing is kept.
  const Facts fake = runtime::empty_facts("acct-a", types::Flavor::devFake);
  // The journal lies beside the store under the same name, with the extension "wire".
  auto journal = store::path(dir.path() / "lane-b-make", types::Flavor::devFake, "acct-a");
  journal.replace_extension("wire");
  std::filesystem::create_directories(journal.parent_path());
  std::ofstream(journal) << "not a journal";
  // The failure is reported to the caller, and the count below stays at the two controllers opened
  // before.
  EXPECT_FALSE(session.controller(runtime, fake));
  EXPECT_EQ(session.shared().controllers.size(), 2u);

  // A latch latches every controller's gate.
  session.latch();
  EXPECT_FALSE((*first)->gate().enabled());
}

}  // namespace
}  // namespace lane_b::make
