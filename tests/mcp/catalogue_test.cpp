// The RFQ pricing tool catalogue: names, descriptors, input schemas and argument records.
#include "mcp/rfq/pricing/catalogue.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/rfq/orchestration/pricing.hpp"
#include "rfq/support/pricing_fixture.hpp"
#include "util/json/json.hpp"
#include "util/json/parsed_text.hpp"
#include "util/json_schema/validator.hpp"

namespace {

using nlohmann::json;
using namespace mcp::rfq::pricing;

// Pins down what an agent is offered as tools and what it may send them. The helpers build a
// priced RFQ, with or without a handle for policy updates, and judge arguments against a tool's
// compiled input schema. The tests go from the list of names to the exact schema texts, then to
// arguments on either side of each bound. The last test leaves the schemas aside and decodes JSON
// text straight into the argument records, so the two layers of refusal are checked apart.
std::shared_ptr<agent::rfq::orchestration::Pricing> pricing(bool updates) {
  auto out = rfq_test::pricing(std::make_shared<rfq_test::FakeMarket>(rfq_test::frame()));
  if (updates) out->policy_updates = std::make_shared<rfq_test::FakePolicyUpdates>();
  return out;
}

// Finds the tool's entry in the list, compiles its inputSchema anew and applies it to the
// arguments. The tool must be in the list, since its entry is read right after the check. A schema
// that does not compile yields false but also records a failure, so a case that expects a refusal
// cannot pass on a broken schema.
bool valid(const json& schemas, const std::string& tool, const json& arguments) {
  util::json_schema::ResourceStore store;
  EXPECT_TRUE(store.prepare());
  util::json_schema::Compiler compiler(store);
  const auto* entry = descriptor(schemas, tool);
  EXPECT_TRUE(entry) << tool;
  auto validator = compiler.compile(entry->at("inputSchema"));
  EXPECT_TRUE(validator) << (validator ? "" : validator.error());
  return validator && validator->is_valid(arguments);
}

TEST(Catalogue, OffersSevenToolsOrEightWithThePolicyUpdateLast) {
  // Vectors compare element by element, so the order of the names is checked along with the names.
  const std::vector<std::string> seven = {"get_rfq",          "get_catalog", "get_market",
                                          "get_recent_closes", "calculation", "price_with_policy",
                                          "submit_quote"};
  EXPECT_EQ(tools(*pricing(false)), seven);
  auto eight = seven;
  eight.push_back("update_policy");
  EXPECT_EQ(tools(*pricing(true)), eight);

  const auto listed = schemas(*pricing(true));
  ASSERT_EQ(listed.size(), 8u);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i]["name"], eight[i]);
    // Members in ascending key order, compact, nothing but the three.
    EXPECT_TRUE(listed[i].dump().starts_with(R"({"description":")")) << listed[i].dump();
    // The three members are description, inputSchema and name, in that sorted order.
    EXPECT_EQ(listed[i].size(), 3u);
    EXPECT_FALSE(listed[i]["inputSchema"].contains("$schema"));
  }
  EXPECT_EQ(schemas(*pricing(false)).size(), 7u);
  // The lookup hands back a pointer into the list it was given, not a copy, so the list must
  // outlive the result. Names match by exact case, as the next check shows.
  EXPECT_EQ(descriptor(listed, "update_policy"), &listed[7]);
  EXPECT_EQ(descriptor(listed, "Update_policy"), nullptr);
}

TEST(Catalogue, WritesTheRfqsOwnConstantsIntoItsSchemas) {
  const auto listed = schemas(*pricing(false));
  // Comparing dumped text fixes the whole schema: a member added, dropped or renamed fails here.
  // Object keys come out sorted, while the required arrays keep the order in which they were
  // written.
  EXPECT_EQ(descriptor(listed, "get_rfq")->dump(),
            R"({"description":"Read only this exact immutable RFQ and native hard limits.",)"
            R"("inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},"name":"get_rfq"})");
  EXPECT_EQ(descriptor(listed, "get_recent_closes")->at("inputSchema").dump(),
            R"({"additionalProperties":false,"properties":{"asset":{"enum":["BTCUSDT"]},)"
            R"("limit":{"maximum":1440,"minimum":1,"type":"integer"}},"required":["asset","limit"],)"
            R"("type":"object"})");
  // The RFQ's id and revision are written as const values, so this schema admits a quote for rfq_1
  // at revision 3 and no other.
  EXPECT_EQ(descriptor(listed, "submit_quote")->at("inputSchema").dump(),
            R"({"additionalProperties":false,"properties":{"bands":{"items":{"additionalProperties":false,)"
            R"("properties":{"asset":{"type":"string"},"max_move_bps":{"type":"string"},)"
            R"("ref_price":{"type":"string"}},"required":["asset","ref_price","max_move_bps"],)"
            R"("type":"object"},"maxItems":16,"type":"array"},"premium_usd":{"type":"string"},)"
            R"("revision":{"const":3},"rfq_id":{"const":"rfq_1"},"valid_until":{"type":"integer"}},)"
            R"("required":["rfq_id","revision","premium_usd","valid_until","bands"],"type":"object"})");
  EXPECT_EQ(descriptor(listed, "calculation")->at("inputSchema").dump(),
            R"({"additionalProperties":false,"properties":{"code":{"maxLength":32768,"minLength":1,)"
            R"("type":"string"}},"required":["code"],"type":"object"})");
}

