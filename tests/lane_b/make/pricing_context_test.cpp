// The pricing context of one inbox item: the counter text it draws its number from, the limits it
// narrows to this RFQ, and the items and lane states it refuses.

#include <limits>

#include <nlohmann/json.hpp>

#include "asset_settings/saved.hpp"
#include "lane_b/make/pipeline_fixture.hpp"

namespace lane_b::make::pipeline_test {
namespace {

using types::ErrorCode;
using types::InboxStatus;

// The disallowed asset, the unpriceable item and the closed lane below are all refused with this
// one error, so it does not tell which check refused.
const types::MakeError kUnavailable(ErrorCode::unavailable, types::sentence::kUnavailable);

// 18446744073709551615 is 2^64 - 1, the largest value that fits, and one more is refused instead
// of wrapping to 0. Leading zeros and a single plus are accepted; a minus, a second sign, a
// trailing space or text without digits is not.
TEST(CounterValue, ReadsAnOptionalPlusAndDigitsWithinSixtyFourBits) {
  const struct {
    std::string text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"7", 7},
      {"+7", 7},
      {"0007", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"-7", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"7 ", std::nullopt},
      {"++7", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = active::counter_value(c.text);
    if (c.value) {
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, *c.value);
    } else {
      // Text that cannot be read must come back as the storage error, never as a counter of 0.
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), types::storage_unavailable());
    }
  }
}

// The routed BTC offer with an ETH digital beside its BTC one.
exchange::custom::Offer two_asset_offer(exchange::custom::Offer offer) {
  auto& structure = offer.contract.structure;
  structure.assets.push_back({"ETHUSDT", "binance-spot", "spot_1m_candle_close_ending_at_T"});
  // The second leg is added to the JSON form and decoded again at the end, so it can be cloned
  // from the BTC leg with only the asset and the strike changed.
  auto text = nlohmann::json::parse(util::json::to_text(offer));
  auto& sum = text["contract"]["structure"]["payoff"]["sum"];
  // This is a copy: editing a reference would turn the BTC leg itself into the ETH one.
  auto eth = sum.at(0);
  eth["asset"] = "ETHUSDT";
  eth["strike"] = "3000";
  sum.push_back(eth);
  auto& breakpoints = text["contract"]["computed"]["breakpoints"];
  // A missing key reads as null here, and the list may also be empty; in both cases there is no
  // first breakpoint to clone.
  if (breakpoints.is_array() && !breakpoints.empty()) {
    auto second = breakpoints.at(0);
    second["asset"] = "ETHUSDT";
    breakpoints.push_back(second);
  }
  return util::json::decode_text<exchange::custom::Offer>(text.dump()).value();
}

// Custom quoting of every listed asset allowed, each capped at its own size.
asset_settings::Saved custom_caps(const std::map<std::string, std::string>& caps) {
  asset_settings::Saved settings;
  settings.new_asset_max_size = "1";
  settings.new_custom_asset_max_size = "1";
  for (const auto& [symbol, cap] : caps) {
    // The values are positional, so they must follow the field order of Asset; the cap is given
    // twice.
    settings.assets[symbol] = asset_settings::Asset{false, true, cap, "1", cap};
  }
  return settings;
}

