// Update checks against the release peer over https on 127.0.0.1.

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "updater/support/peer.hpp"
#include "updater/updater.hpp"

namespace updater {
namespace {

using nlohmann::json;
using test_support::ReleaseServerProcess;

// The events a check pushed to the page.
struct Events {
  // The runtime has two workers, so a push can come from a thread other than the test's; both the
  // callback and the reader take this lock.
  std::mutex mutex;
  std::vector<json> pushed;
  EmitUpdate emit() {
    // The callback keeps a pointer to this object, which must outlive each copy of it. A missing
    // version is stored as JSON null, so "told there is none" ([null]) stays distinct from "told
    // nothing" ([]).
    return [this](const std::optional<std::string>& version) {
      const std::lock_guard lock(mutex);
      pushed.push_back(version ? json(*version) : json(nullptr));
    };
  }
  std::vector<json> all() {
    const std::lock_guard lock(mutex);
    return pushed;
  }
};

class Checks : public ::testing::Test {
 protected:
  CheckResult check(UpdateState& state) {
    // Blocks the test thread until the check has answered. The null pointer stands where the
    // install tests pass their core.
    return runtime_.block_on(check_for_updates_with(state, nullptr, events_.emit()));
  }

  util::async::Runtime runtime_{util::async::RuntimeOptions{.workers = 2}};
  updater_test::ReleaseFile release_;
  Events events_;
};

TEST_F(Checks, NoNewerReleaseIsCurrentAndTellsThePageNull) {
  ReleaseServerProcess peer(release_.path(), "not-newer");
  UpdateState state(runtime_, updater_test::settings_for(peer));
  testing::internal::CaptureStderr();
  EXPECT_EQ(to_json(check(state)), json({{"status", "current"}}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(events_.all(), std::vector<json>{json(nullptr)});
  EXPECT_EQ(state.found_version(), std::nullopt);
}

TEST_F(Checks, ANewerReleaseIsAvailableAndOneCheckAMinuteReachesTheSite) {
  ReleaseServerProcess peer(release_.path(), "good");
  UpdateState state(runtime_, updater_test::settings_for(peer));
  // Two checks at once: the second waits for the first and answers its result.
  std::vector<util::async::Task> tasks;
  // Sized before the tasks start: each task writes through a reference to its own element, which a
  // growing vector would invalidate.
  std::vector<CheckResult> results(2);
  for (int i = 0; i < 2; ++i) {
    // The lambda captures nothing, because captures would die with the temporary lambda while the
    // coroutine still runs; parameters live in the coroutine's frame. The two references stay
    // valid since the tasks are awaited below, before their targets go.
    tasks.push_back(runtime_.spawn(
        [](UpdateState& state, EmitUpdate emit, CheckResult& out) -> boost::asio::awaitable<void> {
          out = co_await check_for_updates_with(state, nullptr, std::move(emit));
        }(state, events_.emit(), results[i])));
  }
  for (auto& task : tasks) runtime_.block_on(task.wait());
  for (const CheckResult& result : results) {
    EXPECT_EQ(to_json(result), json({{"status", "available"}, {"version", "0.2.19"}}));
  }
  // And a third, later, within the minute.
  EXPECT_EQ(to_json(check(state)), json({{"status", "available"}, {"version", "0.2.19"}}));
  // Three checks, one manifest request and one push to the page: the waiting check and the later
  // one both reuse the first result.
  EXPECT_EQ(updater_test::manifest_requests(runtime_, peer), 1);
  EXPECT_EQ(events_.all(), std::vector<json>{json("0.2.19")});
  EXPECT_EQ(state.found_version(), "0.2.19");
}

TEST_F(Checks, ABadManifestMakesTheCheckUnavailableWithOneLine) {
  for (const char* scenario : {"manifest-missing", "manifest-not-json", "manifest-too-large",
                               "manifest-no-platform", "archive-http", "manifest-slow"}) {
    SCOPED_TRACE(scenario);
    // A fresh peer and state for each scenario, since a state remembers its result and would
    // answer the next scenario with it.
    ReleaseServerProcess peer(release_.path(), scenario);
    UpdateState state(runtime_, updater_test::settings_for(peer));
    testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(to_json(check(state)), json({{"status", "unavailable"}}));
    // Bounds the wait for a manifest that comes slowly; the time covers the first check only, not
    // the start of the peer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(11));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Veltrano: update check unavailable (offline or endpoint not ready)\n");
    // Remembered for the minute: asked again, it answers the same without a line.
    testing::internal::CaptureStderr();
    EXPECT_EQ(to_json(check(state)), json({{"status", "unavailable"}}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(state.found_version(), std::nullopt);
  }
  // The recorder is shared by all six scenarios, so one look after the loop covers them: a failed
  // check pushes nothing, not even null.
  EXPECT_TRUE(events_.all().empty());
}

TEST_F(Checks, AKeyThatDoesNotDecodeLeavesNoFacility) {
  ReleaseServerProcess peer(release_.path(), "good");
  // The peer is the one that serves a good release, so the key alone decides the outcome. The zero
  // requests below show that the check gives up before it asks for the manifest.
  UpdateState state(runtime_, updater_test::settings_for(peer, "bm90IGEga2V5"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(to_json(check(state)), json({{"status", "unavailable"}}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Veltrano: update check unavailable\n");
  EXPECT_EQ(updater_test::manifest_requests(runtime_, peer), 0);
}

TEST_F(Checks, AnUnconfiguredUpdaterIsSilentlyUnavailable) {
  UpdateState state(runtime_, built_in_settings());
  testing::internal::CaptureStderr();
  EXPECT_EQ(to_json(check(state)), json({{"status", "unavailable"}}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(events_.all().empty());
}

TEST_F(Checks, WhileAnUpdateInstallsChecksAnswerInstalling) {
  UpdateState state(runtime_, built_in_settings());
  // These same settings answer "unavailable" in the test above, so "installing" here shows that
  // the flag takes precedence over a missing configuration.
  state.installing = true;
  EXPECT_EQ(to_json(check(state)), json({{"status", "installing"}}));
}

}  // namespace
}  // namespace updater