TEST(Catalogue, SchemasAcceptAndRefuseAsTheToolsNeed) {
  const auto listed = schemas(*pricing(true));
  const json band = {{"asset", "BTCUSDT"}, {"ref_price", "100000"}, {"max_move_bps", "50"}};
  const json submit = {{"rfq_id", "rfq_1"}, {"revision", 3}, {"premium_usd", "80"},
                       {"valid_until", rfq_test::kNow + 30000}, {"bands", json::array({band})}};
  // Copies the accepted submission and sets one member, so each refusal below has one cause. A key
  // that is not there yet, such as "extra", is added and tests additionalProperties.
  const auto with = [&](const char* key, json value) {
    json out = submit;
    out[key] = std::move(value);
    return out;
  };
  // Sixteen bands is the last count that maxItems admits and seventeen the first it refuses.
  json sixteen = json::array(), seventeen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(band);
  seventeen = sixteen;
  seventeen.push_back(band);
  // Amounts travel as strings: the number 50 is refused where "50" passes.
  json numeric_move = band;
  numeric_move["max_move_bps"] = 50;

  struct Case {
    std::string tool;
    json arguments;
    bool valid;
  };
  // Bounds are tried on both sides where they matter: 32,768 characters of code pass and 32,769 do
  // not; a limit of 1440 passes while 0 and 1441 fail.
  const std::vector<Case> cases = {
      {"get_market", json::object(), true},
      {"get_market", {{"x", 1}}, false},
      {"get_rfq", nullptr, false},
      {"calculation", {{"code", ""}}, false},
      {"calculation", {{"code", std::string(32768, 'x')}}, true},
      {"calculation", {{"code", std::string(32769, 'x')}}, false},
      {"update_policy", {{"json", "{}"}}, true},
      {"update_policy", {{"json", ""}}, false},
      {"get_recent_closes", {{"asset", "BTCUSDT"}, {"limit", 1440}}, true},
      {"get_recent_closes", {{"asset", "BTCUSDT"}, {"limit", 0}}, false},
      {"get_recent_closes", {{"asset", "BTCUSDT"}, {"limit", 1441}}, false},
      {"get_recent_closes", {{"asset", "BTCUSDT"}, {"limit", 1.5}}, false},
      {"get_recent_closes", {{"asset", "ETHUSDT"}, {"limit", 10}}, false},
      {"submit_quote", submit, true},
      {"submit_quote", with("bands", json::array()), true},
      {"submit_quote", with("bands", sixteen), true},
      {"submit_quote", with("bands", seventeen), false},
      {"submit_quote", with("rfq_id", "rfq_2"), false},
      {"submit_quote", with("revision", 4), false},
      {"submit_quote", with("premium_usd", 80), false},
      {"submit_quote", with("bands", json::array({numeric_move})), false},
      {"submit_quote", with("extra", 1), false},
  };
  for (const auto& c : cases) {
    // The dump is cut to 120 characters, or the cases with 32,768 characters of code would flood
    // the trace.
    SCOPED_TRACE(c.tool + " " + c.arguments.dump().substr(0, 120));
    EXPECT_EQ(valid(listed, c.tool, c.arguments), c.valid);
  }
}

TEST(Catalogue, ArgumentRecordsRefuseRepeatsStrangersAndWrongTypes) {
  // The text must parse first, so a false result comes from decoding into the record and not from
  // broken JSON. That includes the repeated key, which the parser lets through.
  const auto read = [](const std::string& text) {
    auto parsed = util::json::ParsedText::parse(text);
    EXPECT_TRUE(parsed);
    return util::json::decode<Submit>(*parsed, parsed->root()).has_value();
  };
  // Left without its braces so that a case can append one more member before closing the object.
  const std::string body = R"("rfq_id":"rfq_1","revision":3,"premium_usd":"80","valid_until":5,"bands":[])";
  EXPECT_TRUE(read("{" + body + "}"));
  // A repeat is refused even when both values are the same.
  EXPECT_FALSE(read("{" + body + R"(,"rfq_id":"rfq_1"})"));
  EXPECT_FALSE(read("{" + body + R"(,"note":"x"})"));
  EXPECT_FALSE(read(R"({"rfq_id":"rfq_1","revision":"3","premium_usd":"80","valid_until":5,"bands":[]})"));
  EXPECT_FALSE(read(R"({"rfq_id":"rfq_1","revision":3,"premium_usd":"80","bands":[]})"));
  EXPECT_TRUE(util::json::decode_text<Closes>(R"({"asset":"BTCUSDT","limit":3})"));
  // The record itself refuses a negative limit, without the schema's minimum.
  EXPECT_FALSE(util::json::decode_text<Closes>(R"({"asset":"BTCUSDT","limit":-3})"));
  // The policy travels as a string that holds JSON text; the same policy as a bare object is
  // refused.
  EXPECT_TRUE(util::json::decode_text<Update>(R"({"json":"{}"})"));
  EXPECT_FALSE(util::json::decode_text<Update>(R"({"json":{}})"));
}

}  // namespace
