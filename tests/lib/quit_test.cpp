#include "lib/quit.hpp"

#include <gtest/gtest.h>

#include <atomic>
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
  bool sign_in_busy() override { return busy.load(); }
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
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(exited_at_ - start_);
  }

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
  QuitSequence quit_{runtime_, clock_};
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
  EXPECT_GE(elapsed(), 2000ms);
  EXPECT_LT(elapsed(), 2500ms);
  EXPECT_TRUE(drive([&] { return services_->step_cancelled.load(); }));
  EXPECT_EQ(services_->disconnects, 1);
}

TEST_F(QuitTest, ABusySignInHoldsTheQuitAtMostTwentyEightSeconds) {
  services_->busy = true;
  quit_.request(parts());
  ASSERT_TRUE(ended());
  EXPECT_GE(elapsed(), 28000ms);
  EXPECT_LT(elapsed(), 28500ms);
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
