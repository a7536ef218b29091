// The validator of the catalog's custom-market capability block, and its build.

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exchange/custom/schema/capability_validator.hpp"
#include "exchange/custom/schema/embedded.hpp"
#include "exchange/custom/schema/registry.hpp"

namespace exchange::custom::schema {
namespace {

using nlohmann::json;

// Reads the same fixture entry for each test, so the valid block is stated in one place.
json valid_block() {
  std::ifstream in(std::filesystem::path(VELTRANO_SOURCE_DIR) / "tests/exchange/custom/schema/cases/fixtures.json");
  return json::parse(in).at("custom_rfqs_capability");
}

// Makes a document source that differs from the embedded one in a single name: that name gets
// `text`, or nothing at all when `text` is nullopt, and other names pass through to
// embedded::text. This lets a build be damaged in one spot while the rest stays real.
DocumentSource replacing(std::string name, std::optional<std::string> text) {
  // The closure owns its copy of the text, and the view it returns points into that copy. The
  // source must therefore outlive the use of the view.
  return [name = std::move(name), text = std::move(text)](std::string_view wanted) -> std::optional<std::string_view> {
    if (wanted == name) return text ? std::optional<std::string_view>(*text) : std::nullopt;
    return embedded::text(wanted);
  };
}

// Parses the embedded document, applies the edit and returns new text. Starting from the real
// document means that the edit is the sole change in content. The name must be an embedded one,
// because the result is dereferenced unchecked.
std::string edited(std::string_view name, const std::function<void(json&)>& edit) {
  json d = json::parse(*embedded::text(name));
  edit(d);
  return d.dump();
}

TEST(CapabilityValidator, ChecksTheCatalogsCustomMarketBlock) {
  const auto& validator = capability_fragment::validator();
  // A failed build is reported with its sentence, and ASSERT stops before the validator is
  // dereferenced.
  ASSERT_TRUE(validator) << validator.error();
  const json valid = valid_block();
  EXPECT_TRUE(validator->is_valid(valid));

  json without_cap = valid;
  without_cap.erase("max_live_quotes_cap");
  EXPECT_TRUE(validator->is_valid(without_cap));
  for (const int cap : {0, 101, -1}) {
    json v = valid;
    v["max_live_quotes_cap"] = cap;
    EXPECT_FALSE(validator->is_valid(v)) << cap;
  }
  for (const auto& [member, ignored] : valid.items()) {
    if (member == "max_live_quotes_cap") continue;
    json v = valid;
    v.erase(member);
    EXPECT_FALSE(validator->is_valid(v)) << "without " << member;
  }
  json extra = valid;
  // Unknown members are let through, so a catalog may add to the block without making it invalid.
  extra["routing_hint"] = "anything";
  EXPECT_TRUE(validator->is_valid(extra));
  json sides = valid;
  // A braced list of two plain strings becomes the JSON array ["buy","buy"], which must be
  // refused.
  sides["sides"] = {"buy", "buy"};
  EXPECT_FALSE(validator->is_valid(sides));
}

TEST(CapabilityValidator, ADamagedBuildFailsWithItsOwnSentence) {
  struct Case {
    const char* what;
    DocumentSource source;
    const char* sentence;
  };
  const std::string shared_id = std::string(kSchemaBase) + "shared.json";
  // The sentence tells which stage failed: a risk document missing or not JSON, one without an id,
  // the registry of documents and references, or the capability block itself. Two documents under
  // one $id and an unresolved reference both count as registry faults.
  const std::vector<Case> cases = {
      {"a risk document that is not JSON", replacing("maker_risk_policy", "{"), "Invalid bundled risk schema"},
      {"a risk document that is missing", replacing("maker_risk_settings_ack", std::nullopt), "Invalid bundled risk schema"},
      {"a risk document without $id",
       replacing("maker_risk_settings", edited("maker_risk_settings", [](json& d) { d.erase("$id"); })), "Invalid bundled risk id"},
      {"a risk document under another's $id",
       replacing("maker_risk_capability", edited("maker_risk_capability", [&](json& d) { d["$id"] = shared_id; })), "Invalid registry"},
      {"a base document that is not JSON", replacing("structure", "nope"), "Invalid registry"},
      {"a reference that does not resolve",
       replacing("catalog", edited("catalog", [](json& d) { d["properties"]["limits"]["properties"]["rfq"]["$ref"] = "limits.json"; })),
       "Invalid registry"},
      {"a catalog without the block",
       replacing("catalog", edited("catalog", [](json& d) { d["properties"]["capabilities"]["properties"].erase("custom_rfqs"); })),
       "Invalid capability schema"},
      {"a block that does not compile",
       replacing("catalog", edited("catalog", [](json& d) {
                   // minItems has to be a number, so the block is still present but cannot be
                   // compiled. The result is the same sentence as for a missing block.
                   d["properties"]["capabilities"]["properties"]["custom_rfqs"]["properties"]["sides"]["minItems"] = "two";
                 })),
       "Invalid capability schema"},
  };
  for (const auto& c : cases) {
    // build takes its documents from the given source, so damaged cases leave the shared
    // validator() out of play.
    const auto built = capability_fragment::build(c.source);
    ASSERT_FALSE(built) << c.what;
    EXPECT_EQ(built.error(), c.sentence) << c.what;
  }
}

TEST(CapabilityValidator, IsIndependentOfTheRegistry) {
  // A catalog without the block still serves the registry; only the capability build fails.
  const auto source = replacing("catalog", edited("catalog", [](json& d) {
    d["properties"]["capabilities"]["properties"].erase("custom_rfqs");
  }));
  // One source goes to both builds, so the difference in outcome comes from what each build needs.
  EXPECT_EQ(capability_fragment::build(source).error(), "Invalid capability schema");
  EXPECT_TRUE(Registry::build(source));
  // And a broken envelope fails the registry, not the capability validator.
  const auto envelope = replacing("ws_envelope", "[");
  EXPECT_EQ(Registry::build(envelope).error(), "Invalid envelope schema");
  EXPECT_TRUE(capability_fragment::build(envelope));
}

}  // namespace
}  // namespace exchange::custom::schema
