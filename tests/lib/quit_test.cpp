#include "lib/quit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>
#include <thread>

#include <boost/system/system_error.hpp>

namespace lib {
namespace {

using namespace std::chrono_literals;
using util::async::ManualClock;

// The core, sign-in and connection as the quit sequence sees them, with counters.
class Services final : public QuitServices {
 public:
  explicit Services(ManualClock& clock) : clock_(clock) {}

  std::atomic<bool> busy{false};
  std::atomic<bool> shutdown_hangs{false};
  std::optional<std::string> warning;
  std::atomic<int> refused{0}, cancelled{0}, shutdowns{0}, disconnects{0};
  std::atomic<bool> step_cancelled{false};

  void refuse_sign_in() override { ++refused; }
  boost::asio::awaitable<void> cancel_sign_in() override {
    ++cancelled;
    co_return;
  }
  bool sign_in_busy() override {
    const std::lock_guard lock(polls_mutex);
    polls.push_back(clock_.now());
    return busy.load();
  }
  // When the sequence asked whether sign-in was busy, on the manual clock.
  std::vector<ManualClock::time_point> polls;
  std::mutex polls_mutex;
  boost::asio::awaitable<void> shutdown() override {
    ++shutdowns;
    if (!shutdown_hangs) co_return;
    try {
      co_await clock_.sleep_for(std::chrono::hours(1));
    } catch (const boost::system::system_error&) {
      step_cancelled = true;
      throw;
    }
  }
  boost::asio::awaitable<void> disconnect() override {
    ++disconnects;
    co_return;
  }
  std::optional<std::string> cleanup_warning() override { return warning; }

 private:
  ManualClock& clock_;
};

// The manual clock as the quit sequence sees it, keeping every sleep the sequence asks for.
class SleepLog final : public util::async::Clock {
 public:
  explicit SleepLog(ManualClock& clock) : clock_(clock) {}

  struct Sleep {
    time_point asked_at;
    time_point until;
  };
  std::vector<Sleep> sleeps() const {
    const std::lock_guard lock(mutex_);
    return sleeps_;
  }

  time_point now() const override { return clock_.now(); }
  boost::asio::awaitable<void> sleep_until(time_point deadline) override {
    {
      const std::lock_guard lock(mutex_);
      sleeps_.push_back({clock_.now(), deadline});
    }
    return clock_.sleep_until(deadline);
  }

 private:
  ManualClock& clock_;
  mutable std::mutex mutex_;
  std::vector<Sleep> sleeps_;
};

class Dialog final : public lane_b::make::shutdown::DialogSink {
 public:
  std::atomic<int> asked{0};
  bool answer = false;
  boost::asio::awaitable<bool> decide(bool, std::string) override {
    ++asked;
    co_return answer;
  }
};

// A Make lane whose quotes cannot be withdrawn and whose marker cannot be written.
struct StuckLane final : agent::MakerLifecycle {
  void latch() override {}
  boost::asio::awaitable<util::Status> quiesce() override { co_return util::fail("no"); }
  util::Status persist_override() override {
    return util::fail("Could not persist withdrawal warning");
  }
};

class QuitTest : public ::testing::Test {
 protected:
  QuitParts parts() {
    QuitParts parts;
    parts.state = state_;
    parts.agent = agent_;
    parts.services = services_;
    parts.dialog = dialog_;
    parts.confirm_cleanup = [this](std::string warning) -> boost::asio::awaitable<bool> {
      return confirm(this, std::move(warning));
    };
    parts.exit = [this] {
      exited_at_ = clock_.now();
      ++exits_;
    };
    return parts;
  }
  static boost::asio::awaitable<bool> confirm(QuitTest* self, std::string warning) {
    self->warnings_.push_back(std::move(warning));
    co_return self->quit_anyway_;
  }

  // Moves the manual clock 50 ms at a time until `done` holds (at most 60 s of clock time).
  template <typename F>
  bool drive(F done) {
    for (int i = 0; i < 1200 && !done(); ++i) {
      std::this_thread::sleep_for(1ms);
      clock_.advance(50ms);
    }
    return done();
  }
  bool ended() { return drive([this] { return !quit_.running(); }); }

