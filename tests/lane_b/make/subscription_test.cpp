/*
 * Checks subscription records and the functions that work on them, with no session or exchange
 * involved. Records are decoded from fixture JSON, then either written back and compared byte for
 * byte or altered and passed to a rule. Most tests are tables in which a case changes one thing in
 * a valid starting value and states whether it is still accepted, so a failure points to one rule.
 * The order follows a subscription's life: reading and storing, draft rules, description text,
 * activation against the exchange's capabilities, matching offers, then the go-live list and
 * routing modes.
 */
#include "lane_b/make/types/subscription.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "lane_b/make/subscriptions.hpp"
#include "lane_b/make/validate.hpp"
#include "util/json/json.hpp"

namespace lane_b::make {
namespace {

using types::HandlingMode;
using types::RemoteState;
using types::SubscriptionDraft;
using types::SubscriptionFilters;
using types::SubscriptionView;
using util::json::decode_text;
using util::json::to_text;

// The keys stand in the order the writer emits them, because the round trip below compares whole
// strings. Adding or moving a field in the writer means changing this text as well.
const std::string kView =
    R"({"draftRevision":null,"id":"s1","serverId":null,"version":4,"reviewed":)" +
    fixture::kDraft + R"(,"draft":null,"desiredEnabled":true,"archived":false,)"
    R"("remoteState":"confirmed"})";

TEST(Subscriptions, RecordsReadAndWriteTheirOwnBytes) {
  for (const std::string& text : {fixture::kFilters, fixture::kDraft, kView}) {
    // The three texts need different C++ types, so the text itself picks which decoder to run.
    if (text == fixture::kFilters) {
      auto read = decode_text<SubscriptionFilters>(text);
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(to_text(*read), text);
    } else if (text == fixture::kDraft) {
      auto read = decode_text<SubscriptionDraft>(text);
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(to_text(*read), text);
    } else {
      auto read = decode_text<SubscriptionView>(text);
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(to_text(*read), text);
    }
  }
  // The three optional keys are left out when absent and written first when present.
  auto draft = *decode_text<SubscriptionDraft>(fixture::kDraft);
  // 15 is the length of `{"description":`, so this checks that neither optional key comes before
  // it.
  EXPECT_EQ(to_text(draft).substr(0, 15), R"({"description":)");
  draft.asset_mode = assets::AllowedAssetMode::selected;
  draft.catalog_at_stage = std::vector<std::string>{"BTCUSDT", "ETHUSDT"};
  EXPECT_TRUE(to_text(draft).starts_with(
      R"({"assetMode":"selected","catalogAtStage":["BTCUSDT","ETHUSDT"],"description":)"));
  SubscriptionView view;
  view.id = "s2";
  // 17 is the length of `{"draftRevision":`; with no creation mode set, that key has to come
  // first.
  EXPECT_EQ(to_text(view).substr(0, 17), R"({"draftRevision":)");
  view.creation_asset_mode = assets::AllowedAssetMode::allListed;
  EXPECT_TRUE(to_text(view).starts_with(R"({"creationAssetMode":"allListed","draftRevision":)"));
  // A copy shares nothing: changing it leaves the original alone.
  SubscriptionView copy = view;
  // Changes both the optional and a vector nested inside it, so sharing at either level would show
  // up in `view`.
  copy.reviewed = draft;
  copy.reviewed->filters.assets.push_back("SOLUSDT");
  EXPECT_FALSE(view.reviewed.has_value());
}

// Reduces a read to its error text. An unexpected success becomes "accepted", which then fails the
// comparison in the table instead of passing unnoticed.
template <typename T>
std::string subscription_refusal(const std::string& text) {
  auto read = decode_text<T>(text);
  return read ? std::string("accepted") : read.error();
}

// Pins the full wording, including the path in front of an inner error, such as `blockKinds[0]: `.
TEST(Subscriptions, ReadersRefuseWithTheReadersWords) {
  struct Case {
    std::string text;
    bool filters;  // read as filters, else as a draft
    std::string message;
  };
  // The names appear in the order the record lists its fields, and the message repeats that order.
  const std::string filter_names =
      "`assets`, `allowCombinations`, `blockKinds`, `minExpiryMs`, `maxExpiryMs`, "
      "`maxPayoutUsd`, `rfqsPerSecond`";
  // The second case lacks both `assets` and `rfqsPerSecond`, and the message names the first.
  // Records may also be read from arrays by position: `[null,null,"d"]` fills the two optional
  // fields and the description, then fails because 3 of 5 elements are present.
  const Case cases[] = {
      {R"({"description":"x","assets":[],"allowCombinations":false,"blockKinds":[],"minExpiryMs":1,)"
       R"("maxExpiryMs":1,"maxPayoutUsd":"1","rfqsPerSecond":1})",
       true, "unknown field `description`, expected one of " + filter_names},
      {R"({"allowCombinations":false,"blockKinds":[],"minExpiryMs":1,"maxExpiryMs":1,"maxPayoutUsd":"1"})",
       true, "missing field `assets`"},
      {R"({"assets":["BTCUSDT"],"assets":["ETHUSDT"],"allowCombinations":false,"blockKinds":[],)"
       R"("minExpiryMs":1,"maxExpiryMs":1,"maxPayoutUsd":"1","rfqsPerSecond":1})",
       true, "duplicate field `assets`"},
      {R"({"assets":[],"allowCombinations":false,"blockKinds":[],"minExpiryMs":-1,"maxExpiryMs":1,)"
       R"("maxPayoutUsd":"1","rfqsPerSecond":1})",
       true, "minExpiryMs: invalid value: integer `-1`, expected u64"},
      {R"({"assets":[],"allowCombinations":false,"blockKinds":[],"minExpiryMs":1.5,"maxExpiryMs":1,)"
       R"("maxPayoutUsd":"1","rfqsPerSecond":1})",
       true, "minExpiryMs: invalid type: floating point `1.5`, expected u64"},
      {R"({"assets":[],"allowCombinations":false,"blockKinds":["spread"],"minExpiryMs":1,)"
       R"("maxExpiryMs":1,"maxPayoutUsd":"1","rfqsPerSecond":1})",
       true,
       "blockKinds[0]: unknown variant `spread`, expected one of `digital`, `call_spread`, "
       "`put_spread`, `butterfly`, `condor`, `iron_condor`, `capped_linear`, `condition`"},
      {R"([["BTCUSDT"]])", true, "invalid length 1, expected struct SubscriptionFilters with 7 elements"},
      {"5", true, "invalid type: integer `5`, expected struct SubscriptionFilters"},
      {R"({"description":"d","filters":)" + fixture::kFilters + R"(,"modeOverride":"Automatic"})",
       false,
       "modeOverride: unknown variant `Automatic`, expected one of `approveRequests`, "
       "`approveQuotes`, `automatic`"},
      {R"({"description":"d","filters":)" + fixture::kFilters + R"(,"assetMode":"some"})", false,
       "assetMode: unknown variant `some`, expected `allListed` or `selected`"},
      {R"([null,null,"d"])", false,
       "invalid length 3, expected struct SubscriptionDraft with 5 elements"},
  };
  for (const auto& c : cases) {
    const std::string message = c.filters ? subscription_refusal<SubscriptionFilters>(c.text)
                                          : subscription_refusal<SubscriptionDraft>(c.text);
    EXPECT_EQ(message, c.message) << c.text;
  }
  // A draft with "modeOverride": null and one without it read the same and write null.
  const std::string without =
      R"({"description":"BTC digitals","filters":)" + fixture::kFilters + "}";
  // Compared with the fixture text, which writes the null, so a draft saved without the key gains
  // it on the next write.
  EXPECT_EQ(to_text(*decode_text<SubscriptionDraft>(without)), fixture::kDraft);
}

TEST(Subscriptions, StoreFormRefusesARepeatedId) {
  // Filled with "b" before "a" on purpose: the text must still start with "a", so the output
  // follows the ids and not the order of insertion.
  types::Subscriptions records;
  records["b"] = *decode_text<SubscriptionView>(kView);
  records["b"].id = "b";
  records["a"] = records["b"];
  records["a"].id = "a";
  const std::string text = types::subscriptions_to_text(records);
  EXPECT_TRUE(text.starts_with(R"({"a":{"draftRevision":null,"id":"a",)"));
  // Reading the text back must give equal records, not merely text that parses.
  EXPECT_EQ(types::subscriptions_from_text(text).value(), records);
  // Keeping the last of two would silently drop a subscription the exchange may still route.
  const std::string twice = R"({"a":)" + kView + R"(,"a":)" + kView + "}";
  EXPECT_EQ(types::subscriptions_from_text(twice).error(), "duplicate key `a`");
}

// Decodes a fresh draft on each call, so a caller can change its copy without affecting other
// cases.
SubscriptionDraft valid_draft() { return *decode_text<SubscriptionDraft>(fixture::kDraft); }

// Tests both sides of the limits where it can, so a comparison that is off by one fails a case.
TEST(Subscriptions, DraftRulesRefuseWhatTheExchangeWouldNot) {
  struct Case {
    const char* name;
    void (*change)(SubscriptionDraft&);
    bool accepted;
  };
  // The fixture's minimum expiry is 900000 ms, so a maximum of 900000 is accepted and 899999 is
  // not. The description limit counts characters, not bytes: 999 letters plus one two-byte
  // character make 1001 bytes but 1000 characters, and pass. The refused rate, 9007199254740992,
  // is 2^53, one above the largest accepted value.
  const Case cases[] = {
      {"valid", [](SubscriptionDraft&) {}, true},
      {"expiries equal", [](SubscriptionDraft& d) { d.filters.max_expiry_ms = 900000; }, true},
      {"max below min",
       [](SubscriptionDraft& d) {
         // The minimum is set as well, so the case keeps its meaning if the fixture's own minimum
         // changes.
         d.filters.min_expiry_ms = 900000;
         d.filters.max_expiry_ms = 899999;
       },
       false},
      {"min below the exchange's", [](SubscriptionDraft& d) { d.filters.min_expiry_ms = 899999; },
       false},
      {"empty description", [](SubscriptionDraft& d) { d.description.clear(); }, false},
      {"1000 characters", [](SubscriptionDraft& d) { d.description = std::string(999, 'a') + "\xC3\xA9"; }, true},
      {"1001 characters", [](SubscriptionDraft& d) { d.description = std::string(1001, 'a'); }, false},
      {"no assets", [](SubscriptionDraft& d) { d.filters.assets.clear(); }, false},
      {"repeated asset", [](SubscriptionDraft& d) { d.filters.assets = {"BTCUSDT", "BTCUSDT"}; }, false},
      {"lower-case asset", [](SubscriptionDraft& d) { d.filters.assets = {"btcusdt"}; }, false},
      {"asset the exchange does not list", [](SubscriptionDraft& d) { d.filters.assets = {"DOGE"}; }, false},
      {"no block kinds", [](SubscriptionDraft& d) { d.filters.block_kinds.clear(); }, false},
      {"zero rate", [](SubscriptionDraft& d) { d.filters.rfqs_per_second = 0; }, false},
      {"rate above 2^53-1", [](SubscriptionDraft& d) { d.filters.rfqs_per_second = 9007199254740992ULL; }, false},
      {"catalog with a repeat",
       [](SubscriptionDraft& d) { d.catalog_at_stage = std::vector<std::string>{"A", "A"}; }, false},
      {"catalog of 4097",
       [](SubscriptionDraft& d) {
         d.catalog_at_stage.emplace();
         // The names "A0" to "A4096" are all different, so the refusal comes from the count and
         // not from the rule against repeats.
         for (int i = 0; i < 4097; ++i) d.catalog_at_stage->push_back("A" + std::to_string(i));
       },
       false},
  };
  for (const auto& c : cases) {
    SubscriptionDraft draft = valid_draft();
    c.change(draft);
    const auto checked = subscriptions::validate_draft(draft);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
    if (!checked) {
      // Every broken rule gives the same error, so the case name is the only clue to which rule
      // was meant.
      EXPECT_EQ(checked.error(), types::invalid_input()) << c.name;
    }
  }
}

TEST(Subscriptions, DescriptionIsNormalised) {
  // Lines are trimmed and empty ones dropped. The leading blank line, the carriage return and the
  // two blank lines in the middle go, leaving two lines joined by a single newline.
  EXPECT_EQ(subscriptions::text("  \nBTC digitals\r\n\n  \t\nweekly only  \n").value(),
            "BTC digitals\nweekly only");
  // Text made of nothing but white space has no line left after trimming and is refused, not
  // returned empty.
  EXPECT_FALSE(subscriptions::text(" \n\t\n").has_value());
  EXPECT_FALSE(subscriptions::text(std::string(1001, 'a')).has_value());
  EXPECT_TRUE(subscriptions::text(std::string(1000, 'a')).has_value());
  // Credentials and home paths never reach the exchange's copy.
  const auto cleaned = subscriptions::text("quote BTC\nmy token sk-abc123456789");
  ASSERT_TRUE(cleaned.has_value());
  // Checks just that the credential is gone; how the rest of the line is worded afterwards is left
  // open.
  EXPECT_EQ(cleaned->find("sk-abc123456789"), std::string::npos);
}

TEST(Subscriptions, ActivationAgainstTheExchangesCapabilities) {
  // The limits fit the fixture draft exactly: horizon 900000 to 86400000 ms and payout 500. Moving
  // one of them by its smallest step, to 900001, 86399999 or 499.999999, must therefore turn
  // acceptance into refusal.
  exchange::custom::Capabilities capabilities;
  capabilities.allowed_block_kinds = {exchange::custom::BlockKind::digital,
                                      exchange::custom::BlockKind::call_spread};
  capabilities.min_horizon_ms = 900'000;
  capabilities.max_horizon_ms = 86'400'000;
  capabilities.max_payout_usd = "500";
  const std::vector<std::string> offered = {"BTCUSDT", "ETHUSDT"};
  // Narrower than `offered`. ETHUSDT is offered but not applied, so the case that asks for it
  // fails on the applied settings alone.
  const std::vector<std::string> applied = {"BTCUSDT"};
  struct Case {
    const char* name;
    void (*change)(SubscriptionDraft&, exchange::custom::Capabilities&);
    bool accepted;
  };
  // Cases alter either the draft or the capabilities. A payout cap that cannot be parsed refuses
  // the draft; it is not treated as having no cap.
  const Case cases[] = {
      {"within everything", [](SubscriptionDraft&, exchange::custom::Capabilities&) {}, true},
      {"asset not allowed in the applied settings",
       [](SubscriptionDraft& d, exchange::custom::Capabilities&) { d.filters.assets = {"ETHUSDT"}; },
       false},
      {"block kind the exchange does not allow",
       [](SubscriptionDraft&, exchange::custom::Capabilities& c) {
         // The draft also names `call_spread`, so leaving just `digital` is enough to refuse it:
         // the exchange must allow all of the draft's kinds.
         c.allowed_block_kinds = {exchange::custom::BlockKind::digital};
       },
       false},
      {"shorter than the exchange's range",
       [](SubscriptionDraft&, exchange::custom::Capabilities& c) { c.min_horizon_ms = 900'001; },
       false},
      {"longer than the exchange's range",
       [](SubscriptionDraft&, exchange::custom::Capabilities& c) { c.max_horizon_ms = 86'399'999; },
       false},
      {"payout cap below the filters'",
       [](SubscriptionDraft&, exchange::custom::Capabilities& c) { c.max_payout_usd = "499.999999"; },
       false},
      {"unreadable payout cap",
       [](SubscriptionDraft&, exchange::custom::Capabilities& c) { c.max_payout_usd = "lots"; },
       false},
  };
  for (const auto& c : cases) {
    SubscriptionDraft draft = *decode_text<SubscriptionDraft>(fixture::kDraft);
    // Copied for each case, since `change` may alter the capabilities as well as the draft.
    auto caps = capabilities;
    c.change(draft, caps);
    const auto checked = validate_activation(draft, caps, offered, applied);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error(), types::invalid_input()) << c.name;
    }
  }
  const SubscriptionDraft draft = *decode_text<SubscriptionDraft>(fixture::kDraft);
  // Absent capabilities give `unavailable` instead of `invalid_input`: the draft may be good, but
  // there is nothing to check it against.
  EXPECT_EQ(validate_activation(draft, std::nullopt, offered, applied).error(),
            types::MakeError(types::ErrorCode::unavailable, types::sentence::kUnavailable));
  // With no assets offered the draft is refused, even though the applied settings still allow its
  // asset.
  EXPECT_FALSE(validate_activation(draft, capabilities, {}, applied).has_value());
}

// A fixed time in milliseconds. `matches` and `mode_pairs` receive it as an argument, so the
// expiry edges below do not depend on the clock.
constexpr std::int64_t kNow = 1'767'200'000'000;

TEST(Subscriptions, MatchingAnOffer) {
  const SubscriptionFilters filters = valid_draft().filters;  // BTC, 15 min .. 1 day, 500 USD
  const std::string one = "[" + fixture::kBtc + "]";
  const std::string two = "[" + fixture::kBtc + "," + fixture::kEth + "]";
  const std::string digital = "[" + fixture::kDigital + "]";
  struct Case {
    const char* name;
    exchange::custom::Offer offer;
    std::int64_t now;
    bool matches;
  };
  // Time to expiry is the offer's expiry minus `now`, and both ends of the range count as inside:
  // 900000 and 86400000 match, 899999 and 86400001 do not. Payouts are compared as amounts, so
  // "500.0" equals the cap of 500 while "500.000001" exceeds it. "5e2" is not a readable amount,
  // and an unreadable payout never matches. An offer without blocks matches, as it holds no block
  // of an unwanted kind.
  const Case cases[] = {
      {"inside", fixture::offer(kNow + 3'600'000), kNow, true},
      {"exactly the minimum", fixture::offer(kNow + 900'000), kNow, true},
      {"exactly the maximum", fixture::offer(kNow + 86'400'000), kNow, true},
      {"one ms short", fixture::offer(kNow + 899'999), kNow, false},
      {"one ms long", fixture::offer(kNow + 86'400'001), kNow, false},
      {"already expired", fixture::offer(kNow - 1), kNow, false},
      {"two assets without combinations", fixture::offer(kNow + 3'600'000, two), kNow, false},
      {"payout at the cap", fixture::offer(kNow + 3'600'000, one, digital, "500.0"), kNow, true},
      {"payout above the cap", fixture::offer(kNow + 3'600'000, one, digital, "500.000001"), kNow, false},
      {"unreadable payout", fixture::offer(kNow + 3'600'000, one, digital, "5e2"), kNow, false},
      {"unlisted block kind",
       fixture::offer(kNow + 3'600'000, one, "[" + fixture::kButterfly + "]"), kNow, false},
      {"no blocks", fixture::offer(kNow + 3'600'000, one, "[]"), kNow, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subscriptions::matches(filters, c.offer, c.now), c.matches) << c.name;
  }
  SubscriptionFilters both = filters;
  // Allowing combinations is not enough by itself: the offer still fails because ETHUSDT is not
  // among the filter's assets. It matches once both conditions hold.
  both.allow_combinations = true;
  EXPECT_FALSE(subscriptions::matches(both, fixture::offer(kNow + 3'600'000, two), kNow));
  both.assets.push_back("ETHUSDT");
  EXPECT_TRUE(subscriptions::matches(both, fixture::offer(kNow + 3'600'000, two), kNow));
}

// Builds a record whose applied content is the fixture draft. The mode override goes into
// `reviewed`, the part that routing reads, and `draft` stays empty.
SubscriptionView record(std::string id, std::uint64_t version, bool enabled, RemoteState remote,
                        std::optional<HandlingMode> override_mode = std::nullopt) {
  SubscriptionView view;
  view.id = std::move(id);
  view.version = version;
  view.desired_enabled = enabled;
  view.remote_state = remote;
  view.reviewed = valid_draft();
  view.reviewed->mode_override = override_mode;
  return view;
}

TEST(Subscriptions, GoLiveListStalenessLookupAndModePairs) {
  // "a" has its own mode, "b" relies on the default, and "c" is disabled and then archived, so
  // each later check has a record that should pass and one that should not.
  std::vector<SubscriptionView> records = {
      record("a", 2, true, RemoteState::confirmed, HandlingMode::automatic),
      record("b", 3, true, RemoteState::confirmed),
      record("c", 1, false, RemoteState::disabled),
  };
  records[2].archived = true;

  // The result points into `records` itself, so it is valid only as long as the vector is not
  // resized. Ids are matched with regard to case.
  EXPECT_EQ(subscriptions::describe_lookup(records, "a"), &records[0]);
  EXPECT_EQ(subscriptions::describe_lookup(records, "A"), nullptr);
  EXPECT_EQ(subscriptions::describe_lookup(records, "c"), nullptr);  // archived

  const auto listed = subscriptions::go_live_list(records);
  // "c" is left out, being disabled and archived.
  ASSERT_EQ(listed.size(), 2u);
  // The list keeps id and version together, which lets the staleness check notice a record that
  // changed after the list was made.
  EXPECT_EQ(listed[0], (types::SubscriptionRevision{"a", 2}));
  EXPECT_FALSE(subscriptions::go_live_stale(listed, records));
  EXPECT_FALSE(subscriptions::go_live_stale({}, {}));
  // A listed subscription that no longer exists makes the list stale, whereas two empty sides
  // agree.
  EXPECT_TRUE(subscriptions::go_live_stale(listed, {}));
  records[1].remote_state = RemoteState::uncertain;  // same version, no longer confirmed
  EXPECT_TRUE(subscriptions::go_live_stale(listed, records));
  // Put back before the version changes, so the next check can fail on the version alone. "b" was
  // listed at 3 and is now 4.
  records[1].remote_state = RemoteState::confirmed;
  records[1].version = 4;
  EXPECT_TRUE(subscriptions::go_live_stale(listed, records));
  // Restores "b" for the routing checks that follow.
  records[1].version = 3;

  const auto offer = fixture::offer(kNow + 3'600'000);
  const auto pairs =
      subscriptions::mode_pairs(records, offer, kNow, HandlingMode::approveQuotes, true);
  // Both live records match the offer. "a" keeps its own `automatic`, while "b" has no override
  // and takes the default passed in, `approveQuotes`.
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], std::make_pair(std::string("a"), HandlingMode::automatic));
  // The last argument acts as a switch: with false, the same records and offer give no pairs at
  // all.
  EXPECT_EQ(pairs[1], std::make_pair(std::string("b"), HandlingMode::approveQuotes));
  EXPECT_TRUE(
      subscriptions::mode_pairs(records, offer, kNow, HandlingMode::approveQuotes, false).empty());
  // A staged override does not route before it is applied.
  records[1].draft = valid_draft();
  // "b" now has `automatic` in its staged draft but still no override in `reviewed`, so its pair
  // must keep the default mode.
  records[1].draft->mode_override = HandlingMode::automatic;
  EXPECT_EQ(subscriptions::mode_pairs(records, offer, kNow, HandlingMode::approveQuotes, true)[1]
                .second,
            HandlingMode::approveQuotes);
}

}  // namespace
}  // namespace lane_b::make
