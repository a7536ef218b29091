// The validator and the embedded documents against ajv, the reference validator.
//
// Each file of cases/ holds groups: a target (a registered or derived document by name, or a
// schema of its own), instances that the table says are valid or invalid, and optionally a valid
// golden instance with mutations of it. Every case is answered by ajv (ajv_reference.mjs, run with
// the page's node_modules) and by our validator; ajv must agree with the table, and we with ajv.
//
// Placeholders in the files: {"$fixture": name} stands for an entry of cases/fixtures.json,
// {"$repeat": value, "count": n} for an array of n copies, {"$text": "x", "count": n} for a text of
// n copies. Mutation generators: {"decimal": pointer, "kind": "positive" | "nonnegative"} (the
// spellings of exact decimals), {"length": pointer, "min": a, "max": b} (texts at and beyond the
// ends, in code points), {"integer": pointer, "min": a, "max": b, "step": s} (the ends and one past).

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exchange/custom/schema/embedded.hpp"
#include "exchange/custom/schema/registry.hpp"
#include "util/json_schema/resources.hpp"
#include "exchange/custom/schema/schema.hpp"
#include "util/json_schema/validator.hpp"

namespace exchange::custom::schema {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Holds one JSON file per test parameter, plus fixtures.json with the entries they share.
const fs::path kCaseDir = fs::path(VELTRANO_SOURCE_DIR) / "tests/exchange/custom/schema/cases";

json read_json(const fs::path& path) {
  std::ifstream in(path);
  // Without this check a mistyped case name would surface as a parse error that does not name the
  // file.
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return json::parse(in);
}

// Replaces the placeholders by what they stand for, going down through arrays and objects. Scalars
// come back unchanged. An object with a placeholder key is replaced whole, so members beside that
// key other than `count` have no effect.
json expand(const json& value, const json& fixtures) {
  if (value.is_array()) {
    json out = json::array();
    for (const auto& item : value) out.push_back(expand(item, fixtures));
    return out;
  }
  if (!value.is_object()) return value;
  // The fixture is expanded in turn, so fixtures may use placeholders and refer to other fixtures.
  // They must not refer to each other in a circle, as the recursion would not end.
  if (value.contains("$fixture")) return expand(fixtures.at(value["$fixture"].get<std::string>()), fixtures);
  if (value.contains("$repeat")) {
    const json item = expand(value["$repeat"], fixtures);
    // Parentheses select the constructor for n copies; braces would build a two-element list of
    // the count and the item.
    return json(value["count"].get<std::size_t>(), item);
  }
  if (value.contains("$text")) {
    std::string text;
    for (std::size_t i = 0; i < value["count"].get<std::size_t>(); ++i) text += value["$text"].get<std::string>();
    return text;
  }
  json out = json::object();
  for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = expand(it.value(), fixtures);
  return out;
}

struct Case {
  std::string label;
  // Points at the whole group inside the expanded groups, which must outlive the cases.
  const json* target;  // {"document": name} or {"schema": ...}
  json instance;
  bool expected;
};

// Works on a copy, so the mutations of one golden instance do not build on each other. A last
// member that is absent is created.
json with(const json& golden, const std::string& pointer, const json& value) {
  json out = golden;
  out[json::json_pointer(pointer)] = value;
  return out;
}

// Repeats whole units, so a unit of several bytes stays intact: two copies of a four-byte
// character are 8 bytes but 2 code points. A count of zero gives an empty text.
std::string repeat(std::string_view unit, std::int64_t count) {
  std::string out;
  for (std::int64_t i = 0; i < count; ++i) out += unit;
  return out;
}

// The cases one mutation entry stands for.
std::vector<std::pair<std::string, std::pair<json, bool>>> mutations_of(const json& golden, const json& m) {
  std::vector<std::pair<std::string, std::pair<json, bool>>> out;
  const auto put = [&](const std::string& note, const json& instance, bool valid) {
    out.push_back({note, {instance, valid}});
  };
  if (m.contains("patch")) {
    // The table itself says whether the patched instance is valid. A patch that does not fit the
    // golden instance throws and so does not pass unnoticed.
    put(m["note"].get<std::string>(), golden.patch(m["patch"]), m["valid"].get<bool>());
  } else if (m.contains("decimal")) {
    const std::string at = m["decimal"];
    const bool positive = m["kind"] == "positive";
    for (const char* ok : {"0.5", "12", "12.0100", "100000", "0.000001"}) put(at + " = " + ok, with(golden, at, ok), true);
    // The spellings of zero are what separates the two kinds: refused for "positive", accepted for
    // "nonnegative".
    for (const char* zero : {"0", "0.0", "0.000"}) put(at + " = " + zero, with(golden, at, zero), !positive);
    // Covers leading zeros, bare points, signs, exponents, separators and blanks. "12\n" is there
    // because `$` in some regex dialects also matches before a final line break.
    for (const char* bad : {"01", "00", "00.5", ".5", "5.", "+5", "-5", "1e3", "1E3", "1,000", " 12", "12 ", "12\n", "", "0x10"}) {
      put(at + " = \"" + std::string(bad) + "\"", with(golden, at, bad), false);
    }
    put(at + " as a number", with(golden, at, 12), false);
    put(at + " as null", with(golden, at, nullptr), false);
  } else if (m.contains("length")) {
    const std::string at = m["length"];
    const auto min = m["min"].get<std::int64_t>();
    // With a minimum of 0 there is no shorter text to try.
    if (min > 0) put(at + " shorter than " + std::to_string(min), with(golden, at, repeat("x", min - 1)), false);
    put(at + " of " + std::to_string(min), with(golden, at, repeat("x", min)), true);
    // A null maximum means that there is no upper end, so a long text must pass.
    if (m["max"].is_null()) {
      put(at + " of 5000", with(golden, at, repeat("x", 5000)), true);
    } else {
      const auto max = m["max"].get<std::int64_t>();
      put(at + " of " + std::to_string(max), with(golden, at, repeat("x", max)), true);
      put(at + " of " + std::to_string(max + 1), with(golden, at, repeat("x", max + 1)), false);
      // These two tell code points from bytes. With a maximum of 10, ten four-byte characters take
      // 40 bytes and must pass, while eleven two-byte characters take 22 bytes and must fail.
      // Counting UTF-16 units would also go wrong on the first, as each of those characters takes
      // two.
      put(at + " of " + std::to_string(max) + " four-byte characters", with(golden, at, repeat("\xF0\x9F\x98\x80", max)), true);
      put(at + " of " + std::to_string(max + 1) + " two-byte characters", with(golden, at, repeat("\xC3\xA9", max + 1)), false);
    }
  } else if (m.contains("integer")) {
    const std::string at = m["integer"];
    const auto min = m["min"].get<std::int64_t>();
    const auto max = m["max"].get<std::int64_t>();
    const std::int64_t step = m.contains("step") ? m["step"].get<std::int64_t>() : 1;
    // The largest value within the range that lies on the step counted from min. For min 0, max 10
    // and step 4 it is 10 - 10 % 4 = 8, so 8 must pass and 12 must fail. With step 1 it is max
    // itself.
    const std::int64_t top = max - (max - min) % step;
    put(at + " = " + std::to_string(min), with(golden, at, min), true);
    put(at + " = " + std::to_string(top), with(golden, at, top), true);
    put(at + " = " + std::to_string(min - step), with(golden, at, min - step), false);
    put(at + " = " + std::to_string(top + step), with(golden, at, top + step), false);
    if (step > 1) {
      // Half a step above min: for min 0 and step 4 this is 2.
      put(at + " off the step", with(golden, at, min + step / 2), false);
    } else if (max > min) {
      // min + 0.5 lies inside the range when max is greater than min, so it is the fraction that
      // is refused. With min equal to max it would be out of range anyway and prove nothing.
      put(at + " with a fraction", with(golden, at, static_cast<double>(min) + 0.5), false);
    }
    put(at + " as text", with(golden, at, std::to_string(min)), false);
  } else {
    // A misspelled generator stops the test instead of silently dropping its cases.
    throw std::runtime_error("unknown mutation " + m.dump());
  }
  return out;
}

// Flattens the groups into one list, in file order. The labels carry the group name and the
// instance or note, since they are what a failure shows. The cases keep pointers into `groups`, so
// it must stay alive and unchanged while they are in use.
std::vector<Case> cases_of(const json& groups) {
  std::vector<Case> out;
  for (const auto& group : groups) {
    const std::string name = group["name"];
    for (const auto& instance : group.value("valid", json::array())) out.push_back({name + ": valid " + instance.dump(), &group, instance, true});
    for (const auto& instance : group.value("invalid", json::array())) out.push_back({name + ": invalid " + instance.dump(), &group, instance, false});
    if (group.contains("golden")) {
      const json& golden = group["golden"];
      // The golden instance is a case too: if it were invalid itself, refusals of its mutations
      // would say little about the mutation.
      out.push_back({name + ": golden", &group, golden, true});
      for (const auto& m : group.value("mutations", json::array())) {
        for (auto& [note, c] : mutations_of(golden, m)) out.push_back({name + ": " + note, &group, std::move(c.first), c.second});
      }
    }
  }
  return out;
}

// Our answers for schemas of their own, compiled against the registered documents.
class OwnSchemas {
 public:
  OwnSchemas() {
    for (const std::string_view name : registered_names()) {
      auto document = json::parse(*embedded::text(name));
      // This document is registered in a derived form, so references from a schema under test must
      // meet that form here as well.
      if (name == "custom_rfq_intent") document = intent_response_schema(std::move(document));
      // Copied out first, because the next line moves the document away.
      const std::string id = document["$id"];
      EXPECT_TRUE(store_.add(id, std::make_shared<const json>(std::move(document))));
    }
    // Runs once the documents are in the store and before the compiler is made on it.
    EXPECT_TRUE(store_.prepare());
    compiler_ = std::make_unique<util::json_schema::Compiler>(store_);
  }

