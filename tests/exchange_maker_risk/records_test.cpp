// The exchange's maker risk records: what a settings read accepts, how the utilization reason is
// rewritten, the version check, the update's own schema check and the acknowledgment rule.

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exchange_maker_risk/settings.hpp"
#include "exchange_maker_risk/fixtures.hpp"
#include "util/json/json.hpp"

namespace exchange_maker_risk {
namespace {

using nlohmann::json;
namespace fx = fixtures;

// Decode answers a refusal with one of these texts, and the first test pins which one. A wrong
// shape or an out-of-range value gives the snapshot text, while two well-formed policy versions
// that differ give the inconsistent one.
const std::string kSnapshot = "Invalid exchange risk snapshot";
const std::string kSettings = "Invalid exchange risk settings";
const std::string kInconsistent = "Inconsistent exchange risk snapshot";

// Builds a complete row of five keys, so adding one more key makes it invalid. The horizon is not
// checked here, which lets a caller build a row for 120 seconds that decode must refuse.
json bucket_row(std::string asset, std::uint64_t horizon) {
  return {{"asset", asset}, {"horizon_s", horizon}, {"above", 1}, {"below", 2}, {"quota", fx::quota()}};
}

TEST(ExchangeRiskSettings, DecodeTable) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string refusal;  // empty: accepted
  };
  // Limits are probed on the first value past them: 4294967296 is 2^32 and no longer fits 32 bits,
  // 9007199254740992 is 2^53, and 31 pushed rows fail where 30 pass. The 30 rows are identical, so
  // repeated buckets are not a reason to refuse. The 3.0 row changes both versions together, so
  // they still agree and the refusal comes from the number being a float.
  const Case cases[] = {
      {"valid", [](json&) {}, ""},
      {"fresh account", [](json& s) { s = fx::settings(0); }, ""},
      {"extra top-level key", [](json& s) { s["extra"] = 1; }, kSnapshot},
      {"versions differ", [](json& s) { s["utilization"]["policy_version"] = 6; }, kInconsistent},
      {"version as 3.0", [](json& s) { s["policy_version"] = 3.0; s["utilization"]["policy_version"] = 3.0; }, kSnapshot},
      {"window 900", [](json& s) { s["policy"]["rolling_window_s"] = 900; }, kSnapshot},
      {"missing horizon", [](json& s) { s["policy"]["assets"]["BTCUSDT"].erase("900"); }, kSnapshot},
      {"seventh horizon", [](json& s) { s["policy"]["assets"]["BTCUSDT"]["120"] = fx::bucket(); }, kSnapshot},
      {"asset not listed", [](json& s) { s["policy"]["assets"]["DOGEUSDT"] = s["policy"]["assets"]["BTCUSDT"]; }, kSnapshot},
      {"empty assets", [](json& s) { s["policy"]["assets"] = json::object(); }, kSnapshot},
      {"above past 32 bits", [](json& s) { s["policy"]["assets"]["BTCUSDT"]["60"]["above"] = 4294967296ull; }, kSnapshot},
      {"updated_at -1", [](json& s) { s["updated_at"] = -1; }, kSnapshot},
      {"enforcement paused", [](json& s) { s["utilization"]["enforcement"] = "paused"; }, kSnapshot},
      {"30 buckets", [](json& s) { for (int i = 0; i < 30; ++i) s["utilization"]["buckets"].push_back(bucket_row("BTCUSDT", 60)); }, ""},
      {"31 buckets", [](json& s) { for (int i = 0; i < 31; ++i) s["utilization"]["buckets"].push_back(bucket_row("BTCUSDT", 60)); }, kSnapshot},
      {"utilization window 900", [](json& s) { s["utilization"]["rolling_window_s"] = 900; }, kSnapshot},
      {"bucket horizon 120", [](json& s) { s["utilization"]["buckets"].push_back(bucket_row("BTCUSDT", 120)); }, kSnapshot},
      {"other coverage source", [](json& s) { s["utilization"]["coverage"]["source"] = "fills"; }, kSnapshot},
      {"coverage without through", [](json& s) { s["utilization"]["coverage"].erase("through_inclusive"); }, kSnapshot},
      {"filled 2^53", [](json& s) { s["utilization"]["account"]["filled_quantity"] = 9007199254740992ull; }, kSnapshot},
      {"as_of -1", [](json& s) { s["utilization"]["as_of"] = -1; }, kSnapshot},
      {"bucket with a sixth key", [](json& s) { auto b = bucket_row("BTCUSDT", 60); b["x"] = 1; s["utilization"]["buckets"].push_back(b); }, kSnapshot},
      {"validation reason loses its field", [](json& s) {
         // This reason arrives with both its field and its rule, yet it is refused with the
         // settings text, unlike the shape errors above.
         s["utilization"]["reason"] = {{"code", "validation"}, {"detail", "x"}, {"field", "f"}, {"rule", "r"}};
       }, kSettings},
  };
  for (const Case& c : cases) {
    // The change edits the value in place, so each row needs its own fresh copy at version 7.
    json value = fx::settings(7);
    c.change(value);
    const auto decoded = Settings::decode(value);
    if (c.refusal.empty()) {
      // The message after << is evaluated only when the check fails, so error() is not read from a
      // successful result.
      EXPECT_TRUE(decoded) << c.name << ": " << decoded.error();
    } else {
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_EQ(decoded.error(), c.refusal) << c.name;
    }
  }
}

