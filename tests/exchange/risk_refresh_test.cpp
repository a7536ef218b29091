/*
 * Drives refresh() through the pause and lift cycle of the maker risk policy: the first refresh on
 * a connection, an edited policy or an unavailable one pauses the candidate assets, and a recheck
 * lifts those the monitor accepts. Each test builds a Session and calls run, which feeds the
 * ledger, view and generation of one refresh into the next, so the order of the runs matters. The
 * last test takes the result on to persist_due and hold_after_checkpoint.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>

#include "exchange/exchange_snapshot.hpp"
#include "exchange/risk/refresh.hpp"
#include "maker_risk/greeks.hpp"
#include "maker_risk/quote_profile/quote_profile.hpp"

namespace exchange::risk {
namespace {

// The same moment on two clocks: Session pairs kT0 with kNow in ServerClock and each refresh runs
// at kT0, so times of fills can be written as kNow plus or minus milliseconds.
const Instant kT0 = Instant{} + std::chrono::hours(1'000);
constexpr std::int64_t kNow = 1'760'000'000'000;
constexpr std::uint64_t kGeneration = 3;
constexpr protocol::VolGrid kRefreshVols{0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
using Desired = std::map<std::string, AssetParams>;

// With vega limits of 1,000,000, delta_cap is the limit a test uses to set utilisation: a cap of
// delta / 0.75 puts a position of that delta at 0.75.
maker_risk::Policy refresh_policy(bool enabled = true, double delta_cap = 1'000) {
  maker_risk::Policy p;
  p.enabled = enabled;
  p.total_vega01_usd = 1'000'000;
  maker_risk::AssetLimits limits;
  limits.delta_usd = delta_cap;
  limits.vega01_usd = 1'000'000;
  limits.max_sizes = {20, 20, 20, 20, 20, 20};
  limits.filled_per_hour = {100, 100, 100, 100, 100, 100};
  p.assets["BTC"] = limits;
  return p;
}

// A connection on which the monitor has every datum it needs for BTC.
struct Session {
  ExchangeSnapshot snapshot;
  maker_risk::ledger::Ledger ledger;
  maker_risk::monitor::View view = maker_risk::monitor::View::disabled(std::nullopt);
  Desired desired{{"BTC", AssetParams{"BTC", kRefreshVols, 0.05, 4}}};
  Desired acknowledged;
  std::set<std::string> in_flight;  // the full sheet of the frame awaiting acknowledgment
  // Empty until a refresh under a readable policy stores the catalog's generation. While the two
  // differ, a refresh under an enabled policy pauses every candidate.
  std::optional<std::uint64_t> risk_generation;

  Session() {
    snapshot.server_clock = ServerClock{kNow, kT0};
    snapshot.catalog_generation = kGeneration;
    snapshot.positions_generation = kGeneration;
    snapshot.connection_healthy = true;
    snapshot.feed_status.push_back({"BTC", FeedLiveness::live, "", kGeneration});
    snapshot.source_prices["BTC"] = {"binance-spot", "65000", kGeneration, kNow};
    lane_b::take::TakeAsset offered;
    offered.context = {"BTC", "binance-spot", "spot_1m_candle_close_ending_at_T"};
    snapshot.take_assets.set({offered});
    snapshot.realized_vol.push_back({"BTC", 0.5});
    ledger.hour_history_generation = kGeneration;
    ledger.replay_generation = kGeneration;
    ledger.positions_generation = kGeneration;
  }

  // Runs a refresh and keeps its outcome as the task would (the checkpoint saved).
  Refresh run(const PolicyLookup& lookup, bool recheck = false) {
    Refresh out = refresh(RefreshInput{lookup, recheck, snapshot, ledger, view, desired,
                                       acknowledged, &in_flight, risk_generation, kT0});
    // Taken over even from a quiet or refused refresh, unlike the ledger and view, which such a
    // refresh must leave as they were.
    risk_generation = out.risk_generation;
    if (!out.quiet && !out.error) {
      ledger = out.ledger;
      view = out.view;
    }
    return out;
  }
};

TEST(RiskRefresh, NoSourceChangesNothing) {
  Session s;
  const Refresh out = s.run(PolicyLookup::none());
  EXPECT_TRUE(out.quiet);
  EXPECT_FALSE(out.error);
  EXPECT_FALSE(s.risk_generation);
}

// The four assets reach the candidate set by different routes: BTC from the desired sheet, ETH
// from the ledger's monitored assets, SOL from the acknowledged sheet and XRP from the exchange's
// own sheet list.
TEST(RiskRefresh, FreshTaskPausesEveryCandidateUntilARecheck) {
  Session s;
  s.ledger.monitored_assets = {"ETH"};  // monitored once, no longer on any sheet
  s.acknowledged = {{"SOL", AssetParams{"SOL", kRefreshVols, 0.05, 1}}};
  s.snapshot.sheets.push_back(Sheet{"XRP", {}, 0, 1, std::nullopt});
  s.in_flight = {"ETH"};
  const PolicyLookup lookup = PolicyLookup::of(refresh_policy());

  const Refresh first = s.run(lookup);
  EXPECT_EQ(s.ledger.paused, (std::set<std::string>{"BTC", "ETH", "SOL", "XRP"}));
  EXPECT_EQ(first.toggled, s.ledger.paused);
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(s.risk_generation, kGeneration);
  EXPECT_EQ(s.ledger.policy_hash, fingerprint(refresh_policy()));
  EXPECT_EQ(s.ledger.monitored_assets, s.ledger.paused);
  const auto& btc = s.view.assets.at("BTC");
  EXPECT_TRUE(btc.paused);
  EXPECT_EQ(btc.reason, kPausedReason);
  EXPECT_EQ(btc.effective_size, 0u);
  EXPECT_EQ(btc.baseline_size, 4u);
  EXPECT_FALSE(btc.withdrawal_pending);
  // Still quoted somewhere: known to the exchange, listed by it, or in the frame in flight.
  EXPECT_TRUE(s.view.assets.at("SOL").withdrawal_pending);
  EXPECT_TRUE(s.view.assets.at("XRP").withdrawal_pending);
  EXPECT_TRUE(s.view.assets.at("ETH").withdrawal_pending);
  EXPECT_EQ(s.view.assets.at("ETH").reason, kNoLimitsReason);
  EXPECT_EQ(size(s.ledger.paused, s.view, "BTC", 4), 0u);

  // The recheck lifts BTC; the assets without limits stay paused.
  const Refresh recheck = s.run(lookup, true);
  EXPECT_FALSE(recheck.error);
  EXPECT_EQ(s.ledger.paused, (std::set<std::string>{"ETH", "SOL", "XRP"}));
  EXPECT_EQ(recheck.toggled, std::set<std::string>{"BTC"});
  EXPECT_EQ(s.view.assets.at("BTC").effective_size, 4u);
  EXPECT_EQ(size(s.ledger.paused, s.view, "BTC", 4), 4u);

  // A later refresh on the same connection keeps it lifted and changes nothing.
  const Refresh again = s.run(lookup);
  EXPECT_FALSE(s.ledger.paused.contains("BTC"));
  EXPECT_FALSE(again.changed);
  EXPECT_TRUE(again.toggled.empty());

  // A new connection pauses every candidate again.
  s.snapshot.catalog_generation = kGeneration + 1;
  s.run(lookup);
  EXPECT_TRUE(s.ledger.paused.contains("BTC"));
}

// An event pauses BTC when the policy's fingerprint changes, when the policy stops being enabled
// or when it cannot be read; a recheck does not help in the last case. Without a source the state
// is left as it was.
TEST(RiskRefresh, PauseAndLiftTable) {
  // Each row: the state after a recheck lifted BTC, then one event, then whether BTC is paused.
  struct Case {
    const char* name;
    PolicyLookup lookup;
    bool recheck;
    bool paused;
  };
  maker_risk::Policy edited = refresh_policy();
  // One size going from 20 to 19 is enough to change the fingerprint, although BTC's sheet size of
  // 4 fits under both.
  edited.assets["BTC"].max_sizes[0] = 19;
  const Case cases[] = {
      {"same policy, same connection", PolicyLookup::of(refresh_policy()), false, false},
      {"identical policy saved again", PolicyLookup::of(refresh_policy()), false, false},
      {"edited policy", PolicyLookup::of(edited), false, true},
      {"policy disabled", PolicyLookup::of(refresh_policy(false)), false, true},
      {"policy unavailable", PolicyLookup::unavailable(kNotScoped), false, true},
      {"policy unavailable, recheck", PolicyLookup::unavailable(kNotScoped), true, true},
      {"no source", PolicyLookup::none(), false, false},
  };
  for (const Case& c : cases) {
    Session s;
    s.run(PolicyLookup::of(refresh_policy()));
    s.run(PolicyLookup::of(refresh_policy()), true);
    ASSERT_FALSE(s.ledger.paused.contains("BTC")) << c.name;
    s.run(c.lookup, c.recheck);
    EXPECT_EQ(s.ledger.paused.contains("BTC"), c.paused) << c.name;
  }
}

// The pause comes from the change from enabled to disabled, so BTC does not go from limited to
// unlimited size without a recheck. Once a recheck has cleared it, further refreshes have nothing
// to do.
TEST(RiskRefresh, DisabledPolicyPausesOnceThenARecheckClears) {
  Session s;
  s.run(PolicyLookup::of(refresh_policy()));
  s.run(PolicyLookup::of(refresh_policy()), true);
  const PolicyLookup off = PolicyLookup::of(refresh_policy(false));
  s.run(off);
  EXPECT_TRUE(s.ledger.paused.contains("BTC"));
  EXPECT_FALSE(s.ledger.policy_enabled);
  EXPECT_FALSE(s.view.enabled);
  EXPECT_EQ(s.view.assets.at("BTC").effective_size, 0u);
  s.run(off, true);
  EXPECT_TRUE(s.ledger.paused.empty());
  EXPECT_EQ(s.view.assets.at("BTC").effective_size, 4u);  // the sheet's own size
  // Nothing paused, view disabled, same fingerprint: the quiet path.
  EXPECT_TRUE(s.run(off).quiet);
}

// The first refresh on a connection pauses nothing when neither the ledger nor the new policy is
// enabled, though risk_generation is still empty.
TEST(RiskRefresh, DisabledBeforeAndAfterPausesNothing) {
  Session s;
  const Refresh out = s.run(PolicyLookup::of(refresh_policy(false)));
  EXPECT_FALSE(out.quiet);  // the fingerprint was not known yet
  EXPECT_TRUE(s.ledger.paused.empty());
  EXPECT_TRUE(out.changed);  // the fingerprint is recorded
  EXPECT_TRUE(s.run(PolicyLookup::of(refresh_policy(false))).quiet);
}

TEST(RiskRefresh, UnavailablePolicyPausesWithItsReason) {
  Session s;
  s.risk_generation = 1;
  s.run(PolicyLookup::unavailable(kSettingsGone));
  EXPECT_EQ(s.ledger.paused, std::set<std::string>{"BTC"});
  EXPECT_TRUE(s.view.enabled);
  EXPECT_FALSE(s.view.available);
  EXPECT_EQ(s.view.reason, kUnavailableReason);
  EXPECT_EQ(s.view.assets.at("BTC").reason, kUnavailableReason);
  EXPECT_EQ(s.risk_generation, 1u);  // untouched
  // With no fingerprint stored, the next readable policy counts as a new one.
  EXPECT_FALSE(s.ledger.policy_hash);
}

TEST(RiskRefresh, RecheckWithoutFreshDataIsRefused) {
  Session s;
  s.run(PolicyLookup::of(refresh_policy()));
  s.snapshot.source_prices.clear();  // no live price: the monitor still answers per asset
  s.ledger.positions_generation = kGeneration - 1;  // positions unchecked: the view is unavailable
  // Copied after the positions were set back, so the comparison covers the refusal alone; run does
  // not take over the ledger of a refused refresh.
  const auto before = s.ledger;
  const Refresh out = s.run(PolicyLookup::of(refresh_policy()), true);
  EXPECT_EQ(out.error, kNeedFreshData);
  EXPECT_EQ(s.ledger, before);
  EXPECT_EQ(s.risk_generation, kGeneration);
}

TEST(RiskRefresh, RecheckKeepsAPauseTheTaperWouldZero) {
  // An open maker position at utilisation 0.75 makes the taper 0.5; a sheet size of 1 tapers to 0.
  const maker_risk::Curve flat{0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
  // Prices the position the way the fill below describes it: strike and spot 65,000, 3,600 seconds
  // to expiry (3,600,000 ms) and -3 contracts for a maker fill of 3. The cap delta / 0.75 then
  // gives a utilisation of 0.75.
  const double delta =
      std::fabs(maker_risk::greeks::digital(flat, true, 65'000, 65'000, 3'600, -3)->delta);
  Session s;
  maker_risk::ledger::FillRecord fill;
  fill.id = "f1";
  fill.display_id = 9;
  fill.asset = "BTC";
  fill.source = "binance-spot";
  fill.above = true;
  fill.strike = "65000";
  fill.filled_at_ms = kNow - 600'000;
  fill.expiry_ms = kNow + 3'600'000;
  fill.size = 3;
  fill.maker = true;
  s.ledger.record(fill, kNow - 600'000, true);
  const PolicyLookup lookup = PolicyLookup::of(refresh_policy(true, delta / 0.75));
  // 1 x 0.5 rounds down to 0, and a lift to size 0 would quote nothing, so the recheck keeps the
  // pause. With 4 the result is 2 and BTC is lifted.
  s.desired.at("BTC").max_size = 1;
  s.run(lookup);
  s.run(lookup, true);
  EXPECT_NEAR(s.view.assets.at("BTC").taper, 0.5, 1e-9);
  EXPECT_TRUE(s.ledger.paused.contains("BTC"));
  s.desired.at("BTC").max_size = 4;
  s.run(lookup, true);
  EXPECT_FALSE(s.ledger.paused.contains("BTC"));
  EXPECT_EQ(s.view.assets.at("BTC").effective_size, 2u);
}

TEST(RiskRefresh, BrokenQuoteConstraintsPauseWithTheirReason) {
  maker_risk::Policy p = refresh_policy();
  maker_risk::quote_profile::QuoteProfile q;
  q.enabled = true;
  q.assets["BTC"].min_edge = 0.1;  // the wanted sheet's edge is 0.05
  p.quote_profile = q;
  Session s;
  s.run(PolicyLookup::of(p));
  s.run(PolicyLookup::of(p), true);
  EXPECT_TRUE(s.ledger.paused.contains("BTC"));
  EXPECT_EQ(s.view.assets.at("BTC").reason, kQuoteReviewReason);
}

TEST(RiskRefresh, PersistAndFailedCheckpoint) {
  Session s;
  Refresh out = s.run(PolicyLookup::of(refresh_policy(false)));
  // The third argument is the present moment and the fourth the earliest retry. A change is due at
  // once; after a failed save an unchanged result waits, and becomes due at the retry moment
  // itself, not just after it.
  EXPECT_TRUE(persist_due(out, false, kT0, kT0));
  out.changed = false;
  EXPECT_FALSE(persist_due(out, false, kT0, kT0));
  EXPECT_FALSE(persist_due(out, true, kT0, kT0 + kPersistRetry));
  EXPECT_TRUE(persist_due(out, true, kT0 + kPersistRetry, kT0 + kPersistRetry));
  // Nothing paused before and the view disabled: nothing is re-paused.
  hold_after_checkpoint(out, true);
  EXPECT_TRUE(out.ledger.paused.empty());
  EXPECT_TRUE(out.view.available);

  Session enabled;
  enabled.run(PolicyLookup::of(refresh_policy()));
  Refresh lifted = enabled.run(PolicyLookup::of(refresh_policy()), true);
  // The flag says whether the save failed. A lift that did not reach the checkpoint must not take
  // effect, so BTC is paused again in the result and its size goes back to 0.
  hold_after_checkpoint(lifted, false);
  EXPECT_FALSE(lifted.ledger.paused.contains("BTC"));
  hold_after_checkpoint(lifted, true);
  EXPECT_TRUE(lifted.ledger.paused.contains("BTC"));
  EXPECT_FALSE(lifted.view.available);
  EXPECT_EQ(lifted.view.reason, kCheckpointReason);
  EXPECT_TRUE(lifted.view.assets.at("BTC").paused);
  EXPECT_EQ(lifted.view.assets.at("BTC").effective_size, 0u);
}

}  // namespace
}  // namespace exchange::risk