// Absent limits do not narrow anything. With a local limit of 10, a capability cap of 50 and a
// pending limit of 2, the result is min(10, 50, 2, 100) = 2; a capability cap of 250 does not lift
// the result above 100.
TEST_F(Pipeline, TheLiveQuoteLimitIsTheSmallestOfTheLimitsTheCapsAndOneHundred) {
  const struct {
    std::string name;
    std::uint64_t local;
    std::optional<std::uint64_t> capability_cap;
    std::optional<std::uint64_t> server_limit;
    std::optional<std::uint64_t> pending_limit;
    std::uint64_t effective;
  } cases[] = {
      {"the local limit alone", 3, std::nullopt, std::nullopt, std::nullopt, 3},
      {"a capability cap above 100", 100, 250, std::nullopt, std::nullopt, 100},
      {"a pending limit", 10, 50, std::nullopt, 2, 2},
      {"the exchange's reading", 10, 50, 4, std::nullopt, 4},
      {"a local limit above 100", 150, std::nullopt, std::nullopt, std::nullopt, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rewrite([&](store::Saved& s) { s.settings.limits.max_live_quotes = c.local; });
    facts.capabilities->max_live_quotes_cap = c.capability_cap;
    {
      auto& capacity = session.shared().runtime.capacity;
      // The capacity lives in the session and outlasts one round, so both of its limits are set
      // anew for each case. A leftover server reading of 4 would make the last case give 4 instead
      // of 100.
      capacity.server.reset();
      if (c.server_limit) capacity.server = capacity_sync::Reading{*c.server_limit, 0};
      capacity.pending_limit = c.pending_limit;
    }
    const auto priced = price();
    ASSERT_TRUE(priced) << priced.error().message;
    EXPECT_EQ(priced->pricing->limits.max_live_quotes, c.effective);
    // The size limit is narrowed separately and stays the same whichever count limit wins.
    EXPECT_EQ(priced->pricing->limits.max_size, "2");
  }
}

// The sizes are compared as numbers, not as text. A cap of "10.0" equals the limit "10", and the
// limit's own spelling is what comes out; with caps of 4 and 3 on the two legs of one offer, 3
// wins over a limit of 10.
TEST_F(Pipeline, TheSizeLimitIsTheSmallestOfTheLimitAndTheOfferAssetsCustomCaps) {
  const auto two_assets = two_asset_offer(item().offer);
  const struct {
    std::string name;
    std::string limit;
    std::map<std::string, std::string> caps;
    bool both_assets;
    std::string max_size;
  } cases[] = {
      {"a smaller cap", "10", {{"BTCUSDT", "2.5"}}, false, "2.5"},
      {"an equal cap written otherwise", "10", {{"BTCUSDT", "10.0"}}, false, "10"},
      {"the smaller of two caps", "10", {{"BTCUSDT", "4"}, {"ETHUSDT", "3"}}, true, "3"},
      {"a cap above the limit", "1.5", {{"BTCUSDT", "4"}}, false, "1.5"},
  };
  // Taken before the loop because the loop overwrites the stored offer: after the two-asset case,
  // item().offer would hold both legs and no longer suit the last case.
  const auto single = item().offer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rewrite([&](store::Saved& s) {
      s.settings.limits.max_size = c.limit;
      s.inbox.at(rfq_id).offer = c.both_assets ? two_assets : single;
    });
    facts.asset_settings = custom_caps(c.caps);
    const auto priced = price();
    ASSERT_TRUE(priced) << priced.error().message;
    EXPECT_EQ(priced->pricing->limits.max_size, c.max_size);
  }
}

TEST_F(Pipeline, OneAssetNotAllowedForCustomQuotesRefusesTheWholeContext) {
  const auto two_assets = two_asset_offer(item().offer);
  rewrite([&](store::Saved& s) { s.inbox.at(rfq_id).offer = two_assets; });
  auto settings = custom_caps({{"BTCUSDT", "5"}, {"ETHUSDT", "5"}});
  // BTC stays allowed with a cap of 5, so the refusal comes from the ETH leg alone. The context is
  // not cut down to the assets that remain allowed.
  settings.assets["ETHUSDT"].custom_quotes = false;
  facts.asset_settings = settings;
  EXPECT_EQ(price().error(), kUnavailable);
}

TEST_F(Pipeline, TheContextCarriesTheItemsScopeOfferModeAndAFreshNumber) {
  const auto first = price();
  ASSERT_TRUE(first) << first.error().message;
  const auto& scope = first->pricing->scope;
  EXPECT_EQ(scope.rfq_id(), rfq_id);
  EXPECT_EQ(scope.request_token(), kToken);
  EXPECT_EQ(scope.configuration_revision(), kConfiguration);
  EXPECT_EQ(first->pricing->offer, item().offer);
  EXPECT_EQ(first->mode, types::HandlingMode::automatic);
  EXPECT_EQ(first->controller, controller);
  // No policy has been applied in this test, so the policy and its updates are empty, while the
  // market is present all the same.
  EXPECT_FALSE(first->pricing->policy);
  EXPECT_FALSE(first->pricing->policy_updates);
  EXPECT_FALSE(first->pricing->quote_sink);
  ASSERT_TRUE(first->pricing->market);
  const auto second = price();
  ASSERT_TRUE(second);
  // Pricing the same unchanged item twice still gives a strictly greater revision, so the two
  // contexts can be told apart.
  EXPECT_GT(second->pricing->scope.revision(), scope.revision());
}

