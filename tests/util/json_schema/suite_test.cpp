// The published JSON Schema test suite (suite/, with its licence and source note) against our
// validator: every file of its draft 2020-12 tests and the optional files on big numbers, ECMAScript
// regular expressions, characters beyond the Basic Multilingual Plane and float overflow, with the
// suite's remote documents held under the http://localhost:1234/ URIs the suite serves them at.
//
// A group whose schema, or a document it refers to, uses a keyword the validator documents as
// unsupported (any keyword outside its list: $anchor, $dynamicRef, the unevaluated* keywords, the
// keywords of other drafts …), another draft's or a custom meta-schema, or a reference into the
// draft's meta-schema (which is not held) must be refused at compile time: such a group is counted
// under its reason and never answered. Every other group must compile and every one of its tests
// must pass. The counts are printed.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/json_schema/resources.hpp"
#include "util/json_schema/validator.hpp"

namespace util::json_schema {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kSuite = fs::path(VELTRANO_SOURCE_DIR) / "tests/util/json_schema/suite";
constexpr std::string_view kRemoteBase = "http://localhost:1234/";
constexpr std::string_view kDraft = "https://json-schema.org/draft/2020-12/schema";
constexpr std::string_view kMetaSchemaHost = "https://json-schema.org/";

// The keywords the validator lists as supported, annotations included.
const std::set<std::string, std::less<>> kSupported = {
    "$schema",     "$id",          "$ref",          "$defs",          "$comment",      "type",
    "enum",        "const",        "multipleOf",    "maximum",        "exclusiveMaximum",
    "minimum",     "exclusiveMinimum", "maxLength", "minLength",      "pattern",       "prefixItems",
    "items",       "contains",     "maxContains",   "minContains",    "maxItems",      "minItems",
    "uniqueItems", "properties",   "patternProperties", "additionalProperties", "propertyNames",
    "required",    "dependentRequired", "dependentSchemas", "maxProperties", "minProperties",
    "allOf",       "anyOf",        "oneOf",         "not",            "if",            "then",
    "else",        "title",        "description",   "default",        "examples",      "deprecated",
    "readOnly",    "writeOnly",    "format",        "contentEncoding", "contentMediaType",
    "contentSchema"};

json read_suite_json(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return json::parse(in);
}

std::string without_fragment(const std::string& uri) { return uri.substr(0, uri.find('#')); }

// The suite's remote documents, by the URI they are served at.
std::map<std::string, std::shared_ptr<const json>> remotes() {
  std::map<std::string, std::shared_ptr<const json>> out;
  for (const auto& entry : fs::recursive_directory_iterator(kSuite / "remotes")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    const std::string uri = std::string(kRemoteBase) + fs::relative(entry.path(), kSuite / "remotes").generic_string();
    out.emplace(uri, std::make_shared<const json>(read_suite_json(entry.path())));
  }
  return out;
}

// Why a schema cannot be answered, from the schema and the documents it refers to: the first
// unsupported keyword, another meta-schema, or a reference into the meta-schema. Empty when none.
class Classifier {
 public:
  explicit Classifier(const std::map<std::string, std::shared_ptr<const json>>& remotes) : remotes_(remotes) {}

  std::string reason(const json& schema, const std::string& base) {
    reason_.clear();
    seen_.clear();
    walk(schema, base);
    return reason_;
  }

 private:
  void walk(const json& schema, const std::string& base) {
    visit_schemas(schema, base, kMaxSchemaNesting, [&](const json& node, const std::string& inner) {
      if (!node.is_object() || !reason_.empty()) return reason_.empty();
      for (auto it = node.begin(); it != node.end(); ++it) {
        if (!kSupported.contains(it.key())) {
          reason_ = "keyword " + it.key();
          return false;
        }
      }
      if (const auto draft = node.find("$schema"); draft != node.end()) {
        std::string name = draft->get<std::string>();
        if (name.ends_with('#')) name.pop_back();
        if (name != kDraft) {
          reason_ = "another meta-schema";
          return false;
        }
      }
      if (const auto ref = node.find("$ref"); ref != node.end() && ref->is_string()) {
        const std::string target = without_fragment(resolve_uri(inner, ref->get<std::string>()));
        if (target.starts_with(kMetaSchemaHost)) {
          reason_ = "reference into the meta-schema";
          return false;
        }
        if (const auto remote = remotes_.find(target); remote != remotes_.end() && seen_.insert(target).second) {
          walk(*remote->second, target);
        }
      }
      return true;
    });
  }

