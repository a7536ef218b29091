// The registry behind validate and decode: its documents, its build and the sentences of a failed
// build, the derived envelopes, and what it answers.

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exchange/custom/schema/embedded.hpp"
#include "exchange/custom/schema/registry.hpp"
#include "exchange/custom/schema/schema.hpp"
#include "util/json/json.hpp"

namespace exchange::custom::schema {
namespace {

using nlohmann::json;

// The lookup is dereferenced unchecked, so the name must be an embedded one. Callers get a freshly
// parsed value that they may edit.
json document(std::string_view name) { return json::parse(*embedded::text(name)); }

// The embedded documents with some replaced (a text) or taken away (nothing).
DocumentSource damaged(std::map<std::string, std::optional<std::string>, std::less<>> changes) {
  // The views handed out below point into the strings of this map. Shared ownership lets copies of
  // the source use one map and keeps those views valid for as long as some copy of the source
  // lives.
  auto kept = std::make_shared<decltype(changes)>(std::move(changes));
  return [kept](std::string_view name) -> std::optional<std::string_view> {
    // An entry without a text stands for a missing document, whereas a name that is not in the map
    // falls through to its embedded text. The transparent std::less<> lets find take the
    // string_view without building a string.
    if (const auto it = kept->find(name); it != kept->end()) {
      if (!it->second) return std::nullopt;
      return std::string_view(*it->second);
    }
    return embedded::text(name);
  };
}

// Parses, edits and dumps again, so the result differs from the embedded document in the edited
// member alone. Key order and spacing may change, which a JSON reader does not notice.
std::string edited_document(std::string_view name, const std::function<void(json&)>& edit) {
  json d = document(name);
  edit(d);
  return d.dump();
}

// Checks the embedded set in both directions: a registered name needs a document, and a document
// needs a known name, so one that is added without being registered fails here unless its name
// starts with maker_loss_.
TEST(SchemaDocuments, EachNamesItselfInTitleAndId) {
  std::set<std::string> names;
  for (const auto& d : embedded::documents()) {
    SCOPED_TRACE(std::string(d.name));
    const json parsed = json::parse(d.text);
    EXPECT_EQ(parsed.at("title"), d.name);
    EXPECT_EQ(parsed.at("$id"), std::string(kSchemaBase) + std::string(d.name) + ".json");
    EXPECT_EQ(parsed.at("$schema"), "https://json-schema.org/draft/2020-12/schema");
    EXPECT_TRUE(parsed.at("description").is_string());
    names.emplace(d.name);
  }
  for (const auto name : registered_names()) EXPECT_TRUE(names.contains(std::string(name))) << name;
  EXPECT_TRUE(names.contains("ws_envelope"));
  EXPECT_TRUE(names.contains("ws_maker_envelope"));
  // Beside these 55, only the loss-limit documents, which are validated elsewhere.
  for (const auto& name : names) {
    const bool known = name == "ws_envelope" || name == "ws_maker_envelope" || name.starts_with("maker_loss_") ||
                       std::ranges::find(registered_names(), name) != registered_names().end();
    EXPECT_TRUE(known) << name;
  }
  // With the two raw envelopes these make the 55 names meant above. Registering another document
  // means raising this number and the size expected in the next test.
  EXPECT_EQ(registered_names().size(), 53u);
}

TEST(SchemaRegistry, HoldsTheRegisteredAndTheDerivedDocuments) {
  const auto& registry = validators().registry();
  ASSERT_TRUE(registry) << registry.error();
  // The 53 registered documents plus custom_envelope and maker_envelope, which the build derives.
  // The raw ws_envelope and ws_maker_envelope are its input and are not held under their own
  // names.
  EXPECT_EQ(registry->size(), 55u);
  for (const auto name : registered_names()) EXPECT_NE(registry->find(name), nullptr) << name;
  EXPECT_NE(registry->find("custom_envelope"), nullptr);
  EXPECT_NE(registry->find("maker_envelope"), nullptr);
}

TEST(SchemaRegistry, RefusesNamesItDoesNotHold) {
  // The raw envelopes are embedded and still refused. The variants of custom_ack show that a name
  // must match exactly: other capitals, a trailing space or a file ending are not forgiven.
  for (const char* name : {"ws_envelope", "ws_maker_envelope", "maker_loss_settings", "maker_loss_capability", "",
                           "Custom_Ack", "CUSTOM_ACK", "custom_ack ", "custom_ack.json", "intent_request"}) {
    EXPECT_EQ(validate(name, json::object()).error(), "Unsupported custom schema") << name;
  }
  // An empty object under a held name gets another sentence, so a caller can tell an unknown name
  // from a bad value. get_account requires no member, so the same object passes there.
  EXPECT_EQ(validate("custom_ack", json::object()).error(), "Exchange sent an invalid custom message");
  EXPECT_TRUE(validate("get_account", json::object()));
}

TEST(SchemaRegistry, DerivesTheCustomEnvelopeFromTheCustomBranchesOnly) {
  const json offer_payload = json::parse(R"({"rfq_id":"r","side":"buy","window_ends_at":1,"contract":{
      "structure":{"version":"structure/v1","expiry":60000,"size":"1","assets":[{"asset":"ANTUSD",
      "source":"hyperliquid-xyz-perp","settlement":"hyperliquid_xyz_perp_1m_candle_close_ending_at_T"}],
      "payoff":{"sum":[{"kind":"digital","asset":"ANTUSD","direction":"below","strike":"12.5","payout_usd":"1"}]}},
      "computed":{"max_payout_usd":"1","bound_kind":"exact","breakpoints":[{"asset":"ANTUSD","prices":["0","12.5"]}]}}})");
  const json offer = {{"type", "custom_rfq_offer"}, {"id", nullptr}, {"server_ts", 5}, {"payload", offer_payload}};
  const json withdraw_ack = json::parse(R"({"type":"custom_quotes_withdraw_all_ack","id":3,"server_ts":5,
      "received_at":4,"payload":{"update_id":3,"withdrawn_count":0,"as_of":4}})");
  const json get_custom_rfq = json::parse(R"({"type":"get_custom_rfq","id":3,"payload":{"rfq_id":"r"}})");

  EXPECT_TRUE(validate("custom_envelope", offer));
  EXPECT_FALSE(validate("maker_envelope", offer));
  // This type starts with custom_ too, yet it is the maker envelope that admits it. get_custom_rfq
  // is refused below as well: a type that merely contains custom_ does not count, although its
  // payload passes under its own name.
  EXPECT_FALSE(validate("custom_envelope", withdraw_ack));
  EXPECT_TRUE(validate("maker_envelope", withdraw_ack));
  EXPECT_FALSE(validate("custom_envelope", get_custom_rfq));
  EXPECT_FALSE(validate("custom_envelope", json::parse(R"({"type":"heartbeat","id":null,"payload":{}})")));
  EXPECT_TRUE(validate("get_custom_rfq", get_custom_rfq["payload"]));

  json derived = json::parse(*embedded::text("ws_envelope"));
  std::size_t custom = 0;
  // The comparison adds 0 or 1. It runs on the raw ws_envelope, where 18 of 46 branches have a
  // type starting with custom_, so a branch added or removed there shows up in these counts.
  for (const auto& branch : derived["oneOf"]) custom += branch["properties"]["type"]["const"].get<std::string>().starts_with("custom_");
  EXPECT_EQ(derived["oneOf"].size(), 46u);
  EXPECT_EQ(custom, 18u);
}

