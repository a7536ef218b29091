// What the validator does beyond what ajv can show: numbers past 2^53 compared exactly, schemas
// it refuses to compile, absurd values and patterns that must end in a verdict rather than a crash
// or a hang, and sharing one validator between threads. Keyword semantics are checked against ajv
// in reference_test.cpp.

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/json_schema/resources.hpp"
#include "util/json_schema/validator.hpp"
#include "util/json/parse.hpp"

namespace util::json_schema {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Gives each test its own empty ResourceStore and a Compiler over it, so the schemas here can
// refer only to themselves. One compiler serves all compile calls within a test. store_ is
// declared before compiler_ because members are built in that order and compiler_ is constructed
// from it.
class ValidatorTest : public ::testing::Test {
 protected:
  // Compiles a standalone schema (kept alive with the compiler).
  util::Result<Validator> compile(const json& schema) {
    // The schema is copied to the heap, so callers may pass a temporary, and the address given to
    // the compiler stays the same when the vector grows.
    schemas_.push_back(std::make_unique<json>(schema));
    return compiler_.compile(*schemas_.back());
  }

  // Compiles the schema afresh on each call. A schema that fails to compile is recorded as a test
  // failure before invalid is returned, so it can't pass for an expected invalid verdict.
  Verdict check(const json& schema, const json& value) {
    auto validator = compile(schema);
    EXPECT_TRUE(validator) << schema.dump() << ": " << (validator ? "" : validator.error());
    return validator ? validator->check(value) : Verdict::invalid;
  }