  const std::map<std::string, std::shared_ptr<const json>>& remotes_;
  std::set<std::string> seen_;
  std::string reason_;
};

struct Counts {
  int groups = 0, tests = 0, passed = 0;
};

TEST(JsonSchemaSuite, AnswersEverySupportedTestAndRefusesTheRest) {
  const auto documents = remotes();
  ResourceStore store;
  Classifier classifier(documents);
  int remotes_held = 0;
  for (const auto& [uri, document] : documents) {
    // Documents that lean on the draft's meta-schema vocabularies cannot be held without it.
    if (!classifier.reason(*document, uri).empty()) continue;
    ASSERT_TRUE(store.add(uri, document)) << uri;
    ++remotes_held;
  }
  const auto prepared = store.prepare();
  ASSERT_TRUE(prepared) << prepared.error();
  Compiler compiler(store);

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(kSuite / "tests/draft2020-12")) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  for (const auto& entry : fs::directory_iterator(kSuite / "tests/draft2020-12/optional")) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 50u);  // 46 core files and 4 optional ones

  Counts answered;
  std::map<std::string, Counts> refused;
  std::vector<std::unique_ptr<json>> schemas;  // the compiler needs them for as long as it lives
  for (const auto& file : files) {
    const std::string name = fs::relative(file, kSuite / "tests/draft2020-12").generic_string();
    for (const auto& group : read_suite_json(file)) {
      const std::string where = name + ": " + group["description"].get<std::string>();
      schemas.push_back(std::make_unique<json>(group["schema"]));
      const json& schema = *schemas.back();
      std::string base = "urn:suite:" + std::to_string(schemas.size());
      if (schema.is_object() && schema.contains("$id")) base = without_fragment(schema["$id"].get<std::string>());
      const std::string reason = classifier.reason(schema, base);
      const auto validator = compiler.compile(schema);
      if (!reason.empty()) {
        EXPECT_FALSE(validator) << where << " uses " << reason << " but compiled";
        auto& counts = refused[reason];
        ++counts.groups;
        counts.tests += static_cast<int>(group["tests"].size());
        continue;
      }
      ++answered.groups;
      if (!validator) {
        ADD_FAILURE() << where << ": " << validator.error();
        answered.tests += static_cast<int>(group["tests"].size());
        continue;
      }
      for (const auto& test : group["tests"]) {
        ++answered.tests;
        const bool expected = test["valid"].get<bool>();
        const Verdict verdict = validator->check(test["data"]);
        if ((verdict == Verdict::valid) == expected && (verdict == Verdict::valid || verdict == Verdict::invalid)) {
          ++answered.passed;
        } else {
          ADD_FAILURE() << where << " / " << test["description"].get<std::string>() << ": expected "
                        << (expected ? "valid" : "invalid") << ", got \"" << describe(verdict) << "\"";
        }
      }
    }
  }

  std::cout << "JSON Schema suite: " << files.size() << " files, " << remotes_held << " of " << documents.size()
            << " remote documents held\n"
            << "  answered: " << answered.groups << " groups, " << answered.passed << " of " << answered.tests
            << " tests passed\n";
  Counts total_refused;
  for (const auto& [reason, counts] : refused) {
    std::cout << "  refused at compile time (" << reason << "): " << counts.groups << " groups, " << counts.tests
              << " tests\n";
    total_refused.groups += counts.groups;
    total_refused.tests += counts.tests;
  }
  std::cout << "  refused in all: " << total_refused.groups << " groups, " << total_refused.tests << " tests\n";
  EXPECT_EQ(answered.passed, answered.tests);
}

}  // namespace
}  // namespace util::json_schema
