#include "agent/rfq/policy/evaluate/refusal.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/json/json.hpp"

namespace agent::rfq::policy::evaluate {
namespace {

TEST(RefusalTest, WrittenAndReadAsBareStrings) {
  const std::pair<Refusal, std::string> names[] = {
      {Refusal::stopped, "stopped"},
      {Refusal::resume_required, "resumeRequired"},
      {Refusal::clock_unavailable, "clockUnavailable"},
      {Refusal::expired, "expired"},
      {Refusal::stale_price, "stalePrice"},
      {Refusal::price_unavailable, "priceUnavailable"},
      {Refusal::model_expired, "modelExpired"},
      {Refusal::asset_not_allowed, "assetNotAllowed"},
      {Refusal::context_mismatch, "contextMismatch"},
      {Refusal::hard_limit, "hardLimit"},
      {Refusal::coverage, "coverage"},
      {Refusal::joint_requires_ai, "jointRequiresAi"},
      {Refusal::numerical, "numerical"},
      {Refusal::invalid_structure, "invalidStructure"},
      {Refusal::edge_exceeds_bound, "edgeExceedsBound"},
  };
  for (const auto& [refusal, name] : names) {
    EXPECT_EQ(util::json::to_text(refusal), "\"" + name + "\"");
    EXPECT_EQ(util::json::decode_text<Refusal>("\"" + name + "\"").value(), refusal);
  }
  EXPECT_FALSE(util::json::decode_text<Refusal>("\"Coverage\""));
  EXPECT_FALSE(util::json::decode_text<Refusal>("12"));
}

}  // namespace
}  // namespace agent::rfq::policy::evaluate