// The sender's own detail is replaced by a fixed sentence, and extra fields such as the retry
// delay or the asset are dropped. A rule survives when it is maker_risk_unavailable; the row with
// another rule loses it. A null reason stays null.
TEST(ExchangeRiskSettings, TheReasonKeepsOnlyTheCodeAndTheUnavailableRule) {
  struct Case {
    json reason;
    std::string written;
  };
  const Case cases[] = {
      {{{"code", "internal"}, {"detail", "own words"}, {"rule", "maker_risk_unavailable"}, {"retry_after_ms", 5}},
       R"({"code":"internal","detail":"Maker fills blocked by the exchange","rule":"maker_risk_unavailable"})"},
      {{{"code", "forbidden"}, {"detail", "own words"}, {"rule", "other"}, {"asset", "BTCUSDT"}},
       R"({"code":"forbidden","detail":"Maker fills blocked by the exchange"})"},
      {nullptr, "null"},
  };
  for (const Case& c : cases) {
    json value = fx::settings(7);
    value["utilization"]["reason"] = c.reason;
    const auto decoded = Settings::decode(value);
    ASSERT_TRUE(decoded) << decoded.error();
    // Parsing the written text and dumping it again sorts the keys by name, so the expected
    // strings list code, detail and rule in that order whatever order the writer uses.
    const json written = json::parse(util::json::to_text(*decoded));
    EXPECT_EQ(written["utilization"]["reason"].dump(), c.written);
  }
}

TEST(ExchangeRiskSettings, TextFormKeepsEveryKeyAndTheExchangesBucketOrder) {
  json value = fx::settings(7);
  // SOLUSDT is put first because sorting by asset would move it behind BTCUSDT. Two objects in
  // braces become a JSON array.
  value["utilization"]["buckets"] = {bucket_row("SOLUSDT", 60), bucket_row("BTCUSDT", 300)};
  const auto decoded = Settings::decode(value);
  ASSERT_TRUE(decoded) << decoded.error();
  const std::string text = util::json::to_text(*decoded);
  // Empty limits are written as null instead of being left out, and the quota keys keep a fixed
  // order that is not alphabetical.
  EXPECT_NE(text.find(R"("quota":{"limit":null,"filled_quantity":0,"remaining_quantity":null})"),
            std::string::npos);
  // BTCUSDT is also a key of the policy's assets, so the search includes the "asset" key to find
  // the bucket row instead.
  EXPECT_LT(text.find("SOLUSDT"), text.find(R"("asset":"BTCUSDT")"));
  // Horizons in byte order of their keys.
  EXPECT_LT(text.find(R"("14400")"), text.find(R"("300")"));
  EXPECT_LT(text.find(R"("86400")"), text.find(R"("900")"));
  // Read back from text, a stored utilization without `reason` reads as none.
  json stored = json::parse(text);
  stored["utilization"].erase("reason");
  const auto reread = util::json::decode_text<Settings>(stored.dump());
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_FALSE(reread->utilization.reason);
  EXPECT_TRUE(Settings::check(*reread));
}

