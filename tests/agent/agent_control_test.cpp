#include "agent/agent_control.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace agent {
namespace {

TEST(AgentControl, AFreshControlWithoutAgentAnswersACompleteSnapshot) {
  auto control = AgentControl::create();
  const nlohmann::json snapshot = control->snapshot();
  EXPECT_EQ(snapshot.size(), 23u);
  for (const char* key : {"configuredAgent", "reconnectAgent", "accountError", "configurationError",
                          "setup", "selected", "needsAttention", "nextRunMinutes", "lastResult",
                          "workflow", "rfqPool"}) {
    EXPECT_TRUE(snapshot.at(key).is_null()) << key;
  }
  for (const char* key : {"running", "testing", "paused", "backingOff"}) {
    EXPECT_EQ(snapshot.at(key), false) << key;
  }
  EXPECT_EQ(snapshot.at("debugOutput"), "");
  EXPECT_EQ(snapshot.at("configuration"),
            (nlohmann::json{{"agents", nlohmann::json::array()}, {"defaultAgent", nullptr}}));
  EXPECT_EQ(snapshot.at("agentOptions").at(0).at("kind"), "claude");
  EXPECT_EQ(snapshot.at("agentOptions").at(1).at("efforts").back(), "xhigh");
  EXPECT_EQ(snapshot.at("accountCapabilities").at(1).at("canAdd"), false);
  for (const char* key : {"agentAccounts", "runs", "clis", "cliCertification"}) {
    EXPECT_EQ(snapshot.at(key), nlohmann::json::array()) << key;
  }
}

struct Lane final : MakerLifecycle {
  int latched = 0;
  void latch() override { ++latched; }
};

TEST(AgentControl, PauseLatchesTheLaneAndEveryChangeMakesOneGeneration) {
  auto control = AgentControl::create();
  auto lane = std::make_shared<Lane>();
  control->lifecycle().set(lane);
  control->set_enabled(true);
  control->set_enabled(true);
  EXPECT_EQ(control->current_settings().generation, 1u);
  control->pause();
  control->pause();
  EXPECT_EQ(lane->latched, 2);
  EXPECT_EQ(control->setup_generation(), 2u);
  EXPECT_TRUE(control->current_settings().paused);
  EXPECT_EQ(control->snapshot().at("paused"), true);
  control->invalidate_strategy_run();
  EXPECT_EQ(control->current_settings().generation, 4u);
  control->set_notice_accepted(false);
  EXPECT_FALSE(control->notice_accepted());
}

}  // namespace
}  // namespace agent
