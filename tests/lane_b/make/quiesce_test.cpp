// Quiescing the Make lane against the simulated exchange: nothing to withdraw when unbound or
// when the exchange never offered making, a withdrawal stuck behind an exchange synchronisation
// (the maker operation lock held) that leaves the pending marks, the success that clears them,
// the idle probe, and the same operations through the lifecycle the agent control holds.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <future>

#include "lane_b/make/maker_lifecycle.hpp"
#include "lane_b/make/session_fixture.hpp"

namespace lane_b::make {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMayBeLive = "Quotes may still be live: Retry withdraw.";

class Quiesce : public SessionFixture {
 protected:
  std::future<util::Status> quiesce_later() {
    return boost::asio::co_spawn(
        runtime.strand(),
        [](Session s, util::async::Runtime* r) -> boost::asio::awaitable<util::Status> {
          co_return co_await s.quiesce(*r);
        }(session, &runtime),
        boost::asio::use_future);
  }
  util::Status quiesce() { return quiesce_later().get(); }
  std::future<util::Status> wait_idle_later() {
    return boost::asio::co_spawn(
        runtime.strand(),
        [](Session s) -> boost::asio::awaitable<util::Status> { co_return co_await s.wait_idle(); }(session),
        boost::asio::use_future);
  }
  // Moves the manual clock on in small steps until `pending` is ready; the time it took.
  std::chrono::milliseconds run_clock_until(std::future<util::Status>& pending) {
    std::chrono::milliseconds moved{0};
    while (pending.wait_for(10ms) != std::future_status::ready && moved < 60s) {
      clock.advance(100ms);
      moved += 100ms;
    }
    return moved;
  }
  // What an observation holds while it synchronises with the exchange.
  util::async::AsyncMutex::Guard hold_operation_lock() {
    return runtime.block_on(session.shared().maker_lock.lock());
  }
  std::filesystem::path marker_path() { return session.marker(account, types::Flavor::real); }
  // Withdraw-alls the exchange received since mutation `since`, on either channel.
  std::size_t withdraw_alls(std::int64_t since) {
    std::size_t n = 0;
    for (const auto& m : sim.mutations(since)) n += m.at("operation") == "custom_quotes_withdraw_all" ? 1 : 0;
    return n;
  }
  std::int64_t live_quotes() { return sim.run(sim.bearer(key)->risk()).value().risk.live_quote_count; }
  void place_quote() {
    const auto rfq_id = sim.offer(60);
    auto placed = sim.run(sim.bearer(key)->mutate(
        exchange::custom::gateway::Submit{7001, rfq_id, "3.25", sim.now() + 30'000, std::nullopt}));
    ASSERT_TRUE(placed && placed->status == "accepted");
  }
};

TEST_F(Quiesce, UnboundItLatchesAndSucceedsAtOnce) {
  session.clear_credential();
  const std::uint64_t epoch = session.epoch();
  const auto since = sim.last_request();
  const auto mutated = sim.last_mutation();
  EXPECT_TRUE(quiesce());
  EXPECT_EQ(session.epoch(), epoch + 1);
  EXPECT_EQ(requests_to(since, "/v1/custom-quotes"), 0u);
  EXPECT_EQ(withdraw_alls(mutated), 0u);
}

TEST_F(Quiesce, WhenTheExchangeNeverOfferedMakingAndNothingWasJournaledItAsksNothing) {
  const std::uint64_t epoch = session.epoch();
  const auto since = sim.last_request();
  const auto mutated = sim.last_mutation();
  EXPECT_TRUE(quiesce());
  EXPECT_EQ(session.epoch(), epoch + 1);
  EXPECT_EQ(requests_to(since, "/v1/custom-quotes"), 0u);
  EXPECT_EQ(withdraw_alls(mutated), 0u);
  EXPECT_FALSE(session.withdrawal_pending());
}

// The account's folder cannot be read (it loops back on itself): the marker may be there, so the
// quiesce goes on to the account's controller, whose journal cannot be opened either. That is the
// one failure that leaves no marks.
TEST_F(Quiesce, AMarkerThatCannotBeCheckedCountsAsPresent) {
  const auto folder = store_path().parent_path();
  std::filesystem::create_directories(folder.parent_path());
  std::filesystem::create_directory_symlink(folder.filename(), folder);
  const auto failed = quiesce();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kMayBeLive);
  EXPECT_FALSE(session.withdrawal_pending());
  EXPECT_EQ(session.warning(), std::nullopt);
  std::filesystem::remove(folder);
}

TEST_F(Quiesce, BehindASynchronisationLongerThanTenSecondsItFailsAndLeavesTheMarksThenASuccessClearsThem) {
  auto operation = hold_operation_lock();
  auto pending = quiesce_later();
  clock.advance(9s);
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  run_clock_until(pending);
  const auto failed = pending.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kMayBeLive);
  EXPECT_TRUE(session.withdrawal_pending());
  EXPECT_EQ(session.warning(), std::string(kMayBeLive));
  EXPECT_TRUE(state().marker_on_disk);
  std::ifstream in(marker_path());
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "{\"schemaVersion\":1,\"withdrawalUnconfirmed\":true}\n");