  ResourceStore store_;
  Compiler compiler_{store_};
  std::vector<std::unique_ptr<json>> schemas_;
};

TEST_F(ValidatorTest, ComparesNumbersExactlyBeyondDoublePrecision) {
  // ajv reads these as doubles and would round them together; we do not.
  struct Case {
    // Schema and value are kept as JSON text so that the parser picks the number type: integers
    // that fit 64 bits stay integers, while fractions, exponents and larger integers become
    // doubles.
    const char* schema;
    const char* value;
    Verdict expected;
  };
  // Most rows pair numbers that would meet as doubles: 9007199254740993 is 2^53 + 1 and rounds to
  // 2^53. Some values are already rounded by parsing. 9007199254740991.5 becomes 9007199254740992,
  // since doubles are 1 apart there, and is still above its maximum. 18446744073709551616 is one
  // too large for an unsigned 64-bit integer, so it arrives as the double 2^64, which has no
  // fraction and counts as an integer.
  const Case cases[] = {
      {R"({"maximum": 9007199254740992})", "9007199254740993", Verdict::invalid},
      {R"({"minimum": 9007199254740993})", "9007199254740992", Verdict::invalid},
      {R"({"multipleOf": 3})", "9007199254740993", Verdict::valid},  // 3 x 3002399751580331
      {R"({"multipleOf": 3})", "9007199254740992", Verdict::invalid},
      {R"({"const": 9007199254740993})", "9007199254740992", Verdict::invalid},
      {R"({"enum": [18446744073709551615]})", "18446744073709551614", Verdict::invalid},
      {R"({"uniqueItems": true})", "[9007199254740993, 9007199254740992]", Verdict::valid},
      {R"({"uniqueItems": true})", "[18446744073709551615, 1.8446744073709552e19]", Verdict::valid},
      {R"({"minimum": 18446744073709551615})", "18446744073709551614", Verdict::invalid},
      {R"({"minimum": 18446744073709551615})", "1.8446744073709552e19", Verdict::valid},  // 2^64
      {R"({"maximum": -9223372036854775808})", "-9223372036854775807", Verdict::invalid},
      {R"({"maximum": 9007199254740991})", "9007199254740991.5", Verdict::invalid},
      {R"({"exclusiveMinimum": 0.1})", "0.1", Verdict::invalid},
      {R"({"exclusiveMinimum": 0.1})", "0.10000000000000002", Verdict::valid},
      {R"({"type": "integer"})", "18446744073709551616", Verdict::valid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(json::parse(c.schema), json::parse(c.value)), c.expected) << c.schema << " with " << c.value;
  }
}

TEST_F(ValidatorTest, RefusesSchemasItCannotHonour) {
  // Each entry fails for one reason: an unknown or unsupported keyword, a pattern that is no
  // regular expression, an operand of the wrong type or range, a reference that leads nowhere,
  // another draft's meta-schema, or a root $id that is not absolute. A keyword that were skipped
  // instead would let values through unchecked.
  const char* refused[] = {
      R"({"minimun": 1})",
      R"({"$anchor": "here"})",
      R"({"$dynamicRef": "#meta"})",
      R"({"unevaluatedProperties": false})",
      R"({"$defs": {"unused": {"$anchor": "here"}}, "type": "string"})",  // even where nothing refers
      R"({"$defs": {"unused": {"items": {"$dynamicAnchor": "meta"}}}})",
      R"({"definitions": {}})",
      R"({"pattern": "("})",
      R"({"pattern": "[z-a]"})",
      R"({"pattern": 5})",
      R"({"type": "int"})",
      R"({"type": []})",
      R"({"type": ["string", "string"]})",
      R"({"minLength": -1})",
      R"({"minLength": 1.5})",
      R"({"required": ["a", "a"]})",
      R"({"required": "a"})",
      R"({"multipleOf": 0})",
      R"({"maximum": "5"})",
      R"({"enum": "a"})",
      R"({"allOf": []})",
      R"({"properties": []})",
      R"({"items": 5})",
      R"({"$ref": "missing.json"})",
      R"({"$ref": "#/$defs/nope"})",
      R"({"$ref": "#here"})",
      R"({"$schema": "http://json-schema.org/draft-07/schema#"})",
      R"({"$id": "relative.json"})",
      R"({"properties": {"a": {"uniqueItems": "yes"}}})",
  };
  for (const char* text : refused) {
    const auto compiled = compile(json::parse(text));
    EXPECT_FALSE(compiled) << text;
  }
  // The message has to name the offending keyword even when it sits inside a subschema, so that a
  // misspelling can be found in a large document.
  const auto named = compile(json::parse(R"({"properties": {"a": {"minimun": 1}}})"));
  ASSERT_FALSE(named);
  EXPECT_NE(named.error().find("minimun"), std::string::npos) << named.error();

  json nested = json::object();
  // A braced list holding one pair whose first element is a string builds an object, here {"not":
  // nested}. After 2,000 rounds each keyword is still a supported one, so the depth alone must
  // cause the refusal.
  for (int i = 0; i < 2000; ++i) nested = json{{"not", std::move(nested)}};
  EXPECT_FALSE(compile(nested));
}

TEST_F(ValidatorTest, KeepsWorkingAfterAFailedCompile) {
  // One property refers to a definition that exists and the other to one that doesn't, so the
  // compile fails in a schema that is partly good.
  const json shared_part = json::parse(R"({"$defs": {"n": {"type": "integer"}}, "properties": {
      "ok": {"$ref": "#/$defs/n"}, "bad": {"$ref": "#/$defs/missing"}}})");
  EXPECT_FALSE(compile(shared_part));
  // The same compiler now takes an unrelated schema. Asking for one valid and one invalid verdict
  // shows that it is really evaluated and that nothing from the failed schema has leaked into it.
  EXPECT_EQ(check(json::parse(R"({"items": {"type": "integer"}})"), json::parse("[1, 2]")), Verdict::valid);
  EXPECT_EQ(check(json::parse(R"({"items": {"type": "integer"}})"), json::parse("[1, \"2\"]")), Verdict::invalid);
}

TEST_F(ValidatorTest, SchemasThatRecurseWithoutConsumingTheValueStop) {
  // The schema refers to itself for the same value, so no step brings the check nearer to an end.
  // Only a depth limit can stop it.
  EXPECT_EQ(check(json::parse(R"({"$ref": "#"})"), 1), Verdict::too_deep);
  // Here the loop runs from a to b and back to a through "not". The too_deep verdict must come out
  // through each "not" unchanged and not be inverted into valid.
  EXPECT_EQ(check(json::parse(R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"not": {"$ref": "#/$defs/a"}}},
                                  "$ref": "#/$defs/a"})"),
                  1),
            Verdict::too_deep);
}

