/*
 * Runs the quit sequence over a core with fakes while a sign-in is still waiting in the browser.
 * The sign-in is a spawned task that replies through a future, and the quit works on the same
 * locked core. The test thread moves a manual clock until the sequence has ended, then checks the
 * order of the calls.
 */
#include "lib/core_quit_services.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/support/fakes.hpp"
#include "lib/commands/core_commands.hpp"
#include "lib/support/browser_auth.hpp"

namespace lib {
namespace {

using namespace std::chrono_literals;

// The quit sequence over the core: a sign-in waiting in the browser is cancelled, the signed-in
// session is stopped and disconnected, and the application exits once.
TEST(CoreQuitServices, QuitCancelsTheSignInStopsAndDisconnects) {
  util::async::ManualClock clock;
  util::async::Runtime runtime{util::async::RuntimeOptions{.workers = 2}};
  auto exchange = std::make_shared<core_test::FakeExchange>();
  auto auth = std::make_shared<lib_test::BrowserAuth>();
  auto keys = std::make_shared<core_test::KeyStoreState>();
  auto shared = std::make_shared<core::LockedCore>(std::make_unique<core::Core>(
      auth, std::make_unique<core_test::MemoryKeyStore>(keys),
      std::make_unique<core_test::MemorySignOutIntent>(std::make_shared<core_test::MarkerState>()),
      exchange, "My laptop", clock));
  const PushSnapshot push = [](const core::AppSnapshot&) -> util::Status { return {}; };

  std::promise<commands::Outcome> signing_in;
  auto answer = signing_in.get_future();
  // The core and the push are copied into the coroutine's frame, but the promise is only
  // referenced, so it has to outlive the task.
  util::async::Task command = runtime.spawn(
      [](std::shared_ptr<core::LockedCore> shared, PushSnapshot push,
         std::promise<commands::Outcome>& out) -> boost::asio::awaitable<void> {
        out.set_value(co_await commands::dispatch(*shared, nullptr,
                                                  commands::CoreAction::Kind::sign_in, push));
      }(shared, push, signing_in));
  // Without this wait the quit could come before the browser step and find no sign-in to cancel.
  ASSERT_TRUE(auth->wait_for_browser(1));
  EXPECT_TRUE(shared->core->lifecycle()->busy);

  auto state = std::make_shared<QuitState>();
  std::atomic<int> exits{0};
  QuitParts parts;
  parts.state = state;
  parts.services = quit_services_over(shared);
  parts.exit = [&exits] { ++exits; };
  QuitSequence quit(runtime, clock);
  quit.request(std::move(parts));
  // Each turn gives the workers 1 ms of real time and moves the clock by 50 ms, so at most 50 s of
  // clock time pass.
  for (int i = 0; i < 1000 && quit.running(); ++i) {
    std::this_thread::sleep_for(1ms);
    clock.advance(50ms);
  }
  ASSERT_FALSE(quit.running());
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(auth->cancels(), 1);
  // The limited wait keeps get() below from blocking forever.
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get().error(), "Sign-in cancelled.");
  EXPECT_FALSE(shared->core->lifecycle()->busy);
  // The shutdown step under the core's lock (STOP, then disconnect), then the final disconnect.
  EXPECT_EQ(exchange->calls, (std::vector<std::string>{"cancel_all_sheets", "disconnect", "disconnect"}));
  EXPECT_TRUE(shared->core->stopped());
}

}  // namespace
}  // namespace lib