// A policy is checked in two stages. The typed reader refuses what its fields cannot hold, and
// validate applies the tighter limits of the schema.
TEST(ExchangeRiskSettings, TheTypedReaderRefusesWhatDoesNotFitAndKeepsTheRestForTheSchema) {
  json policy = fx::policy();
  // 2^53 fits a 64-bit field, so the read succeeds and validate has to refuse it.
  policy["assets"]["BTCUSDT"]["60"]["gross_fill_limit"] = 9007199254740992ull;
  const auto read = util::json::decode<Policy>(policy);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(validate("maker_risk_settings_update", Update{1, 0, *read}));
  // 2^32 does not fit the 32-bit field, so this value is stopped by the reader and no Policy
  // exists to validate.
  policy["assets"]["BTCUSDT"]["60"]["above"] = 4294967296ull;
  EXPECT_FALSE(util::json::decode<Policy>(policy));
  EXPECT_FALSE(util::json::decode_text<Policy>(R"({"schema_version":"a","schema_version":"b"})"));
}

TEST(ExchangeRiskSettings, UpdatesAreCheckedBeforeTheyLeave) {
  const Policy policy = *util::json::decode<Policy>(fx::policy());
  EXPECT_TRUE(validate("maker_risk_settings_update", Update{1, 0, policy}));
  // An update without a policy is valid: it asks for the policy to be removed. An expected version
  // of 0 is valid too, while an update id of 0 is refused below.
  EXPECT_TRUE(validate("maker_risk_settings_update", Update{1, 0, std::nullopt}));
  EXPECT_EQ(validate("maker_risk_settings_update", Update{0, 0, policy}).error(), kSettings);
  Policy other_version = policy;
  other_version.schema_version = "lane-a-maker-risk-v2";
  EXPECT_EQ(validate("maker_risk_settings_update", Update{1, 0, other_version}).error(), kSettings);
  EXPECT_EQ(util::json::to_text(Update{3, 2, std::nullopt}),
            R"({"update_id":3,"expected_policy_version":2,"policy":null})");
}

TEST(ExchangeRiskSettings, AnAckAnswersOnlyItsOwnUpdate) {
  const Policy policy = *util::json::decode<Policy>(fx::policy());
  // The matching pair: update 11 expects version 6, and the acknowledgment carries id 11 with
  // settings at 7, which is 6 + 1. The cases below each break one part of that.
  const Update update{11, 6, policy};
  const Ack ack{11, *Settings::decode(fx::settings(7))};
  EXPECT_TRUE(ack.answers(update));
  Ack other_id = ack;
  other_id.update_id = 12;
  EXPECT_FALSE(other_id.answers(update));
  // Version 6 is the one the update started from, so these settings do not show that it was
  // applied.
  Ack same_version = ack;
  same_version.settings.policy_version = 6;
  EXPECT_FALSE(same_version.answers(update));
  // Changing one limit to 0 is enough to break the match, so the policies are compared down to
  // single limits.
  Ack null_against_zero = ack;
  null_against_zero.settings.policy->assets["BTCUSDT"]["60"].gross_fill_limit = 0;
  EXPECT_FALSE(null_against_zero.answers(update));
  // The largest 64-bit version has no successor, since adding one wraps around to 0. Such an
  // update must not be taken as answered.
  EXPECT_FALSE(ack.answers(Update{11, std::numeric_limits<std::uint64_t>::max(), policy}));
}

}  // namespace
}  // namespace exchange_maker_risk
