// The loss-limit documents and the two checks beyond them: one table of cases that our validator,
// ajv and the table itself agree on; the policy against what the exchange advertises; and settings
// versions against their utilization's.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "maker_loss/fixtures.hpp"
#include "maker_loss/schema.hpp"

namespace maker_loss {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace fx = fixtures;

// Puts the cases in a request file, runs the node script on it and returns its answers in case
// order. Throws if node cannot be started or exits with a failure, so a missing reference breaks
// the test instead of passing unnoticed.
json ask_ajv(const json& cases) {
  json request;
  request["documents_dir"] = std::string(VELTRANO_SOURCE_DIR) + "/src/exchange/custom/schema/documents";
  request["registered"] = json::array();
  for (const auto name : schema::kDocuments) request["registered"].push_back(std::string(name));
  request["cases"] = json::array();
  // The case's name and expected verdict are left out, so the script answers from the document
  // name and the instance alone.
  for (const auto& c : cases) request["cases"].push_back({{"document", c["document"]}, {"instance", c["instance"]}});
  // The process id in the name keeps test processes running side by side from overwriting each
  // other's request.
  const fs::path path = fs::path(VELTRANO_BINARY_DIR) / ("ajv_loss_" + std::to_string(::getpid()) + ".json");
  // The temporary stream closes at the end of this statement, so the whole request is on disk
  // before node opens it.
  std::ofstream(path) << request.dump();
  const std::string command = "node '" + std::string(VELTRANO_SOURCE_DIR) +
                              "/tests/exchange/custom/schema/ajv_reference.mjs' '" +
                              std::string(VELTRANO_SOURCE_DIR) + "/ui' '" + path.string() + "'";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run node");
  char buffer[65536];
  // Chunks are appended with their length because fread adds no terminating zero; a count of 0
  // ends the loop.
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // pclose waits for node to exit, so the file is no longer needed when it is removed. Removing it
  // before the status check also cleans up after a failed run.
  const int status = ::pclose(pipe);
  fs::remove(path);
  if (status != 0) throw std::runtime_error("ajv_reference.mjs failed: " + output);
  return json::parse(output).at("answers");
}

TEST(LossDocuments, OurValidatorAjvAndTheTableAgree) {
  const json& cases = fx::table()["cases"];
  const json answers = ask_ajv(cases);
  // Answers are matched to cases by index alone, so a difference in length has to stop the test
  // before the loop.
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json& c = cases[i];
    SCOPED_TRACE(c["name"].get<std::string>());
    const bool expected = c["valid"].get<bool>();
    // Reading a non-boolean as bool would throw and end the test without context; the dump shows
    // what the script answered instead.
    ASSERT_TRUE(answers[i].is_boolean()) << answers[i].dump();
    EXPECT_EQ(answers[i].get<bool>(), expected) << "ajv";
    const auto ours = schema::validate(c["document"].get<std::string>(), c["instance"]);
    EXPECT_EQ(ours.has_value(), expected) << "ours";
    // The validator's message is the same whichever rule the instance broke, so it can be compared
    // without looking at the case.
    if (!ours) {
      EXPECT_EQ(ours.error(), "Invalid exchange loss limits data");
    }
  }
}

// An unknown document name gets its own error, distinct from invalid data, while "shared" counts
// as known and accepts an empty array.
TEST(LossDocuments, OnlyTheLossSetIsKnown) {
  EXPECT_EQ(schema::validate("maker_risk_policy", json::object()).error(), "Unknown D118 schema");
  EXPECT_TRUE(schema::validate("shared", json::array()));
}

// Returns a copy of the fixture policy's first entry for the metric, which a case may then change
// freely. An unknown metric throws, so a misspelt name cannot leave a case testing nothing.
json entry_of(const std::string& metric) {
  const json policy = fx::policy();
  for (const json& e : policy["controls"]) {
    if (e["metric"] == metric) return e;
  }
  throw std::runtime_error("no entry " + metric);
}

// Only the controls are replaced; the fixture's other fields stay, so the document remains valid
// around the entries under test.
json policy_of(std::vector<json> entries) {
  json p = fx::policy();
  p["controls"] = entries;
  return p;
}