  // Compiles a schema on first use and reuses the validator afterwards. The result is nullopt when
  // the schema does not compile, which keeps that apart from a verdict on the instance.
  std::optional<util::json_schema::Verdict> check(const json& schema, const json& instance) {
    // The dumped text serves as key, so equal schemas from different groups share one validator.
    const std::string key = schema.dump();
    auto it = validators_.find(key);
    if (it == validators_.end()) {
      // The compiler is handed a copy kept for the life of this object. A deque does not move its
      // elements when it grows at the end, so earlier references stay good; a vector would not
      // promise that.
      const json& kept = schemas_.emplace_back(schema);
      auto compiled = compiler_->compile(kept);
      EXPECT_TRUE(compiled) << "our compile of " << key << ": " << (compiled ? "" : compiled.error());
      // A failed compile is stored as well, so it is reported once and not again for later
      // instances of the same schema.
      it = validators_.emplace(key, compiled ? std::optional<util::json_schema::Validator>(*compiled) : std::nullopt).first;
    }
    if (!it->second) return std::nullopt;
    return it->second->check(instance);
  }

 private:
  // Declared before compiler_, which is built on it, so it is destroyed after the compiler and the
  // validators.
  util::json_schema::ResourceStore store_;
  std::deque<json> schemas_;
  std::unique_ptr<util::json_schema::Compiler> compiler_;
  std::map<std::string, std::optional<util::json_schema::Validator>> validators_;
};

// Asks ajv; every answer is true, false or {"error": text}.
json ask_ajv(const std::vector<Case>& cases) {
  json request;
  // ajv reads the documents from the source tree, whereas our side uses the embedded copies.
  request["documents_dir"] = std::string(VELTRANO_SOURCE_DIR) + "/src/exchange/custom/schema/documents";
  request["registered"] = json::array();
  for (const auto name : registered_names()) request["registered"].push_back(std::string(name));
  request["cases"] = json::array();
  for (const auto& c : cases) {
    json entry;
    // A case names a document or brings its own schema, and the request carries whichever the
    // group has.
    if (c.target->contains("document")) {
      entry["document"] = (*c.target)["document"];
    } else {
      entry["schema"] = (*c.target)["schema"];
    }
    entry["instance"] = c.instance;
    request["cases"].push_back(std::move(entry));
  }
  // The process id keeps test processes that run at the same time from overwriting each other's
  // request.
  const fs::path request_path = fs::path(VELTRANO_BINARY_DIR) / ("ajv_request_" + std::to_string(::getpid()) + ".json");
  // The stream is a temporary that closes at the end of this statement, so the request is on disk
  // before node starts.
  std::ofstream(request_path) << request.dump();
  const std::string command = "node '" + std::string(VELTRANO_SOURCE_DIR) +
                              "/tests/exchange/custom/schema/ajv_reference.mjs' '" + std::string(VELTRANO_SOURCE_DIR) +
                              "/ui' '" + request_path.string() + "'";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // pclose waits for node to end and gives its status. The output has been read to its end by
    // then, so node cannot be stuck on a full pipe.
    const int status = ::pclose(pipe);
    // Removed before the status is looked at, so a failed run leaves no request behind.
    fs::remove(request_path);
    if (status != 0) throw std::runtime_error("ajv_reference.mjs failed (is `npm ci` done in ui/?): " + output);
  } else {
    throw std::runtime_error("cannot run node");
  }
  return json::parse(output).at("answers");
}