TEST(SchemaRegistry, IntentResponseSchemaDropsOnlyTheExternalRequest) {
  const json intent = document("custom_rfq_intent");
  ASSERT_EQ(intent["$defs"]["request"], json({{"$ref", "intent_request.json"}}));
  // The request definition refers to intent_request.json, which the registry does not hold. Left
  // in place, such a reference stops the build with "Unresolved bundled schema", as a case in the
  // next test shows. $defs itself stays, now empty.
  const json repaired = intent_response_schema(intent);
  EXPECT_EQ(repaired["$defs"], json::object());
  json expected = intent;
  expected["$defs"].erase("request");
  EXPECT_EQ(repaired, expected);

  // Each edit breaks one condition of the repair: the $id, the request being an object with a
  // single member, or the exact target of its $ref. A near match must come back untouched, so that
  // a changed schema surfaces as a failed build instead of being cut silently.
  struct Unchanged {
    const char* why;
    std::function<void(json&)> edit;
  };
  const std::vector<Unchanged> unchanged = {
      {"another document", [](json& d) { d["$id"] = std::string(kSchemaBase) + "custom_rfq_preview.json"; }},
      {"no $id", [](json& d) { d.erase("$id"); }},
      {"a request with a second member", [](json& d) { d["$defs"]["request"]["description"] = "x"; }},
      {"a request elsewhere", [](json& d) { d["$defs"]["request"]["$ref"] = "custom_rfq.json"; }},
      {"a request that is no object", [](json& d) { d["$defs"]["request"] = true; }},
  };
  for (const auto& c : unchanged) {
    json d = intent;
    c.edit(d);
    EXPECT_EQ(intent_response_schema(d), d) << c.why;
  }
  // An input that is no object comes back as it was, without an exception.
  EXPECT_EQ(intent_response_schema(json::array({1})), json::array({1}));
  EXPECT_EQ(intent_response_schema(document("custom_rfq_preview")), document("custom_rfq_preview"));
}