TEST(LossPolicyCheck, AgainstWhatTheExchangeAdvertises) {
  const std::string kControl = "Control or scope not advertised by exchange";
  const std::string kWindow = "Window not advertised by exchange";
  struct Case {
    const char* name;
    json policy;
    std::function<void(json&)> capability;
    std::string refusal;  // empty: passes
  };
  // A null limit switches the entry off. It then needs no advertised control or window, but it
  // still takes part in the duplicate check.
  json off_unadvertised = entry_of("spot_move");
  off_unadvertised["limit"] = nullptr;
  // Metric, scope and window stay as in the fixture, so this entry collides with the original
  // although the limit is another.
  json limit_only = entry_of("fill_count");
  limit_only["limit"] = 41;
  json other_window = entry_of("fill_count");
  other_window["window_s"] = 3600;
  // The JSON library compares 3600 and 3600.0 as equal, so the refusal expected below depends on
  // the window check also telling integers from floats. The case with fill_count moved to 3600
  // passes on the same capability, which shows that the integer is advertised.
  json float_window = entry_of("risk_intake");
  float_window["window_s"] = 3600.0;
  json side_null = entry_of("risk_intake");  // a lane B bucket without a side
  // Copied before the side is set, so side_null keeps its scope without one.
  json side_set = side_null;
  side_set["scope"]["side"] = "maker_buy";
  const Case cases[] = {
      {"every kind, all advertised", fx::policy(), [](json&) {}, ""},
      {"a null policy needs nothing", nullptr, [](json& c) { c["supported_controls"] = json::array(); }, ""},
      {"nothing advertised", fx::policy(), [](json& c) { c["supported_controls"] = json::array(); }, kControl},
      {"entries all off pass with nothing advertised", policy_of({off_unadvertised}),
       [](json& c) { c["supported_controls"] = json::array(); c["spot_window_choices_s"] = json::array(); }, ""},
      {"an off entry still counts as a duplicate", policy_of({off_unadvertised, entry_of("spot_move")}),
       [](json&) {}, "Duplicate loss control scope/window"},
      {"entries differing only in limit are duplicates", policy_of({entry_of("fill_count"), limit_only}),
       [](json&) {}, "Duplicate loss control scope/window"},
      {"entries differing only in window are not", policy_of({entry_of("fill_count"), other_window}),
       [](json&) {}, ""},
      {"a missing list advertises nothing", fx::policy(), [](json& c) { c.erase("supported_scope_shapes"); }, kControl},
      {"lane B bucket without a side", policy_of({side_null}),
       [](json& c) { c["supported_scope_shapes"] = {"lane_b_bucket"}; }, ""},
      {"lane B bucket with a side", policy_of({side_set}),
       [](json& c) { c["supported_scope_shapes"] = {"lane_b_bucket"}; }, kControl},
      {"a window not advertised", policy_of({entry_of("fill_count")}),
       [](json& c) { c["rolling_window_choices_s"] = {60}; }, kWindow},
      {"3600.0 passes the document but is not an advertised 3600", policy_of({float_window}), [](json&) {}, kWindow},
      {"a spot window not advertised", policy_of({entry_of("spot_move")}),
       [](json& c) { c["spot_window_choices_s"] = {1}; }, kWindow},
      {"rv1h always has its window", policy_of({entry_of("rv1h")}),
       [](json& c) { c["rolling_window_choices_s"] = json::array(); }, ""},
      {"feed breaker without d86-v1", policy_of({entry_of("feed_unhealthy")}),
       [](json& c) { c["breaker_model_versions"] = {"rv1h-rms-v1"}; }, "Feed breaker model not advertised by exchange"},
      {"a breaker model not advertised", policy_of({entry_of("rv1h")}),
       [](json& c) { c["breaker_model_versions"] = {"d86-v1"}; }, "Breaker model not advertised by exchange"},
      {"a policy its document refuses", json::object(), [](json&) {}, "Invalid exchange loss limits data"},
  };
  for (const Case& c : cases) {
    // A fresh capability per case, so what one case removes is back for the next.
    json capability = fx::capability();
    c.capability(capability);
    const auto checked = validate_policy(c.policy, capability);
    if (c.refusal.empty()) {
      // The message after the macro is evaluated only on failure, so error() is not read from a
      // result that passed.
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), c.refusal) << c.name;
    }
  }
}

TEST(LossSettingsCheck, VersionsMustMatchTheUtilization) {
  EXPECT_TRUE(validate_settings(fx::settings()));
  json inconsistent = fx::settings();
  // The fixture has state version 7 both at the top and in its utilization. With 8 in the
  // utilization the document is still well formed, and only the comparison of the two copies
  // refuses it.
  inconsistent["utilization"]["state_version"] = 8;
  EXPECT_EQ(validate_settings(inconsistent).error(), "Inconsistent loss limits versions");
  // A missing field is caught by the document check and gives the general message, not the one
  // about versions.
  json broken = fx::settings();
  broken.erase("updated_at");
  EXPECT_EQ(validate_settings(broken).error(), "Invalid exchange loss limits data");
}

}  // namespace
}  // namespace maker_loss
