/*
 * Pins down the settings from their JSON bytes to the checks that admit them. Text is decoded
 * first, where a wrong shape or integer type is refused with an exact message; the limits are then
 * validated on their own, and the whole settings against what the exchange offers. Last comes the
 * review, which holds a copy of the settings and matches only an identical configuration. Many
 * cases start from the default settings and change one thing, so a changed default can alter what
 * they prove.
 */
#include "lane_b/make/types/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "lane_b/make/subscriptions.hpp"
#include "lane_b/make/validate.hpp"
#include "util/json/json.hpp"

namespace lane_b::make {
namespace {

using types::MakeLimits;
using types::MakeSettings;
using util::json::decode_text;
using util::json::to_text;

// The extra members are spliced in just before the closing brace, so a non-empty argument must
// begin with its own comma. maxLiveQuotes is left out on purpose: it is the one limit that may be
// missing.
std::string limits_text(const std::string& members) {
  return R"({"allowedAssets":["BTCUSDT"],"perRfqBps":1000,"aggregateBps":5000,"maxSize":"1",)"
         R"("minExpiryMs":900000,"maxExpiryMs":2592000000)" + members + "}";
}

// Turns both outcomes into a string, so that one table can hold accepted texts and exact error
// messages side by side.
template <typename T>
std::string refusal(const std::string& text) {
  auto read = decode_text<T>(text);
  return read ? std::string("accepted") : read.error();
}

TEST(MakeSettings, DefaultsAndTheirBytes) {
  EXPECT_EQ(to_text(MakeSettings{}),
            R"({"mode":"approveRequests","limits":{"maxLiveQuotes":10,"allowedAssets":[],)"
            R"("perRfqBps":1000,"aggregateBps":5000,"maxSize":"1","minExpiryMs":900000,)"
            R"("maxExpiryMs":2592000000},"concurrency":20,"calculationMemoryMb":512})");
  auto settings = decode_text<MakeSettings>(fixture::kSettings);
  ASSERT_TRUE(settings) << settings.error();
  // Decoding and writing back must give the same bytes, so the fixture text has to keep the
  // writer's member order and spacing.
  EXPECT_EQ(to_text(*settings), fixture::kSettings);
  // An agent document is a tree: its keys come out in byte order.
  EXPECT_TRUE(util::json::dump(util::json::to_value(settings->limits))
                  .starts_with(R"({"aggregateBps":5000,"allowedAssets":["BTCUSDT"],"maxExpiryMs")"));
  // The direct writer keeps the declared order instead, which puts maxLiveQuotes ahead of
  // aggregateBps.
  EXPECT_TRUE(to_text(settings->limits).starts_with(R"({"maxLiveQuotes":10,)"));
  // The optional draft: null is none.
  EXPECT_EQ(decode_text<std::optional<types::SettingsDraft>>("null").value(), std::nullopt);
  EXPECT_EQ(decode_text<std::optional<types::SettingsDraft>>(
                R"({"revision":4,"settings":)" + fixture::kSettings + "}")
                .value()
                ->revision,
            4u);
}

TEST(MakeSettings, ReadersRefuseWithTheReadersWords) {
  // The unknown-field message lists the members in declared order, which is also the order in
  // which the array form reads them.
  const std::string names =
      "`maxLiveQuotes`, `allowedAssets`, `perRfqBps`, `aggregateBps`, `maxSize`, `minExpiryMs`, "
      "`maxExpiryMs`";
  struct Case {
    std::string text;
    std::string outcome;
  };
  // For arrays, the length in the message is the position of the first required element that is
  // missing. Position 0, maxLiveQuotes, has a default, so an empty array fails at position 1 and
  // not at 0; six elements fail at position 6, maxExpiryMs. The integer 70000 fails while decoding
  // because a u16 ends at 65535, whereas 20000 would decode and be left to validation.
  const Case cases[] = {
      {limits_text(""), "accepted"},
      {R"({"allowedAssets":[],"perRfqBps":1,"aggregateBps":1,"minExpiryMs":1,"maxExpiryMs":1})",
       "missing field `maxSize`"},
      {limits_text(R"(,"perRfqBps":1)"), "duplicate field `perRfqBps`"},
      {limits_text(R"(,"maxLiveQuote":3)"), "unknown field `maxLiveQuote`, expected one of " + names},
      {R"({"allowedAssets":[],"perRfqBps":70000,"aggregateBps":1,"maxSize":"1","minExpiryMs":1,"maxExpiryMs":1})",
       "perRfqBps: invalid value: integer `70000`, expected u16"},
      {R"({"allowedAssets":[],"perRfqBps":1,"aggregateBps":1,"maxSize":1,"minExpiryMs":1,"maxExpiryMs":1})",
       "maxSize: invalid type: integer `1`, expected a string"},
      {"[]", "invalid length 1, expected struct MakeLimits with 7 elements"},
      {R"([10,[],1,1,"1",900000])", "invalid length 6, expected struct MakeLimits with 7 elements"},
      {R"("limits")", "invalid type: string \"limits\", expected struct MakeLimits"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<MakeLimits>(c.text), c.outcome) << c.text;
  // With the member absent the default of 10 applies; the array form below supplies 7 in its first
  // place.
  EXPECT_EQ(decode_text<MakeLimits>(limits_text("")).value().max_live_quotes, 10u);
  EXPECT_EQ(decode_text<MakeLimits>(R"([7,[],1,2,"1",900000,900000])").value().max_live_quotes, 7u);

  // An error inside a member carries that member's name as a prefix, while a missing top-level
  // member is reported without one. The empty object also lacks maxLiveQuotes, but its default
  // keeps it out of the message.
  EXPECT_EQ(refusal<MakeSettings>(R"({"mode":"automatic","limits":{}})"),
            "limits: missing field `allowedAssets`");
  EXPECT_EQ(refusal<MakeSettings>(R"({"mode":"automatic"})"), "missing field `limits`");
  EXPECT_EQ(refusal<MakeSettings>(R"({"mode":"automatic","limits":)" + limits_text("") +
                                  R"(,"concurrency":-1,"calculationMemoryMb":1})"),
            "concurrency: invalid value: integer `-1`, expected usize");
  EXPECT_EQ(refusal<MakeSettings>(R"({"mode":"automatic","limits":)" + limits_text("") +
                                  R"(,"concurrency":1,"calculationMemoryMb":1,"memory":1})"),
            "unknown field `memory`, expected one of `mode`, `limits`, `concurrency`, "
            "`calculationMemoryMb`");
  // SettingsDraft has no default for its second element, so one element given means a failure at
  // position 1.
  EXPECT_EQ(refusal<types::SettingsDraft>("[1]"),
            "invalid length 1, expected struct SettingsDraft with 2 elements");
}

TEST(MakeSettings, SavedLimitsValidation) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing. Each one edits
    // freshly defaulted limits, so a refusal can be traced to that edit.
    void (*change)(MakeLimits&);
    bool accepted;
  };
  // Most rows sit on an edge: 100 live quotes pass and 101 do not, 900000 ms is 15 minutes, and
  // 2592000000 ms is 30 days. perRfqBps of 10000 passes although the default aggregateBps is 5000,
  // so the two are not compared with each other. maxSize is a string in plain decimal notation: it
  // needs digits on both sides of a point, must be above zero, and takes no sign or exponent.
  const Case cases[] = {
      {"defaults", [](MakeLimits&) {}, true},
      {"no assets", [](MakeLimits& l) { l.allowed_assets.clear(); }, true},
      {"maxLiveQuotes 0", [](MakeLimits& l) { l.max_live_quotes = 0; }, false},
      {"maxLiveQuotes 100", [](MakeLimits& l) { l.max_live_quotes = 100; }, true},
      {"maxLiveQuotes 101", [](MakeLimits& l) { l.max_live_quotes = 101; }, false},
      {"perRfqBps 10000", [](MakeLimits& l) { l.per_rfq_bps = 10000; }, true},
      {"perRfqBps 20000", [](MakeLimits& l) { l.per_rfq_bps = 20000; }, false},
      {"aggregateBps 10001", [](MakeLimits& l) { l.aggregate_bps = 10001; }, false},
      {"repeated asset", [](MakeLimits& l) { l.allowed_assets = {"BTC", "BTC"}; }, false},
      {"lower-case asset", [](MakeLimits& l) { l.allowed_assets = {"btc"}; }, false},
      {"65-character asset", [](MakeLimits& l) { l.allowed_assets = {std::string(65, 'A')}; }, false},
      {"symbol characters", [](MakeLimits& l) { l.allowed_assets = {"BTC_USD-2"}; }, true},
      {"101 assets",
       [](MakeLimits& l) {
         l.allowed_assets.clear();
         // The names A0 to A100 are all different and well formed, so it is the count of 101 that
         // is refused and not a repeat.
         for (int i = 0; i < 101; ++i) l.allowed_assets.push_back("A" + std::to_string(i));
       },
       false},
      {"maxSize 0.5", [](MakeLimits& l) { l.max_size = "0.5"; }, true},
      {"maxSize 0", [](MakeLimits& l) { l.max_size = "0"; }, false},
      {"maxSize 0.00", [](MakeLimits& l) { l.max_size = "0.00"; }, false},
      {"maxSize .5", [](MakeLimits& l) { l.max_size = ".5"; }, false},
      {"maxSize 5.", [](MakeLimits& l) { l.max_size = "5."; }, false},
      {"maxSize 1e3", [](MakeLimits& l) { l.max_size = "1e3"; }, false},
      {"maxSize 1.2.3", [](MakeLimits& l) { l.max_size = "1.2.3"; }, false},
      {"maxSize -1", [](MakeLimits& l) { l.max_size = "-1"; }, false},
      {"maxSize 32 digits", [](MakeLimits& l) { l.max_size = std::string(32, '9'); }, true},
      {"maxSize 33 digits", [](MakeLimits& l) { l.max_size = std::string(33, '9'); }, false},
      {"minExpiryMs 899999", [](MakeLimits& l) { l.min_expiry_ms = 899999; }, false},
      {"minExpiryMs 900000", [](MakeLimits& l) { l.min_expiry_ms = 900000; }, true},
      {"maxExpiryMs 2592000001", [](MakeLimits& l) { l.max_expiry_ms = 2592000001; }, false},
      {"maxExpiryMs below min",
       [](MakeLimits& l) {
         // Both values are within their own ranges, so only their order can cause the refusal.
         l.min_expiry_ms = 1000000;
         l.max_expiry_ms = 999999;
       },
       false},
  };
  for (const auto& c : cases) {
    MakeLimits limits;
    c.change(limits);
    const auto checked = subscriptions::validate_limits(limits);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
    if (!checked) {
      // Every refusal gives the same general error, so the case name is what tells a failing row
      // apart.
      EXPECT_EQ(checked.error(), types::invalid_input()) << c.name;
    }
  }
}

TEST(MakeSettings, SettingsValidationAgainstTheExchange) {
  const std::vector<std::string> offered = {"BTCUSDT", "ETHUSDT"};
  // SOLUSDT is no longer offered but is already applied, which is enough to keep it. With nothing
  // applied, the same settings are refused.
  const std::vector<std::string> applied = {"SOLUSDT"};
  MakeSettings settings;
  settings.limits.allowed_assets = {"BTCUSDT", "SOLUSDT"};
  EXPECT_TRUE(validate_settings(settings, std::nullopt, offered, applied).has_value());
  EXPECT_FALSE(validate_settings(settings, std::nullopt, offered, {}).has_value());
  // The optional number caps maxLiveQuotes, here the default 10: a cap of 10 admits it, 9 does
  // not, and no value means no such cap.
  EXPECT_TRUE(validate_settings(settings, 10, offered, applied).has_value());
  EXPECT_FALSE(validate_settings(settings, 9, offered, applied).has_value());
  for (std::size_t concurrency : {0u, 51u}) {
    MakeSettings s = settings;
    s.concurrency = concurrency;
    EXPECT_FALSE(validate_settings(s, std::nullopt, offered, applied).has_value()) << concurrency;
  }
  // One below and one above the accepted memory range; 32 itself passes further down, together
  // with a concurrency of 50.
  for (std::uint64_t memory : {31u, 2049u}) {
    MakeSettings s = settings;
    s.calculation_memory_mb = memory;
    EXPECT_FALSE(validate_settings(s, std::nullopt, offered, applied).has_value()) << memory;
  }
  MakeSettings bounds = settings;
  bounds.concurrency = 50;
  bounds.calculation_memory_mb = 32;
  EXPECT_TRUE(validate_settings(bounds, std::nullopt, offered, applied).has_value());
  // The limits are checked here as well: 10001 is one past the accepted 10000, while everything
  // else in these settings still passes.
  bounds.limits.per_rfq_bps = 10001;
  EXPECT_EQ(validate_settings(bounds, std::nullopt, offered, applied).error(),
            types::invalid_input());
}

TEST(MakeSettings, GoLiveReviewMatchesOnlyTheExactConfiguration) {
  types::GoLiveReview review;
  review.token = "0123456789abcdef0123456789abcdef";
  review.configuration_revision = 7;
  review.policy_version = 3;
  review.settings.limits.allowed_assets = {"BTCUSDT", "ETHUSDT"};
  const MakeSettings current = review.settings;
  EXPECT_TRUE(review.matches(review.token, 7, current, 3));

  // The comparison is of what was written, not of what it means: the same assets in another order,
  // or 1 written as 1.0, no longer match the review.
  MakeSettings reordered = current;
  reordered.limits.allowed_assets = {"ETHUSDT", "BTCUSDT"};
  MakeSettings one_point_zero = current;
  one_point_zero.limits.max_size = "1.0";
  MakeSettings mode = current;
  mode.mode = types::HandlingMode::automatic;
  struct Case {
    const char* name;
    std::string token;
    std::uint64_t revision;
    MakeSettings settings;
    std::optional<std::uint64_t> policy;
  };
  // Each row departs from the matching call above in one argument. The tokens differ only in the
  // case of the last character or by stopping at 31 of 32 characters, and an absent policy does
  // not match version 3.
  const Case refused[] = {
      {"reordered assets", review.token, 7, reordered, 3},
      {"1 against 1.0", review.token, 7, one_point_zero, 3},
      {"other mode", review.token, 7, mode, 3},
      {"other token", "0123456789abcdef0123456789abcdeF", 7, current, 3},
      {"token prefix", review.token.substr(0, 31), 7, current, 3},
      {"configuration moved", review.token, 8, current, 3},
      {"policy replaced", review.token, 7, current, 4},
      {"no active policy", review.token, 7, current, std::nullopt},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(review.matches(c.token, c.revision, c.settings, c.policy)) << c.name;
  }
  // Written and read back whole.
  const std::string text = to_text(review);
  EXPECT_EQ(to_text(decode_text<types::GoLiveReview>(text).value()), text);
}

}  // namespace
}  // namespace lane_b::make
