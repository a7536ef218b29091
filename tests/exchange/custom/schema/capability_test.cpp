// Reading the catalog's custom-market capability block.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exchange/custom/capabilities.hpp"
#include "exchange/custom/schema/schema.hpp"

namespace exchange::custom::schema {
namespace {

using nlohmann::json;

// The path starts from the source directory given by the build, so the working directory of the
// test does not matter. A missing entry makes `at` throw instead of yielding null.
json block() {
  std::ifstream in(std::filesystem::path(VELTRANO_SOURCE_DIR) /
                   "tests/exchange/custom/schema/cases/fixtures.json");
  return json::parse(in).at("custom_rfqs_capability");
}

TEST(Capability, ReadsAValidBlock) {
  const json valid = block();
  auto read = capability(valid);
  ASSERT_TRUE(read) << read.error();
  // Expected values are taken from the block itself, so the fixture can change without an edit
  // here.
  EXPECT_EQ(read->max_live_quotes_cap, valid.at("max_live_quotes_cap").get<std::uint64_t>());
  EXPECT_EQ(read->max_payout_usd, valid.at("max_payout_usd").get<std::string>());

  // The cap is the one member that may be missing. It then reads as no value, not as zero.
  json without_cap = valid;
  without_cap.erase("max_live_quotes_cap");
  auto uncapped = capability(without_cap);
  ASSERT_TRUE(uncapped) << uncapped.error();
  EXPECT_FALSE(uncapped->max_live_quotes_cap.has_value());
}

TEST(Capability, RefusesWhatTheBlockMayNotHold) {
  const json valid = block();
  std::vector<std::pair<std::string, json>> cases;
  for (const int cap : {0, 101}) {
    json v = valid;
    v["max_live_quotes_cap"] = cap;
    cases.emplace_back("cap " + std::to_string(cap), v);
  }
  // Erasing from a copy keeps the loop over `valid` intact. A member added to the fixture is
  // tested as required without further work here.
  for (const auto& [member, ignored] : valid.items()) {
    if (member == "max_live_quotes_cap") continue;
    json v = valid;
    v.erase(member);
    cases.emplace_back("without " + member, v);
  }
  cases.emplace_back("not an object", json::array());
  for (const auto& [what, value] : cases) {
    auto read = capability(value);
    ASSERT_FALSE(read) << what;
    // The refusals share one sentence, so the label in `what` is what tells a failing case apart.
    EXPECT_EQ(read.error(), "Invalid custom capability") << what;
  }
}

}  // namespace
}  // namespace exchange::custom::schema