TEST_F(Pipeline, AnItemThatCannotBePricedIsRefusedAndTheStoreFileStaysAsItWas) {
  const struct {
    std::string name;
    std::function<void(types::InboxItem&)> change;
    bool priced;
  } cases[] = {
      {"live, for a refresh", [](types::InboxItem& i) { i.status = InboxStatus::live; }, true},
      {"awaiting quote approval", [](types::InboxItem& i) { i.status = InboxStatus::awaitingQuoteApproval; }, true},
      {"declined", [](types::InboxItem& i) { i.status = InboxStatus::declined; }, false},
      {"closed", [](types::InboxItem& i) { i.status = InboxStatus::closed; }, false},
      {"restored", [](types::InboxItem& i) { i.status = InboxStatus::restored; }, false},
      {"needing a choice", [](types::InboxItem& i) { i.mode_choice_required = true; }, false},
      {"without matches", [](types::InboxItem& i) { i.matching_subscription_ids.clear(); }, false},
      {"without a mode", [](types::InboxItem& i) { i.mode.reset(); }, false},
      {"under another request token", [](types::InboxItem& i) { i.request_token = std::string(64, 'b'); }, false},
  };
  // Each case starts again from this item. Otherwise the status "restored" would carry over and
  // the later cases would be refused for that instead of for their own change.
  const types::InboxItem original = item();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rewrite([&](store::Saved& s) {
      s.inbox.at(rfq_id) = original;
      c.change(s.inbox.at(rfq_id));
    });
    // Read after the rewrite and before pricing, so that only a write made by pricing itself can
    // change the bytes. This holds for the two cases that are priced as well as for the refused
    // ones.
    const std::string bytes = read_bytes(store_path());
    const auto priced = price();
    EXPECT_EQ(priced.has_value(), c.priced);
    if (!c.priced) {
      EXPECT_EQ(priced.error(), kUnavailable);
    }
    EXPECT_EQ(read_bytes(store_path()), bytes);
  }
}

TEST_F(Pipeline, TheLaneMustBeOpenToPricing) {
  const struct {
    std::string name;
    std::function<void()> change;
  } cases[] = {
      {"a latched gate", [&] { controller->gate().latch(); }},
      {"a market closed to making", [&] { facts.make_available = false; }},
      {"the exchange stop", [&] { facts.stopped = true; }},
      {"a corrupt store", [&] { session.shared().bound->corrupt = true; }},
      {"no credential", [&] { session.clear_credential(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One condition is closed at a time while the others stay open, so each refusal can be put
    // down to the case named in the trace.
    c.change();
    EXPECT_EQ(price().error(), kUnavailable);
    // Put back for the next case.
    facts.make_available = true;
    facts.stopped = false;
    session.shared().bound->corrupt = false;
    // The whole set is restored whichever condition was closed; this binding matters after the
    // case that cleared the credential, and opening the gate after the case that latched it.
    session.bind_credential(sim.runtime, key, sim.generation.subscribe(), nullptr, types::Flavor::real);
    open_gate();
  }
}

TEST_F(Pipeline, AnActivePolicyAndAGrantComeWithTheContext) {
  // Staging comes before applying, and both use version 5, which is the version the context must
  // then carry.
  rewrite([&](store::Saved& s) {
    ASSERT_TRUE(s.policy.stage(local_test::policy(), 5, sim.now()));
    ASSERT_TRUE(s.policy.apply(5, sim.now()));
  });
  auto priced = price();
  ASSERT_TRUE(priced) << priced.error().message;
  ASSERT_TRUE(priced->pricing->policy);
  EXPECT_EQ(priced->pricing->policy->version, 5u);
  // An applied policy alone does not bring updates; they appear only once bounds are stored as
  // well, as the next step shows.
  EXPECT_FALSE(priced->pricing->policy_updates);

  rewrite([&](store::Saved& s) { ASSERT_TRUE(s.policy.set_bounds(local_test::envelope(5))); });
  priced = price();
  ASSERT_TRUE(priced);
  EXPECT_TRUE(priced->pricing->policy_updates);
}

}  // namespace
}  // namespace lane_b::make::pipeline_test
