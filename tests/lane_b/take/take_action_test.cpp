// "take_action" over a core and the simulated exchange: which actions the core admits in which
// state, and an invalidation of taking while an action is out.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "lane_b/take/core_fixture.hpp"

namespace {

namespace action = lane_b::take::action;
using S = exchange::ExchangeSnapshot;

const std::string kUnreachable = "Exchange unreachable. Reconnect before using Take.";

class TakeAction : public ::testing::Test, protected take_test::CoreTake {};

TEST_F(TakeAction, AdmitsEachActionByWhatItNeeds) {
  ASSERT_TRUE(signed_in);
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
  // The view's assets and capability are the admission's.
  const auto view = act(action::Load{});
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(view->assets.size(), 1u);
  EXPECT_EQ(view->assets.at(0).tick_size, "0.5");
  EXPECT_TRUE(view->capability.take_allowed);
}

TEST_F(TakeAction, AnInvalidationDuringACreateAnswersThatTheSessionChanged) {
  ASSERT_TRUE(signed_in);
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
