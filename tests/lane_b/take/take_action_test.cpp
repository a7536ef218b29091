// "take_action" over a core and the simulated exchange: which actions the core admits in which
// state, and an invalidation of taking while an action is out.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "core/locked_core.hpp"
#include "core/support/fakes.hpp"
#include "lane_b/support/make_exchange.hpp"
#include "lane_b/take/take_fixture.hpp"
#include "lib/commands/take_commands.hpp"

namespace {

namespace action = lane_b::take::action;
using S = exchange::ExchangeSnapshot;

const std::string kUnreachable = "Exchange unreachable. Reconnect before using Take.";

class TakeAction : public ::testing::Test {
 protected:
  TakeAction() {
    key = sim.create_key();
    allow_take(true);
    EXPECT_TRUE(h.sign_in(key.duplicate()));
    core = h.core.get();
    shared = std::make_shared<core::LockedCore>(std::move(h.core));
    exchange::custom::gateway::GatewayOptions options;
    options.clock = &clock;
    options.http.use_proxy = false;
    session = lane_b::take::Session::create(sim.http_url(), dir.path() / "lane-b-take" / "real",
                                            h.runtime.executor(), options)
                  .value();
    expiry = (sim.now() + 20 * 60'000) / 60'000 * 60'000 + 60'000;
  }

  void allow_take(bool allowed) {
    const std::string id = *key.key_id;
    h.exchange->change([&](S& s) {
      s.connection = exchange::ConnectionState::connected;
      s.device_key_id = id;
      exchange::custom::Capabilities custom;
      custom.available = allowed;
      custom.take_allowed = allowed;
      s.custom.edit().capability = custom;
    });
  }

  std::string answer(lane_b::take::Input input) {
    auto view = h.run(lib::commands::take_action_with(shared, session, std::move(input)));
    return view ? std::string() : view.error();
  }

  lane_b_test::MakeExchange sim;
  core_test::Harness h;
  util::async::ManualClock clock;
  util_test::TempDir dir;
  keychain::DeviceKey key;
  core::Core* core = nullptr;
  std::shared_ptr<core::LockedCore> shared;
  std::shared_ptr<lane_b::take::Session> session;
  std::int64_t expiry = 0;
};

TEST_F(TakeAction, AdmitsEachActionByWhatItNeeds) {
  const auto draft = take_test::draft(expiry);
  h.exchange->change([](S& s) { s.connection = exchange::ConnectionState::reconnecting; });
  EXPECT_EQ(answer(action::Load{}), "");
  EXPECT_EQ(answer(action::Save{draft}), "");
  EXPECT_EQ(answer(action::Preview{draft}), kUnreachable);
  EXPECT_EQ(answer(action::Refresh{}), kUnreachable);

  allow_take(false);
  const std::string unavailable = "Custom requests are unavailable for this account";
  EXPECT_EQ(answer(action::Load{}), "");
  EXPECT_EQ(answer(action::Refresh{}), "");
  EXPECT_EQ(answer(action::Describe{"BTC up"}), unavailable);
  EXPECT_EQ(answer(action::Save{draft}), unavailable);
  EXPECT_EQ(answer(action::DescribeAgent{draft}), unavailable);

  allow_take(true);
  EXPECT_EQ(answer(action::DescribeAgent{draft}), "Describe unavailable. Connect a certified CLI.");
}

TEST_F(TakeAction, AnInvalidationDuringACreateAnswersThatTheSessionChanged) {
  const auto draft = take_test::draft(expiry);
  ASSERT_EQ(answer(action::Preview{draft}), "");
  const auto before = sim.last_request();
  sim.control("/route/next", {{"method", "POST"}, {"path", "/v1/custom-rfqs"}, {"delay_ms", 1500}});
  std::string created;
  std::thread creating([&] { created = answer(action::Create{draft}); });
  ASSERT_TRUE(lane_b_test::eventually([&] {
    for (const auto& r : sim.requests(before)) {
      if (r.at("path") == "/v1/custom-rfqs" && r.at("method") == "POST") return true;
    }
    return false;
  }));
  core->invalidate_take();  // a sign-out, as the core signals it
  creating.join();
  EXPECT_EQ(created, "Take session changed. Refresh before continuing.");
  // The next action rebinds and finds the creation it had saved before sending.
  EXPECT_EQ(answer(action::Load{}), "");
  EXPECT_TRUE(session->state().saved.creation.has_value());
}

}  // namespace
