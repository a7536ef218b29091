#include "agent/rfq/policy/evaluate/refusal.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "util/json/json.hpp"

namespace agent::rfq::policy::evaluate {
namespace {

TEST(RefusalTest, WrittenAndReadAsBareStrings) {
  // The three reasons that hand an RFQ to an agent, and two more, by their exact names.
  EXPECT_EQ(util::json::to_text(Refusal::model_expired), "\"modelExpired\"");
  EXPECT_EQ(util::json::to_text(Refusal::coverage), "\"coverage\"");
  EXPECT_EQ(util::json::to_text(Refusal::joint_requires_ai), "\"jointRequiresAi\"");
  EXPECT_EQ(util::json::to_text(Refusal::edge_exceeds_bound), "\"edgeExceedsBound\"");
  EXPECT_EQ(util::json::to_text(Refusal::resume_required), "\"resumeRequired\"");
  // Every reason has its own name and reads back from it.
  std::set<std::string> names;
  for (int i = 0; i <= static_cast<int>(Refusal::edge_exceeds_bound); ++i) {
    const auto refusal = static_cast<Refusal>(i);
    const std::string text = util::json::to_text(refusal);
    EXPECT_TRUE(names.insert(text).second) << text;
    EXPECT_EQ(util::json::decode_text<Refusal>(text).value(), refusal) << text;
  }
  EXPECT_EQ(names.size(), 15u);
  EXPECT_FALSE(util::json::decode_text<Refusal>("\"Coverage\""));
  EXPECT_FALSE(util::json::decode_text<Refusal>("12"));
}

}  // namespace
}  // namespace agent::rfq::policy::evaluate