  // The synchronisation ends; the marker alone sends the next quiesce to the exchange.
  operation.unlock();
  place_quote();
  ASSERT_EQ(live_quotes(), 1);
  const auto since = sim.last_mutation();
  const auto succeeded = quiesce();
  ASSERT_TRUE(succeeded) << succeeded.error();
  EXPECT_GE(withdraw_alls(since), 1u);
  EXPECT_EQ(live_quotes(), 0);
  EXPECT_FALSE(session.withdrawal_pending());
  EXPECT_EQ(session.warning(), std::nullopt);
  EXPECT_FALSE(state().marker_on_disk);
  EXPECT_FALSE(std::filesystem::exists(marker_path()));
}

TEST_F(Quiesce, WithMakingAvailableTheLiveQuotesAreWithdrawn) {
  {
    const std::lock_guard lock(session.shared().runtime_mutex);
    session.shared().runtime.make_available = true;
  }
  place_quote();
  const auto succeeded = quiesce();
  ASSERT_TRUE(succeeded) << succeeded.error();
  EXPECT_EQ(live_quotes(), 0);
  EXPECT_FALSE(std::filesystem::exists(marker_path()));
}

TEST_F(Quiesce, WaitIdleFailsAfterFiveSecondsWhileTheLockIsHeldAndSucceedsAtOnceOtherwise) {
  {
    auto operation = hold_operation_lock();
    auto pending = wait_idle_later();
    clock.advance(4s);
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
    run_clock_until(pending);
    const auto busy = pending.get();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "A maker withdrawal is still in flight; installation was not started");
  }
  auto idle = wait_idle_later();
  ASSERT_EQ(idle.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(idle.get());
  EXPECT_TRUE(session.shared().maker_lock.try_lock().has_value());  // and it was given back
}

TEST_F(Quiesce, TheLifecycleTheAgentControlHoldsDrivesTheSameSession) {
  Session fresh = Session::create(dir.path() / "other");
  auto lifecycle = std::make_shared<SessionLifecycle>(fresh, runtime);
  control->lifecycle().set(lifecycle);
  for (int i = 0; i < 3; ++i) control->lifecycle().latch();
  EXPECT_EQ(control->lifecycle().epoch(), 4u);
  EXPECT_EQ(fresh.epoch(), 4u);
  EXPECT_TRUE(runtime.block_on(lifecycle->quiesce()));  // unbound: nothing to withdraw
  EXPECT_EQ(fresh.epoch(), 5u);
  EXPECT_TRUE(runtime.block_on(lifecycle->wait_idle()));
  EXPECT_EQ(lifecycle->persist_override().error(), "Maker binding unavailable");
}

}  // namespace
}  // namespace lane_b::make