// Each case damages one document and leaves the rest as embedded, so the sentence can be traced to
// that damage. Several kinds of damage share a sentence: a missing document reads like one that is
// not JSON, and a repeated $id like a relative one.
TEST(SchemaRegistry, ADamagedDocumentSetFailsWithTheSentenceOfTheStepThatStopped) {
  struct Case {
    const char* what;
    DocumentSource source;
    const char* sentence;
  };
  const std::string shared_id = std::string(kSchemaBase) + "shared.json";
  const std::vector<Case> cases = {
      {"a document that is not JSON", damaged({{"custom_fill", "{\"type\": "}}), "Invalid bundled schema"},
      {"a document that is missing", damaged({{"shared", std::nullopt}}), "Invalid bundled schema"},
      {"a document without $id", damaged({{"error", edited_document("error", [](json& d) { d.erase("$id"); })}}), "Invalid schema id"},
      {"an $id that is no text", damaged({{"error", edited_document("error", [](json& d) { d["$id"] = 7; })}}), "Invalid schema id"},
      {"a document that is an array", damaged({{"position", "[]"}}), "Invalid schema id"},
      {"two documents under one $id", damaged({{"custom_risk", edited_document("custom_risk", [&](json& d) { d["$id"] = shared_id; })}}),
       "Invalid bundled registry"},
      {"a relative $id", damaged({{"custom_risk", edited_document("custom_risk", [](json& d) { d["$id"] = "custom_risk.json"; })}}),
       "Invalid bundled registry"},
      {"a reference to a document that is not embedded",
       damaged({{"custom_position", edited_document("custom_position", [](json& d) { d["properties"]["fill"]["$ref"] = "fills.json"; })}}),
       "Unresolved bundled schema"},
      {"a reference to a definition that does not exist",
       damaged({{"fill", edited_document("fill", [](json& d) { d["properties"]["fee"]["$ref"] = "shared.json#/$defs/fee"; })}}),
       "Unresolved bundled schema"},
      {"an intent request the repair does not recognise",
       damaged({{"custom_rfq_intent", edited_document("custom_rfq_intent", [](json& d) { d["$defs"]["request"]["title"] = "x"; })}}),
       "Unresolved bundled schema"},
      {"an envelope that is not JSON", damaged({{"ws_envelope", "oneOf"}}), "Invalid envelope schema"},
      {"an envelope that is missing", damaged({{"ws_envelope", std::nullopt}}), "Invalid envelope schema"},
      {"an envelope without oneOf", damaged({{"ws_envelope", edited_document("ws_envelope", [](json& d) { d.erase("oneOf"); })}}),
       "Invalid envelope branches"},
      {"an envelope whose oneOf is no list",
       damaged({{"ws_envelope", edited_document("ws_envelope", [](json& d) { d["oneOf"] = json::object(); })}}), "Invalid envelope branches"},
      {"a maker envelope that is not JSON", damaged({{"ws_maker_envelope", ""}}), "Invalid maker envelope schema"},
      {"a maker envelope without oneOf",
       damaged({{"ws_maker_envelope", edited_document("ws_maker_envelope", [](json& d) { d["oneOf"] = "x"; })}}), "Invalid maker branches"},
      {"a keyword the validator does not know",
       damaged({{"custom_ack", edited_document("custom_ack", [](json& d) { d["unevaluatedProperties"] = false; })}}),
       "Invalid bundled validator"},
      {"a pattern that does not compile",
       damaged({{"shared", edited_document("shared", [](json& d) { d["$defs"]["decimal_price"]["pattern"] = "^([0-9]$"; })}}),
       "Invalid bundled validator"},
      {"a custom envelope branch referring to a document that is not embedded",
       damaged({{"ws_envelope", edited_document("ws_envelope", [](json& d) { d["oneOf"][39]["properties"]["payload"]["$ref"] = "offer.json"; })}}),
       "Invalid bundled validator"},
      {"a maker envelope branch referring to a definition it lacks",
       damaged({{"ws_maker_envelope", edited_document("ws_maker_envelope", [](json& d) { d["$defs"].erase("withdraw_all_ack"); })}}),
       "Invalid bundled validator"},
  };
  for (const auto& c : cases) {
    // Building straight from the source leaves the shared validators() untouched, so these
    // failures do not reach the other tests.
    const auto built = Registry::build(c.source);
    ASSERT_FALSE(built) << c.what;
    EXPECT_EQ(built.error(), c.sentence) << c.what;
  }
  // The branch that the damaged envelope case edits is a custom one, so it reaches the compile.
  EXPECT_EQ(document("ws_envelope")["oneOf"][39]["properties"]["type"]["const"], "custom_rfq_offer");
}