  ManualClock clock_;
  const ManualClock::time_point start_ = clock_.now();
  util::async::Runtime runtime_{util::async::RuntimeOptions{.workers = 2}};
  std::shared_ptr<QuitState> state_ = std::make_shared<QuitState>();
  std::shared_ptr<agent::AgentControl> agent_ = agent::AgentControl::create();
  std::shared_ptr<Services> services_ = std::make_shared<Services>(clock_);
  std::shared_ptr<Dialog> dialog_ = std::make_shared<Dialog>();
  std::vector<std::string> warnings_;
  bool quit_anyway_ = false;
  std::atomic<int> exits_{0};
  ManualClock::time_point exited_at_{};
  SleepLog sleep_log_{clock_};
  QuitSequence quit_{runtime_, sleep_log_};
};

TEST_F(QuitTest, WithNothingToWithdrawItStopsEverythingAndExitsOnce) {
  quit_.request(parts());
  quit_.request(parts());  // a second close while quitting starts nothing
  ASSERT_TRUE(ended());
  EXPECT_EQ(exits_, 1);
  EXPECT_TRUE(state_->exit_allowed);
  EXPECT_TRUE(agent_->current_settings().paused);
  EXPECT_EQ(services_->refused, 1);
  EXPECT_EQ(services_->cancelled, 1);
  EXPECT_EQ(services_->shutdowns, 1);
  EXPECT_EQ(services_->disconnects, 1);
  EXPECT_EQ(dialog_->asked, 0);
}

TEST_F(QuitTest, WithoutTheCoreItStillWithdrawsAndExits) {
  services_ = nullptr;
  quit_.request(parts());
  ASSERT_TRUE(ended());
  EXPECT_EQ(exits_, 1);
}

TEST_F(QuitTest, AShutdownStepThatNeverEndsIsAbandonedAfterTwoSeconds) {
  services_->shutdown_hangs = true;
  quit_.request(parts());
  ASSERT_TRUE(ended());
  EXPECT_EQ(exits_, 1);
  // Raced against a sleep of two seconds (ended() shows it did not wait for the step's hour): the
  // exit came once that sleep was over.
  const auto sleeps = sleep_log_.sleeps();
  const auto limit = std::ranges::find_if(
      sleeps, [](const SleepLog::Sleep& s) { return s.until - s.asked_at == 2s; });
  ASSERT_NE(limit, sleeps.end());
  EXPECT_GE(exited_at_, limit->until);
  EXPECT_TRUE(drive([&] { return services_->step_cancelled.load(); }));
  EXPECT_EQ(services_->disconnects, 1);
}

// Judged by when the sequence looked, not by when the test's clock happened to stand at the exit:
// the clock moves on its own while the sequence runs, by more steps the busier the machine.
TEST_F(QuitTest, ABusySignInHoldsTheQuitAtMostTwentyEightSeconds) {
  services_->busy = true;
  quit_.request(parts());
  ASSERT_TRUE(ended());
  EXPECT_EQ(exits_, 1);
  const std::lock_guard lock(services_->polls_mutex);
  const auto& polls = services_->polls;
  ASSERT_GE(polls.size(), 2u);
  const auto since_first = [&](ManualClock::time_point t) { return t - polls.front(); };
  // It waited until a look found 28 seconds gone (counted from before the quit was asked), and
  // no longer: every earlier look came within 28 seconds of the first.
  EXPECT_GE(polls.back() - start_, 28s);
  for (std::size_t i = 0; i + 1 < polls.size(); ++i) EXPECT_LT(since_first(polls[i]), 28s) << i;
  EXPECT_GE(exited_at_, polls.back());
}

TEST_F(QuitTest, ACoordinatorErrorKeepsTheApplicationOpenAndALaterCloseStartsAgain) {
  auto lane = std::make_shared<StuckLane>();
  agent_->lifecycle().set(lane);
  dialog_->answer = true;  // "Quit anyway", but the marker cannot be written
  quit_.request(parts());
  ASSERT_TRUE(ended());
  EXPECT_EQ(exits_, 0);
  EXPECT_FALSE(state_->quitting);
  EXPECT_FALSE(state_->exit_allowed);
  EXPECT_EQ(services_->shutdowns, 0);
  EXPECT_EQ(dialog_->asked, 1);

  quit_.request(parts());
  ASSERT_TRUE(ended());
  EXPECT_EQ(dialog_->asked, 2);
  EXPECT_EQ(exits_, 0);
}

TEST_F(QuitTest, APendingCleanupAsksAndOnlyQuitEndsTheApplication) {
  services_->warning =
      "Device key k1 could not be saved or revoked. If you quit now, revoke this key from the web "
      "account menu.";
  quit_.request(parts());
  ASSERT_TRUE(ended());
  EXPECT_EQ(exits_, 0);  // "Keep app open"
  EXPECT_FALSE(state_->quitting);
  EXPECT_EQ(services_->disconnects, 1);
  quit_anyway_ = true;
  quit_.request(parts());
  ASSERT_TRUE(ended());
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(warnings_, (std::vector<std::string>(2, *services_->warning)));
}

TEST_F(QuitTest, CancellingEndsTheSequenceAndTheStepItStarted) {
  services_->shutdown_hangs = true;
  quit_.request(parts());
  ASSERT_TRUE(drive([&] { return services_->shutdowns.load() == 1; }));
  quit_.cancel();
  for (int i = 0; i < 500 && (quit_.running() || !services_->step_cancelled); ++i) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(quit_.running());
  EXPECT_TRUE(services_->step_cancelled);
  EXPECT_EQ(exits_, 0);
}

}  // namespace
}  // namespace lib