class ReferenceTest : public ::testing::TestWithParam<std::string> {};

// Loads one case file, expands it, asks ajv about the whole list in a single run of node, and then
// goes through the answers by index next to our own.
TEST_P(ReferenceTest, AgreesWithAjvAndTheTable) {
  const json fixtures = read_json(kCaseDir / "fixtures.json");
  const json groups = expand(read_json(kCaseDir / (GetParam() + ".json")).at("groups"), fixtures);
  const std::vector<Case> cases = cases_of(groups);
  // A file that yields no cases would otherwise pass without testing a thing.
  ASSERT_FALSE(cases.empty());
  const json answers = ask_ajv(cases);
  // Answers are matched to cases by position, so a differing count makes them useless.
  ASSERT_EQ(answers.size(), cases.size());

  // Lives for the whole loop, so schemas shared by several cases are compiled once.
  OwnSchemas own;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    // An error object in place of a boolean leaves nothing to compare with, so the case fails and
    // the rest still run.
    if (!answers[i].is_boolean()) {
      ADD_FAILURE() << "ajv could not answer: " << answers[i].dump();
      continue;
    }
    const bool ajv = answers[i].get<bool>();
    EXPECT_EQ(ajv, c.expected) << "the table expects " << (c.expected ? "valid" : "invalid") << ", ajv says otherwise";
    bool ours = false;
    if (c.target->contains("document")) {
      // Named documents go through the public validate, the same entry that other code can call,
      // and not through OwnSchemas.
      ours = validate((*c.target)["document"].get<std::string>(), c.instance).has_value();
    } else {
      const auto verdict = own.check((*c.target)["schema"], c.instance);
      // An empty verdict does not equal `valid`, so a schema we cannot compile counts as a refusal
      // here, on top of the failure recorded in check.
      ours = verdict == util::json_schema::Verdict::valid;
    }
    // Compared with ajv and not with the table, so a wrong table entry shows up in the check above
    // and is not blamed on our validator.
    EXPECT_EQ(ours, ajv) << "ajv says " << (ajv ? "valid" : "invalid");
  }
}

// The strings serve both as file names in the case directory and as test names, so they are
// limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ReferenceTest,
                         ::testing::Values("keywords", "shared", "structure", "catalog", "rfq", "quotes", "maker",
                                           "post_trade", "envelopes", "maker_risk"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace exchange::custom::schema