TEST(SchemaRegistry, AFailedBuildIsKeptAndNeverTriedAgain) {
  std::atomic<int> reads = 0;
  const DocumentSource broken = [&](std::string_view name) -> std::optional<std::string_view> {
    ++reads;
    if (name == "custom_quote") return std::string_view("not json");
    return embedded::text(name);
  };
  Validators cell(broken);
  EXPECT_EQ(cell.validate("custom_ack", json::object()).error(), "Invalid bundled schema");
  const int after_first = reads.load();
  // Without this the last comparison could hold with 0 reads on both sides and prove nothing.
  EXPECT_GT(after_first, 0);
  EXPECT_EQ(cell.validate("custom_fill", json::object()).error(), "Invalid bundled schema");
  // The kept failure comes before the name lookup: even a name that does not exist gets the
  // build's sentence instead of "Unsupported custom schema".
  EXPECT_EQ(cell.validate("no_such_document", json::object()).error(), "Invalid bundled schema");
  EXPECT_EQ(reads.load(), after_first);
}

TEST(SchemaRegistry, RacingFirstCallsBuildOnce) {
  std::atomic<int> builds = 0;
  const DocumentSource slow = [&](std::string_view name) {
    if (name == "shared") {  // read once per build
      ++builds;
      // The pause keeps the first build open long enough for the other threads to arrive while it
      // runs. Without it they might find a finished registry, and the race would go untested.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return embedded::text(name);
  };
  Validators cell(slow);
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  // Sized up front so that each thread writes its own element, with no reallocation and no lock.
  // The threads capture the index by value because the loop goes on changing it.
  std::vector<std::string> answers(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Odd threads ask for custom_ack, which refuses an empty object, and even ones for
      // get_account, which accepts it. A thread that was answered with anything but the finished
      // registry would stand out in the check after the joins.
      const auto status = cell.validate(i % 2 ? "custom_ack" : "get_account", json::object());
      answers[i] = status ? "valid" : status.error();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(answers[i], i % 2 ? "Exchange sent an invalid custom message" : "valid");
  }
}

TEST(SchemaRegistry, ValidatesFromManyThreadsAtOnce) {
  const json good = json::parse(R"({"update_id":9,"operation":"custom_rfq","status":"accepted","rfq_id":"r"})");
  json bad = good;
  bad["update_id"] = 0;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Counts a refused good value as well as an accepted bad one, whose update_id of 0 is its
        // sole difference. With 8 threads of 2000 rounds that makes 32000 validations when nothing
        // goes wrong.
        if (!validate("custom_ack", good) || validate("custom_ack", bad)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(SchemaRegistry, AbsurdValuesAreRefusedWithoutHarm) {
  // A ten-megabyte id, a payload nested a hundred thousand levels deep, and an oversized list.
  json offer = json::parse(R"({"type":"custom_rfq_closed","id":null,"server_ts":1,
      "payload":{"rfq_id":"r","status":"filled","reason":null,"updated_at":1}})");
  // Proves the base message valid, so the refusals of its altered copies come from the absurd
  // member alone.
  ASSERT_TRUE(validate("custom_envelope", offer));
  json huge = offer;
  huge["payload"]["rfq_id"] = std::string(10 * 1024 * 1024, 'r');
  EXPECT_EQ(validate("custom_envelope", huge).error(), "Exchange sent an invalid custom message");

  const std::string deep_text = std::string(100000, '[') + std::string(100000, ']');
  json deep = offer;
  // The parsed tree is a temporary and moves into place, whereas copying it would recurse through
  // 100000 levels. For the same reason offer is copied before the deep value goes in.
  deep["payload"]["reason"] = json::parse(deep_text);
  EXPECT_EQ(validate("custom_envelope", deep).error(), "Exchange sent an invalid custom message");
  EXPECT_EQ(validate("custom_rfqs_request", json::parse(deep_text)).error(), "Exchange sent an invalid custom message");

  json page = json::parse(R"({"as_of":1,"next_cursor":null,"requests":[]})");
  page["requests"] = json::array();
  for (int i = 0; i < 100000; ++i) page["requests"].push_back(json::object());
  EXPECT_EQ(validate("custom_rfqs_page", page).error(), "Exchange sent an invalid custom message");
}

TEST(SchemaRegistry, LongUniqueListsAreCheckedQuickly) {
  json computed = json::parse(R"({"max_payout_usd":"1","bound_kind":"exact","breakpoints":[{"asset":"BTCUSDT","prices":[]}]})");
  json contract = {{"structure", json::parse(R"({"version":"structure/v1","expiry":60000,"size":"1",
      "assets":[{"asset":"BTCUSDT","source":"binance-spot","settlement":"spot_1m_candle_close_ending_at_T"}],
      "payoff":{"sum":[{"kind":"digital","asset":"BTCUSDT","direction":"above","strike":"1","payout_usd":"1"}]}})")},
                   {"computed", computed}};
  json preview = {{"contract", contract}};
  // Refers into preview, not into the contract that was copied into it, so the list grows in the
  // value that is validated.
  auto& prices = preview["contract"]["computed"]["breakpoints"][0]["prices"];
  // These are 200000 distinct texts. Comparing them pair by pair would take about 20 billion
  // comparisons, for which the time limit at the end leaves little room.
  for (int i = 0; i < 200000; ++i) prices.push_back(std::to_string(i));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(validate("custom_rfq_preview", preview));
  prices.push_back("199999.0");
  EXPECT_TRUE(validate("custom_rfq_preview", preview));  // another spelling is another text
  // The loop already added 4711, so this is a true duplicate, and it makes the whole preview fail.
  prices.push_back("4711");
  EXPECT_FALSE(validate("custom_rfq_preview", preview));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// A record read with the JSON kit, for decode.
struct AckSeen {
  std::uint64_t update_id = 0;
  std::string operation;
  std::string rfq_id;
};

const util::json::Record<AckSeen>& json_record(util::json::Tag<AckSeen>) {
  // Built on the first call and static, so the returned reference stays valid. The acknowledgments
  // below also carry status or error, which have no field here, hence skip_unknown.
  static const auto record = util::json::Record<AckSeen>("AckSeen")
                                 .required("update_id", &AckSeen::update_id)
                                 .required("operation", &AckSeen::operation)
                                 .required("rfq_id", &AckSeen::rfq_id)
                                 .skip_unknown();
  return record;
}

TEST(SchemaDecode, ValidatesThenReads) {
  const json accepted = json::parse(R"({"update_id":9,"operation":"custom_rfq","status":"accepted","rfq_id":"r-1"})");
  const auto read = decode<AckSeen>("custom_ack", accepted);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->update_id, 9u);
  EXPECT_EQ(read->operation, "custom_rfq");
  EXPECT_EQ(read->rfq_id, "r-1");

  EXPECT_EQ(decode<AckSeen>("custom_acks", accepted).error(), "Unsupported custom schema");
  // The name is settled before the value matters: a bare text under an unknown name still gets the
  // sentence about the name.
  EXPECT_EQ(decode<AckSeen>("custom_acks", json("not even an object")).error(), "Unsupported custom schema");
  json invalid = accepted;
  // The record has no field for status, so this refusal can come from the schema alone and not
  // from the reading step.
  invalid["status"] = "pending";
  EXPECT_EQ(decode<AckSeen>("custom_ack", invalid).error(), "Exchange sent an invalid custom message");
  // Valid for the document, but an error acknowledgment carries no rfq_id for this record.
  const json error = json::parse(R"({"update_id":9,"operation":"custom_rfq","status":"error",
      "error":{"code":"conflict","detail":"Closed.","rule":"request_closed"}})");
  ASSERT_TRUE(validate("custom_ack", error));
  EXPECT_EQ(decode<AckSeen>("custom_ack", error).error(), "Invalid custom message shape");
}

}  // namespace
}  // namespace exchange::custom::schema