TEST_F(ValidatorTest, DeeplyNestedValuesEndInAVerdict) {
  constexpr int kDepth = 200000;
  const json deep = json::parse(std::string(kDepth, '[') + std::string(kDepth, ']'));
  // The schema follows the value down one level per array, so 200,000 levels must run into the
  // depth limit and not into the end of the stack.
  EXPECT_EQ(check(json::parse(R"({"$defs": {"t": {"type": "array", "items": {"$ref": "#/$defs/t"}}}, "$ref": "#/$defs/t"})"), deep),
            Verdict::too_deep);
  // Both keywords look at the outermost array only, which holds one item. Depth that no keyword
  // visits must not spoil the verdict.
  EXPECT_EQ(check(json::parse(R"({"type": "array", "maxItems": 1})"), deep), Verdict::valid);
  // The comparison is settled at the third level, where the constant's array is empty and the
  // value's holds an item, so the levels below are never needed.
  EXPECT_EQ(check(json::parse(R"({"const": [[[]]]})"), deep), Verdict::invalid);
  EXPECT_EQ(check(json::parse(R"({"enum": [1, [[[]]]]})"), deep), Verdict::invalid);

  // Two equal nests: nothing tells them apart at any level, so uniqueItems would have to compare
  // them down to the bottom.
  json pair = json::array();
  pair.push_back(json::parse(std::string(kDepth, '[') + std::string(kDepth, ']')));
  pair.push_back(json::parse(std::string(kDepth, '[') + std::string(kDepth, ']')));
  EXPECT_EQ(check(json::parse(R"({"uniqueItems": true})"), pair), Verdict::too_deep);
  // A number and an array differ in type, so this is answered without going into either nest.
  EXPECT_EQ(check(json::parse(R"({"const": 1})"), pair), Verdict::invalid);
  EXPECT_EQ(check(json::parse(R"({"not": {"uniqueItems": true}})"), pair), Verdict::too_deep);  // never turned into valid

  json many = json::array();
  // Forty nests of 2,000 levels, each around a different number. No two are equal, but each of the
  // 780 pairs differs only at the innermost level, so uniqueItems must give up here as well and
  // not report valid.
  for (int i = 0; i < 40; ++i) many.push_back(json::parse(std::string(kDepth / 100, '[') + std::to_string(i) + std::string(kDepth / 100, ']')));
  EXPECT_EQ(check(json::parse(R"({"uniqueItems": true})"), many), Verdict::too_deep);
}

TEST_F(ValidatorTest, HugeTextsAreCheckedInBoundedTime) {
  // The text is 10,485,760 one-byte characters, so its length in characters equals its size in
  // bytes. The minLength and maxLength check below relies on that exact number.
  const std::string ten_megabytes(10 * 1024 * 1024, 'a');
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(check(json::parse(R"({"pattern": "^[^\\r\\n\\u0085\\u2028\\u2029]*$"})"), ten_megabytes), Verdict::valid);
  // The pattern matches this text, so the invalid verdict comes from maxLength.
  EXPECT_EQ(check(json::parse(R"({"maxLength": 140, "pattern": "^[^\\r\\n]*$"})"), ten_megabytes), Verdict::invalid);
  EXPECT_EQ(check(json::parse(R"({"minLength": 10485760, "maxLength": 10485760})"), ten_megabytes), Verdict::valid);
  // The pattern has no anchor and the text is all spaces, so the search has to fail at each
  // position before it can answer.
  EXPECT_EQ(check(json::parse(R"({"pattern": "\\S"})"), std::string(10 * 1024 * 1024, ' ')), Verdict::invalid);
  // Refusing this one backtracks over every digit: invalid, or stopped at the match limit.
  EXPECT_NE(check(json::parse(R"({"pattern": "^(?:0|[1-9][0-9]*)(?:\\.[0-9]+)?$"})"), "1" + std::string(10 * 1024 * 1024, '0') + "x"),
            Verdict::valid);
  // The same pattern and length without the trailing "x" must still pass: the match limit may not
  // reject a long text that does match.
  EXPECT_EQ(check(json::parse(R"({"pattern": "^(?:0|[1-9][0-9]*)(?:\\.[0-9]+)?$"})"), "1" + std::string(10 * 1024 * 1024, '0')),
            Verdict::valid);
  // One budget covers all the checks above, compiling included. It is wide enough for slow
  // machines and is there to catch a hang, not to measure speed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(ValidatorTest, PathologicalPatternsHitTheirLimit) {
  const auto started = std::chrono::steady_clock::now();
  // Forty letters can be split into runs in 2^39 ways, and the final "b" makes each split fail, so
  // a backtracking matcher would try them all. The check must stop and say so.
  EXPECT_EQ(check(json::parse(R"({"pattern": "^(a+)+$"})"), std::string(40, 'a') + "b"), Verdict::too_complex);
  EXPECT_EQ(check(json::parse(R"({"pattern": "^(a|aa)+$"})"), std::string(100, 'a') + "b"), Verdict::too_complex);
  // Giving up is not the same as failing to match, so "not" must pass too_complex on. Inverting it
  // would accept a text that was never fully examined.
  EXPECT_EQ(check(json::parse(R"({"not": {"pattern": "^(a+)+$"}})"), std::string(40, 'a') + "b"), Verdict::too_complex);
  // patternProperties matches its pattern against member names, so here the long text is the key
  // of a one-member object.
  EXPECT_EQ(check(json::parse(R"({"patternProperties": {"^(a+)+$": true}})"), json{{std::string(40, 'a') + "b", 1}}),
            Verdict::too_complex);
  // Without the "b" the first greedy attempt succeeds. The limit counts matching work done and
  // does not ban the pattern itself.
  EXPECT_EQ(check(json::parse(R"({"pattern": "^(a+)+$"})"), std::string(40, 'a')), Verdict::valid);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_FALSE(describe(Verdict::too_complex).empty());
}

TEST_F(ValidatorTest, TextThatIsNotUtf8NeverPasses) {
  // The byte 0xff can't occur in UTF-8, yet nlohmann stores any bytes in a string and complains
  // only when dumping. The helper prints the schema and not the value, so this text is never
  // dumped.
  const json broken = std::string("ab\xff");
  EXPECT_EQ(check(json::parse(R"({"minLength": 1})"), broken), Verdict::invalid);
  EXPECT_EQ(check(json::parse(R"({"maxLength": 10})"), broken), Verdict::invalid);
  // The letter "a" stands before the broken byte and would match by itself. The text as a whole
  // must be well formed before a pattern can accept it.
  EXPECT_EQ(check(json::parse(R"({"pattern": "a"})"), broken), Verdict::invalid);
  EXPECT_EQ(check(json::parse(R"({"type": "string"})"), broken), Verdict::valid);  // no text keyword asks
}

TEST_F(ValidatorTest, NumbersThatNoJsonTextHoldsNeverPass) {
  // JSON text can't express these, so they are built from doubles directly. Plain comparison would
  // not be enough: positive infinity is above a minimum of 0 and would pass.
  for (const double odd : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(check(json::parse(R"({"minimum": 0})"), odd), Verdict::invalid) << odd;
    EXPECT_EQ(check(json::parse(R"({"multipleOf": 2})"), odd), Verdict::invalid) << odd;
    EXPECT_EQ(check(json::parse(R"({"type": "integer"})"), odd), Verdict::invalid) << odd;
  }
}

TEST_F(ValidatorTest, DecimalStepsCompareOnTheDecimalsAsWritten) {
  // A price tick and a size step as a loss-limit or quote document states them, and frames read
  // the way the exchange's text is read.
  const json document = json::parse(R"({
      "$id": "https://api.veltrano.example/schemas/v1/steps.json",
      "type": "object",
      "properties": {"price": {"type": "number", "multipleOf": 0.01},
                     "size": {"type": "number", "multipleOf": 0.0001},
                     "window_ms": {"type": "integer", "multipleOf": 60000}}})");
  const auto validator = compile(document);
  ASSERT_TRUE(validator) << validator.error();
  struct Case {
    const char* frame;
    bool valid;
  };
  // Dividing in binary gives 0.07 / 0.01 as 7.000000000000001, which would refuse a good price; on
  // the decimals it is exactly 7 steps. The refused rows fall between steps: 0.075 is 7.5 steps of
  // 0.01, 0.00751 is 75.1 steps of 0.0001, and 90000 is 1.5 steps of 60000.
  const Case cases[] = {
      {R"({"price": 0.07})", true},         {R"({"price": 19.99})", true},
      {R"({"price": 1.1})", true},          {R"({"price": 100})", true},
      {R"({"price": 100.0})", true},        {R"({"price": -0.3})", true},
      {R"({"price": 1e2})", true},          {R"({"price": 4.5e-1})", true},
      {R"({"price": 0.075})", false},       {R"({"price": 19.999})", false},
      {R"({"price": 1e-3})", false},        {R"({"size": 0.0075})", true},
      {R"({"size": 12345.6789})", true},    {R"({"size": 0.00751})", false},
      {R"({"window_ms": 120000})", true},   {R"({"window_ms": 90000})", false},
  };
  for (const auto& c : cases) {
    const auto frame = util::json::parse_strict(c.frame);
    // The assertion ends the test on a parse failure, before the frame is dereferenced.
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(validator->is_valid(*frame), c.valid) << c.frame;
  }
}

TEST_F(ValidatorTest, NestedRelativeIdsApplyOnce) {
  // A reference that lands on a definition with a relative $id of its own, which refers on from
  // there: "steps/price.json" is resolved once, so "./tick.json" is the sibling definition.
  const json document = json::parse(R"({
      "$id": "https://api.veltrano.example/schemas/v1/limits.json",
      "$ref": "steps/price.json",
      "$defs": {
        "price": {"$id": "steps/price.json", "$ref": "./tick.json"},
        "tick": {"$id": "steps/tick.json", "type": "number", "multipleOf": 0.5},
        "wrong": {"$id": "steps/steps/tick.json", "type": "string"}}})");
  // The root reference leads to v1/steps/price.json, and "./tick.json" from there is
  // v1/steps/tick.json. If the $id were applied a second time, the base would become
  // v1/steps/steps/price.json and the reference would land on "wrong", which wants a string.
  const auto validator = compile(document);
  ASSERT_TRUE(validator) << validator.error();
  // 2.5 is five steps of 0.5, while 2.25 is four and a half.
  EXPECT_TRUE(validator->is_valid(2.5));
  EXPECT_FALSE(validator->is_valid(2.25));
  EXPECT_FALSE(validator->is_valid("2.5"));  // what "steps/steps/tick.json" would have let through
}

TEST_F(ValidatorTest, PatternsTakeEcmaScriptUnicodePropertyEscapes) {
  struct Case {
    const char* pattern;
    const char* text;
    bool found;
  };
  // The patterns are anchored at both ends, so a single character outside the class decides the
  // answer: "abc1" fails on its digit. U+FFFF is a noncharacter that Unicode never assigns, so the
  // negated Assigned matches it.
  const Case cases[] = {
      {"^\\p{Letter}+$", "D\u00e9j\u00e0", true},
      {"^\\p{L}+$", "abc1", false},
      {"^\\p{digit}+$", "\u0663\u0664", true},  // Arabic-Indic digits
      {"^\\p{Nd}+$", "12a", false},
      {"^\\P{Letter}+$", "123", true},
      {"^[\\p{Lu}\\p{Nd}]+$", "AB12", true},
      {"^[\\p{Lu}\\p{Nd}]+$", "Ab12", false},
      {"^\\p{General_Category=Uppercase_Letter}$", "\u00c9", true},
      {"^\\p{gc=Lu}$", "\u00e9", false},
      {"^\\p{Script=Greek}+$", "\u03b1\u03b2", true},
      {"^\\p{sc=Greek}+$", "ab", false},
      {"^\\p{scx=Latin}$", "a", true},
      {"^\\p{White_Space}$", "\u3000", true},
      {"^\\p{Assigned}$", "a", true},
      {"^\\P{Assigned}$", "\uffff", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(json{{"pattern", c.pattern}}, c.text), c.found ? Verdict::valid : Verdict::invalid) << c.pattern << " on " << c.text;
  }
  // Names as ECMAScript spells them, exactly: a lone script name, another case, an unknown
  // property or an unclosed escape is refused at compile time.
  for (const char* refused : {"\\p{letter}", "\\p{Greek}", "\\p{Foo}", "\\p{Lu", "\\p{Block=Basic_Latin}",
                              "\\p{gc=Greek}"}) {
    const auto compiled = compile(json{{"pattern", refused}});
    ASSERT_FALSE(compiled) << refused;
    // Looking for this text shows that the pattern was refused, and not some other part of the
    // schema.
    EXPECT_NE(compiled.error().find("Invalid pattern"), std::string::npos) << compiled.error();
  }
}

TEST_F(ValidatorTest, OneValidatorServesManyThreads) {
  const auto validator = compile(json::parse(R"({"type": "object", "required": ["p"],
      "properties": {"p": {"type": "string", "pattern": "^(?:0|[1-9][0-9]*)(?:\\.[0-9]+)?$", "not": {"pattern": "^0(?:\\.0+)?$"}}}})"));
  ASSERT_TRUE(validator);
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    // The validator and the counter are shared by reference, and the joins below end the threads
    // before either goes away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        // Neighbouring threads start on opposite values, so valid and invalid checks overlap and
        // any match state shared between them would show up as a wrong answer. "12.5" passes;
        // "0.00" fits the first pattern but also the zero pattern under "not", so it fails.
        const bool good = (i + t) % 2 == 0;
        const json value = {{"p", good ? "12.5" : "0.00"}};
        if (validator->is_valid(value) != good) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(SchemaResources, ResolvesReferencesLikeRfc3986) {
  const std::string base = "https://api.veltrano.example/schemas/v1/shared.json";
  struct Case {
    const char* reference;
    const char* resolved;
  };
  const Case ours[] = {
      {"#/$defs/id", "https://api.veltrano.example/schemas/v1/shared.json#/$defs/id"},
      {"structure.json#/$defs/usd", "https://api.veltrano.example/schemas/v1/structure.json#/$defs/usd"},
      {"custom_rfq.json", "https://api.veltrano.example/schemas/v1/custom_rfq.json"},
      {"../v2/x.json", "https://api.veltrano.example/schemas/v2/x.json"},
      {"/other.json", "https://api.veltrano.example/other.json"},
      {"//cdn.example/a.json", "https://cdn.example/a.json"},
      {"https://elsewhere.example/a.json#x", "https://elsewhere.example/a.json#x"},
      {"", "https://api.veltrano.example/schemas/v1/shared.json"},
  };
  for (const auto& c : ours) EXPECT_EQ(resolve_uri(base, c.reference), c.resolved) << c.reference;
  // These are examples from RFC 3986, all against the base used below. Dot segments beyond the
  // root are dropped, so "../../../g" gives the same as "../../g"; "?y" keeps the last path
  // segment and replaces the query; "g:h" has its own scheme and is taken as it stands.
  const Case rfc[] = {
      {"g", "http://a/b/c/g"},         {"./g", "http://a/b/c/g"},       {"g/", "http://a/b/c/g/"},
      {"?y", "http://a/b/c/d;p?y"},    {"#s", "http://a/b/c/d;p?q#s"},  {"g?y#s", "http://a/b/c/g?y#s"},
      {"..", "http://a/b/"},           {"../g", "http://a/b/g"},        {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},    {"/./g", "http://a/g"},          {"g/../h", "http://a/b/c/h"},
      {"./g/.", "http://a/b/c/g/"},    {"g;x=1/../y", "http://a/b/c/y"}, {"g:h", "g:h"},
  };
  for (const auto& c : rfc) EXPECT_EQ(resolve_uri("http://a/b/c/d;p?q", c.reference), c.resolved) << c.reference;
}

TEST(SchemaResources, StoresDocumentsByAbsoluteIdOnly) {
  ResourceStore store;
  // The keys contain "/", "~" and "%" because those are the characters that need escaping in a
  // JSON pointer or in a URI fragment.
  const auto doc = std::make_shared<const json>(json::parse(R"({"$defs": {"a/b": {"c~d": {"const": 1}}, "p%q": true}})"));
  // An empty fragment is accepted and dropped, which is why the next call, without the "#", counts
  // as a duplicate.
  EXPECT_TRUE(store.add("https://x.example/a.json#", doc));
  EXPECT_FALSE(store.add("https://x.example/a.json", doc));  // twice
  EXPECT_FALSE(store.add("b.json", doc));                     // relative
  EXPECT_FALSE(store.add("https://x.example/b.json#/x", doc));
  ASSERT_TRUE(store.prepare());
  EXPECT_FALSE(store.add("https://x.example/c.json", doc));  // after prepare

  // In a pointer "~1" stands for "/" and "~0" for "~", so this walks through "a/b" and then "c~d".
  // The "%25" below is undone as a URI escape and finds "p%q".
  const auto found = store.locate("https://x.example/a.json#/$defs/a~1b/c~0d");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found->schema, json::parse(R"({"const": 1})"));
  EXPECT_TRUE(store.locate("https://x.example/a.json#/$defs/p%25q"));
  EXPECT_TRUE(store.locate("https://x.example/a.json"));
  // An unescaped slash splits the name into "a" and "b", and there is no member "a". The next two
  // fail on a cut-off percent escape and on a fragment that is not a pointer.
  EXPECT_FALSE(store.locate("https://x.example/a.json#/$defs/a/b"));
  EXPECT_FALSE(store.locate("https://x.example/a.json#/$defs/p%2"));
  EXPECT_FALSE(store.locate("https://x.example/a.json#anchor"));
  EXPECT_FALSE(store.locate("https://x.example/z.json"));

  ResourceStore unresolved;
  EXPECT_TRUE(unresolved.add("https://x.example/u.json",
                             std::make_shared<const json>(json::parse(R"({"properties": {"a": {"$ref": "v.json"}}})"))));
  // Adding the document succeeds although its reference has no target; prepare is the step that
  // follows references. The error gives the resolved URI, not the "v.json" that was written.
  const auto prepared = unresolved.prepare();
  ASSERT_FALSE(prepared);
  EXPECT_NE(prepared.error().find("https://x.example/v.json"), std::string::npos);

  // A document held under one URI whose root $id names another is found by both; its own
  // references resolve against its $id.
  ResourceStore aliased;
  EXPECT_TRUE(aliased.add("https://x.example/alias.json", std::make_shared<const json>(json::parse(
      R"({"$id": "https://x.example/real.json", "$defs": {"s": {"type": "string"}}, "$ref": "#/$defs/s"})"))));
  ASSERT_TRUE(aliased.prepare());
  const auto by_id = aliased.locate("https://x.example/real.json#/$defs/s");
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->base, "https://x.example/real.json");
  const auto by_alias = aliased.locate("https://x.example/alias.json");
  ASSERT_TRUE(by_alias);
  EXPECT_EQ(by_alias->base, "https://x.example/real.json");
  // The compiler is made after prepare has succeeded. Its schema is a named local because the
  // compiler needs it to stay alive.
  Compiler compiler(aliased);
  const json through_alias = json::parse(R"({"$ref": "https://x.example/alias.json"})");
  const auto validator = compiler.compile(through_alias);
  ASSERT_TRUE(validator) << validator.error();
  EXPECT_TRUE(validator->is_valid("text"));
  EXPECT_FALSE(validator->is_valid(1));

  ResourceStore data_is_not_schema;  // a "$ref" inside const or enum is data, not a reference
  EXPECT_TRUE(data_is_not_schema.add("https://x.example/d.json",
                                     std::make_shared<const json>(json::parse(R"({"const": {"$ref": "nowhere.json"}})"))));
  EXPECT_TRUE(data_is_not_schema.prepare());
}

}  // namespace
}  // namespace util::json_schema
