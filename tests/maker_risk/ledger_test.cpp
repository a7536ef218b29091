/*
 * Tests a ledger that admits, merges, settles, prunes, counts and serialises trade fills. Fills
 * enter through record and cash settlements through settle, in either order, and the two are
 * matched by id. Neither call's result is read here: a refusal or contradiction shows in the
 * sticky overflow flag, after which counts gives no answer. Several tests therefore check both the
 * flag and what was stored. Others write straight into the maps to reach states that record would
 * refuse or prune.
 */
#include <gtest/gtest.h>

#include <string>

#include "maker_risk/fixtures.hpp"
#include "maker_risk/ledger/ledger.hpp"
#include "maker_terminal/fill.hpp"
#include "util/json/json.hpp"

namespace maker_risk::ledger {
namespace {

using maker_terminal::pnl::CashSettlement;

using fixtures::fill;
using fixtures::kDay;
using fixtures::kMidnight;
constexpr std::int64_t kHour = 3'600'000;

// Takes the fill by value, so the caller keeps the bare version and can record both under one id.
// The default contract matches the fallback in settlement_of.
FillRecord with_terms(FillRecord f, std::string basis = "1000000", std::string contract = "c1") {
  f.cash_terms = CashTerms{std::move(contract), std::move(basis)};
  return f;
}

CashSettlement settlement_of(const FillRecord& f, std::int64_t settled_at) {
  CashSettlement s;
  s.id = f.id;
  s.asset = f.asset;
  s.contract_id = f.cash_terms ? f.cash_terms->contract_id : "c1";
  s.role = f.maker ? "maker" : "requester";
  s.quantity = f.size;
  s.settled_at_ms = settled_at;
  s.payout_micros = 0;
  s.fee_refund_micros = 0;
  return s;
}

// Buckets are open below and closed above: 60'000 ms is still bucket 0 and 60'001 is the first
// value of bucket 1. Zero, negative spans and spans beyond one day have no bucket.
TEST(Horizon, BucketsIncludeTheirUpperBound) {
  const std::vector<std::pair<std::int64_t, std::optional<std::size_t>>> cases = {
      {-1, std::nullopt}, {0, std::nullopt},    {1, 0},          {60'000, 0},
      {60'001, 1},        {300'000, 1},         {300'001, 2},    {3'600'000, 3},
      {3'600'001, 4},     {14'400'000, 4},      {14'400'001, 5}, {86'400'000, 5},
      {86'400'001, std::nullopt}};
  for (const auto& [ms, bucket] : cases) EXPECT_EQ(horizon(ms), bucket) << ms;
}

TEST(CashTerms, BasisIsDigitsOnly) {
  EXPECT_EQ(CashTerms({"c", "007"}).basis(), 7);
  EXPECT_EQ(CashTerms({"c", "0"}).basis(), 0);
  // Compared with parse_digits because the value is too large for a 64-bit literal. One digit more
  // is refused below, on length alone.
  EXPECT_EQ(CashTerms({"c", std::string(32, '9')}).basis(),
            util::parse_digits(std::string(32, '9')));
  const std::vector<std::string> bad_texts = {"-7", "+7", "7.0", " 7", "", "1e3",
                                             std::string(33, '1')};
  for (const std::string& bad : bad_texts) {
    EXPECT_FALSE(CashTerms({"c", bad}).basis()) << bad;
  }
  EXPECT_FALSE(CashTerms({"", "7"}).basis());
  EXPECT_FALSE(CashTerms({std::string(129, 'c'), "7"}).basis());
}

struct AdmissionCase {
  std::string name;
  std::function<void(FillRecord&)> change;
  bool admitted;
};

class Admission : public testing::TestWithParam<AdmissionCase> {};

// The two effects must agree. A refusal that left overflow down would make the ledger look
// complete while a fill is absent from it.
TEST_P(Admission, RefusalSetsOverflowAndDropsTheFill) {
  FillRecord f = fill("f1", kMidnight);
  GetParam().change(f);
  Ledger ledger;
  ledger.record(f, kMidnight, false);
  EXPECT_EQ(!ledger.overflow, GetParam().admitted) << GetParam().name;
  EXPECT_EQ(ledger.fills.size(), GetParam().admitted ? 1u : 0u) << GetParam().name;
}

// Sizes stop at 2^53 - 1, the end of the range where a double holds every integer exactly. Ids
// stop at 128 characters, and the span from fill to expiry must be above zero and at most one day.
// Strikes must be finite positive decimals: +6.5e4 and .5 pass, while 0x10 and a leading space are
// refused although strtod would take both.
INSTANTIATE_TEST_SUITE_P(
    Table, Admission,
    testing::Values(
        AdmissionCase{"Plain", [](FillRecord&) {}, true},
        AdmissionCase{"SizeZero", [](FillRecord& f) { f.size = 0; }, false},
        AdmissionCase{"Size2Pow53", [](FillRecord& f) { f.size = 9007199254740992ULL; }, false},
        AdmissionCase{"SizeMaxSafe", [](FillRecord& f) { f.size = 9007199254740991ULL; }, true},
        AdmissionCase{"EmptyId", [](FillRecord& f) { f.id = ""; }, false},
        AdmissionCase{"Id128", [](FillRecord& f) { f.id = std::string(128, 'x'); }, true},
        AdmissionCase{"Id129", [](FillRecord& f) { f.id = std::string(129, 'x'); }, false},
        AdmissionCase{"DisplayIdZero", [](FillRecord& f) { f.display_id = 0; }, false},
        AdmissionCase{"AssetLower", [](FillRecord& f) { f.asset = "btc"; }, false},
        AdmissionCase{"AssetDigitFirst", [](FillRecord& f) { f.asset = "1BTC"; }, false},
        AdmissionCase{"Asset33", [](FillRecord& f) { f.asset = std::string(33, 'B'); }, false},
        AdmissionCase{"AssetWithDigit", [](FillRecord& f) { f.asset = "BTC2"; }, true},
        AdmissionCase{"SourcePerp", [](FillRecord& f) { f.source = "binance-usdm-perp"; }, true},
        AdmissionCase{"SourceHl", [](FillRecord& f) { f.source = "hyperliquid-xyz-perp"; }, true},
        AdmissionCase{"SourceOther", [](FillRecord& f) { f.source = "coinbase"; }, false},
        AdmissionCase{"StrikeZero", [](FillRecord& f) { f.strike = "0"; }, false},
        AdmissionCase{"StrikeNegative", [](FillRecord& f) { f.strike = "-1"; }, false},
        AdmissionCase{"StrikeInf", [](FillRecord& f) { f.strike = "inf"; }, false},
        AdmissionCase{"StrikeNan", [](FillRecord& f) { f.strike = "nan"; }, false},
        AdmissionCase{"StrikeHuge", [](FillRecord& f) { f.strike = "1e400"; }, false},
        AdmissionCase{"StrikeHex", [](FillRecord& f) { f.strike = "0x10"; }, false},
        AdmissionCase{"StrikeSpace", [](FillRecord& f) { f.strike = " 1"; }, false},
        AdmissionCase{"StrikeExponent", [](FillRecord& f) { f.strike = "+6.5e4"; }, true},
        AdmissionCase{"StrikePoint", [](FillRecord& f) { f.strike = ".5"; }, true},
        AdmissionCase{"ExpiryAtFill", [](FillRecord& f) { f.expiry_ms = f.filled_at_ms; }, false},
        AdmissionCase{"ExpiryOneDay", [](FillRecord& f) { f.expiry_ms = f.filled_at_ms + kDay; },
                      true},
        AdmissionCase{"ExpiryPastDay",
                      [](FillRecord& f) { f.expiry_ms = f.filled_at_ms + kDay + 1; }, false},
        AdmissionCase{"ExpiryOverflow",
                      [](FillRecord& f) {
                        // Expiry minus fill time would be 2^64 - 1 here, which no int64 can hold.
                        // A plain signed subtraction would be undefined behaviour, and a wrapped
                        // one would give -1.
                        f.filled_at_ms = std::numeric_limits<std::int64_t>::min();
                        f.expiry_ms = std::numeric_limits<std::int64_t>::max();
                      },
                      false},
        AdmissionCase{"BadTerms", [](FillRecord& f) { f.cash_terms = CashTerms{"c", "-5"}; },
                      false}),
    [](const auto& info) { return info.param.name; });

// A fill may be recorded once bare and once with cash terms. Both count as the same fill, and the
// terms survive: they fill the gap when they come second and are not wiped by a later bare copy.
TEST(Record, SameFillTwiceKeepsTheTermsWhicheverOrder) {
  for (const bool terms_first : {true, false}) {
    Ledger ledger;
    const FillRecord bare = fill("f1", kMidnight);
    const FillRecord priced = with_terms(bare);
    ledger.record(terms_first ? priced : bare, kMidnight, false);
    ledger.record(terms_first ? bare : priced, kMidnight, false);
    EXPECT_FALSE(ledger.overflow);
    ASSERT_EQ(ledger.fills.size(), 1u);
    EXPECT_EQ(ledger.fills.at("f1"), priced);
  }
}

// Terms can be added but not changed. A known id that returns with another basis, 2000 against
// 1000, or another size raises overflow, and the first entry stays.
TEST(Record, ContradictionsSetOverflowAndKeepTheFirst) {
  Ledger ledger;
  const FillRecord first = with_terms(fill("f1", kMidnight), "1000");
  ledger.record(first, kMidnight, false);
  ledger.record(with_terms(fill("f1", kMidnight), "2000"), kMidnight, false);
  EXPECT_TRUE(ledger.overflow);
  EXPECT_EQ(ledger.fills.at("f1"), first);

  // Overflow is already up in the first ledger, so it could not show that a size mismatch raises
  // it too.
  Ledger other;
  other.record(first, kMidnight, false);
  FillRecord bigger = first;
  bigger.size = 4;
  other.record(bigger, kMidnight, false);
  EXPECT_TRUE(other.overflow);
  EXPECT_EQ(other.fills.at("f1"), first);
}

// The cap is 20'000 fills. A known id adds no entry, so f5 passes at the cap, while a new id is
// refused and raises overflow.
TEST(Record, TheCapRefusesNewIdsButNotKnownOnes) {
  Ledger ledger;
  for (int i = 0; i < 20'000; ++i) {
    ledger.fills.emplace("f" + std::to_string(i), fill("f" + std::to_string(i), kMidnight));
  }
  ledger.record(fill("f5", kMidnight), kMidnight, false);
  EXPECT_FALSE(ledger.overflow);
  ledger.record(fill("new", kMidnight), kMidnight, false);
  EXPECT_TRUE(ledger.overflow);
  EXPECT_FALSE(ledger.fills.contains("new"));
  // Sticky: the ledger still records, but answers no question until replaced.
  EXPECT_FALSE(ledger.counts("BTC", kMidnight));
  ledger.fills.erase("f0");
  ledger.record(fill("new", kMidnight), kMidnight, false);
  EXPECT_TRUE(ledger.fills.contains("new"));
  EXPECT_TRUE(ledger.overflow);
  EXPECT_FALSE(ledger.counts("BTC", kMidnight));

  // Pruning frees room first.
  Ledger aged;
  // A fill exactly one day old is due for removal, so record drops all 20'000 before it tests the
  // cap and the new fill is the one left.
  for (int i = 0; i < 20'000; ++i) {
    aged.fills.emplace("f" + std::to_string(i), fill("f" + std::to_string(i), kMidnight - kDay));
  }
  aged.record(fill("new", kMidnight), kMidnight, false);
  EXPECT_FALSE(aged.overflow);
  EXPECT_EQ(aged.fills.size(), 1u);
}

// The basis comes from the fill's cash terms, so a settlement that arrives first is stored without
// one and the later record supplies it.
TEST(Settle, BeforeItsFillThenTheFillBringsTheBasis) {
  Ledger ledger;
  const FillRecord f = with_terms(fill("f1", kMidnight + 10));
  ledger.settle(settlement_of(f, kMidnight + 20));
  ASSERT_TRUE(ledger.settlements.contains("f1"));
  EXPECT_FALSE(ledger.settlements.at("f1").basis);
  // Passing is_open as true sets up the conflict: if record ignored the stored settlement, the id
  // would end up both open and settled.
  ledger.record(f, kMidnight + 30, /*is_open=*/true);
  EXPECT_FALSE(ledger.overflow);
  EXPECT_FALSE(ledger.open.contains("f1"));  // already settled: never open
  EXPECT_EQ(ledger.settlements.at("f1").basis, f.cash_terms);
}

TEST(Settle, ClosesTheOpenFill) {
  Ledger ledger;
  const FillRecord f = with_terms(fill("f1", kMidnight));
  ledger.record(f, kMidnight, true);
  EXPECT_TRUE(ledger.open.contains("f1"));
  ledger.settle(settlement_of(f, kMidnight));  // settled at its fill time: accepted
  EXPECT_FALSE(ledger.overflow);
  EXPECT_FALSE(ledger.open.contains("f1"));
  EXPECT_EQ(ledger.settlements.at("f1").basis, f.cash_terms);
  // The same settlement again changes nothing.
  const Ledger before = ledger;
  ledger.settle(settlement_of(f, kMidnight));
  // Comparing whole ledgers shows that the flag, the open set and the stored basis all stayed put.
  EXPECT_EQ(ledger, before);
}

// Each settlement names f1 and starts out matching the maker fill, then one field may change. A
// contradiction with the recorded fill is refused and raises overflow. A requester settlement for
// an unknown fill is dropped quietly, whereas a maker settlement for an unknown fill is stored, as
// the earlier test shows.
TEST(Settle, MismatchesSetOverflow) {
  const FillRecord maker = with_terms(fill("f1", kMidnight + 100));
  struct Case {
    std::string name;
    FillRecord recorded;
    std::function<void(CashSettlement&)> change;
    bool overflow;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"RequesterRoleForMakerFill", maker, [](CashSettlement& s) { s.role = "requester"; }, true,
       false},
      {"RequesterRoleUnknownFill", fill("other", kMidnight),
       [](CashSettlement& s) { s.role = "requester"; }, false, false},
      {"MakerSettlementRequesterFill", with_terms(fill("f1", kMidnight + 100, false)),
       [](CashSettlement& s) { s.role = "maker"; }, true, false},
      {"OtherQuantity", maker, [](CashSettlement& s) { s.quantity = 4; }, true, false},
      {"OtherAsset", maker, [](CashSettlement& s) { s.asset = "ETH"; }, true, false},
      {"BeforeFill", maker, [](CashSettlement& s) { s.settled_at_ms = kMidnight + 99; }, true,
       false},
      {"OtherContract", maker, [](CashSettlement& s) { s.contract_id = "c2"; }, true, false},
      {"NegativePayout", maker, [](CashSettlement& s) { s.payout_micros = -1; }, true, false},
      {"Fine", maker, [](CashSettlement&) {}, false, true},
  };
  for (const auto& c : cases) {
    Ledger ledger;
    // Recording with is_open set puts the fill's id into open, so the last check below has
    // something to see removed.
    ledger.record(c.recorded, kMidnight + 100, true);
    CashSettlement s = settlement_of(maker, kMidnight + 200);
    c.change(s);
    ledger.settle(s);
    EXPECT_EQ(ledger.overflow, c.overflow) << c.name;
    EXPECT_EQ(ledger.settlements.contains("f1"), c.stored) << c.name;
    EXPECT_FALSE(ledger.open.contains("f1")) << c.name;  // removed whatever happens
  }
}

// No fill is recorded, so two settlements are compared with each other. One micro of payout is
// enough to contradict, and the first keeps its 0.
TEST(Settle, KnownIdWithOtherCashOrBasisSetsOverflow) {
  Ledger ledger;
  const FillRecord f = with_terms(fill("f1", kMidnight));
  ledger.settle(settlement_of(f, kMidnight + 5));
  CashSettlement changed = settlement_of(f, kMidnight + 5);
  changed.payout_micros = 1;
  ledger.settle(changed);
  EXPECT_TRUE(ledger.overflow);
  EXPECT_EQ(ledger.settlements.at("f1").cash.payout_micros, 0);
}

TEST(Settle, CapOnSettlements) {
  Ledger ledger;
  for (int i = 0; i < 20'000; ++i) {
    FillRecord f = fill("s" + std::to_string(i), kMidnight);
    // Built just as the later call for s1 builds it, since any difference would raise overflow as
    // a contradiction and hide the cap check.
    ledger.settlements.emplace(f.id, BudgetSettlement{settlement_of(f, kMidnight), std::nullopt});
  }
  ledger.settle(settlement_of(fill("s1", kMidnight), kMidnight));
  EXPECT_FALSE(ledger.overflow);
  ledger.settle(settlement_of(fill("new", kMidnight), kMidnight));
  EXPECT_TRUE(ledger.overflow);
}

// Fills leave by age: at exactly one day they go, at 1 ms less they stay, and an open one stays
// even at five days. Settlements leave by UTC day: one stamped at the first instant of the current
// day stays, one stamped 1 ms earlier goes.
TEST(Prune, DayAndAgeEdges) {
  Ledger ledger;
  ledger.fills.emplace("old", fill("old", kMidnight - kDay));
  ledger.fills.emplace("young", fill("young", kMidnight - kDay + 1));
  ledger.fills.emplace("open", fill("open", kMidnight - 5 * kDay));
  ledger.open.insert("open");
  const FillRecord f = fill("x", kMidnight - kDay);
  ledger.settlements.emplace("at", BudgetSettlement{settlement_of(fill("at", 0), kMidnight), {}});
  ledger.settlements.emplace("before",
                             BudgetSettlement{settlement_of(fill("before", 0), kMidnight - 1), {}});
  ledger.prune(kMidnight);
  EXPECT_FALSE(ledger.fills.contains("old"));
  EXPECT_TRUE(ledger.fills.contains("young"));
  EXPECT_TRUE(ledger.fills.contains("open"));
  EXPECT_TRUE(ledger.settlements.contains("at"));
  EXPECT_FALSE(ledger.settlements.contains("before"));
}

// Taking a day off the smallest int64 would overflow, which is undefined for signed integers. At
// the largest instant the fill from time 0 is far older than a day, so the map ends empty.
TEST(Prune, ExtremeInstantsDoNotOverflow) {
  Ledger ledger;
  ledger.fills.emplace("f", fill("f", 0));
  ledger.prune(std::numeric_limits<std::int64_t>::min());
  ledger.prune(std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(ledger.fills.empty());
}

// The counts are sums of contracts, not numbers of fills, and the bucket comes from the span
// between fill and expiry. The window leaves out a fill exactly one hour old and takes one 1 ms
// younger. For BTC that leaves at_now, size 3 with a 60'000 ms span in bucket 0, and inside, size
// 4 in bucket 5. An asset without fills gets six zeros, which is not the same as no answer.
TEST(Counts, LastHourOfMakerFillsPerBucket) {
  const std::int64_t now = kMidnight + 5 * kHour;
  Ledger ledger;
  FillRecord at_now = fill("a", now);
  FillRecord hour_ago = fill("b", now - kHour);
  FillRecord inside = fill("c", now - kHour + 1);
  inside.expiry_ms = inside.filled_at_ms + kDay;  // bucket 5
  inside.size = 4;
  FillRecord requester = fill("d", now, false);
  FillRecord other_asset = fill("e", now, true, "ETH");
  for (const auto& f : {at_now, hour_ago, inside, requester, other_asset}) {
    ledger.record(f, now, false);
  }
  ASSERT_FALSE(ledger.overflow);
  EXPECT_EQ(ledger.counts("BTC", now), (std::array<std::uint64_t, 6>{3, 0, 0, 0, 0, 4}));
  EXPECT_EQ(ledger.counts("ETH", now), (std::array<std::uint64_t, 6>{3, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ledger.counts("SOL", now), (std::array<std::uint64_t, 6>{}));
  // Any fill 1 ms in the future, of any asset, and there is no count.
  ledger.fills.emplace("z", fill("z", now + 1, false, "XRP"));
  // The future fill is a requester's and of another asset, so this check has to come before the
  // filters on asset and role.
  EXPECT_FALSE(ledger.counts("BTC", now));
}

// Each size is admissible alone, but 2101 times 2^53 - 1 is about 1.89e19, above the uint64 limit
// of about 1.84e19. A wrapped sum would look like a small, plausible count, so there is none.
TEST(Counts, SumOverflowGivesNothing) {
  Ledger ledger;
  FillRecord a = fill("a", kMidnight);
  a.size = 9007199254740991ULL;
  ledger.fills.emplace("a", a);
  for (int i = 0; i < 2100; ++i) {
    FillRecord f = a;
    f.id = "b" + std::to_string(i);
    ledger.fills.emplace(f.id, f);
  }
  EXPECT_FALSE(ledger.counts("BTC", kMidnight));
}

// Each id in open needs a fill, each map key must equal the id inside its record, and paused and
// monitored assets must be well-formed symbols. Raised flags are legitimate states and do not make
// a ledger invalid.
TEST(Valid, Invariants) {
  Ledger ledger;
  ledger.record(fill("f", kMidnight), kMidnight, true);
  EXPECT_TRUE(ledger.valid());
  Ledger orphan_open = ledger;
  orphan_open.open.insert("missing");
  EXPECT_FALSE(orphan_open.valid());
  Ledger wrong_key = ledger;
  wrong_key.fills.emplace("other", fill("f", kMidnight));
  EXPECT_FALSE(wrong_key.valid());
  Ledger bad_paused = ledger;
  bad_paused.paused.insert("btc");
  EXPECT_FALSE(bad_paused.valid());
  Ledger bad_monitored = ledger;
  bad_monitored.monitored_assets.insert("");
  EXPECT_FALSE(bad_monitored.valid());
  Ledger flags = ledger;
  flags.overflow = true;
  flags.checkpoint_failed = true;
  EXPECT_TRUE(flags.valid());
}

// All four generations are set to 3 so that the result shows which one survives: replay_generation
// does, the other three are reset. Fills, open ids and both flags also fall back to their
// defaults.
TEST(Fresh, KeepsOnlyTheSupervisionFields) {
  Ledger ledger;
  ledger.record(fill("f", kMidnight), kMidnight, true);
  ledger.paused = {"BTC"};
  ledger.policy_hash = "abc";
  ledger.policy_enabled = true;
  ledger.monitored_assets = {"BTC", "ETH"};
  ledger.overflow = true;
  ledger.checkpoint_failed = true;
  ledger.hour_history_generation = ledger.day_history_generation = 3;
  ledger.replay_generation = ledger.positions_generation = 3;
  Ledger expected;
  expected.paused = {"BTC"};
  expected.policy_hash = "abc";
  expected.policy_enabled = true;
  expected.monitored_assets = {"BTC", "ETH"};
  expected.replay_generation = 3;
  EXPECT_EQ(ledger.fresh(), expected);
}

TEST(FromTerminal, ConvertsRolesAndComparisons) {
  maker_terminal::Fill t;
  t.id = "f1";
  t.display_id = 9;
  t.contract_id = "c9";
  t.role = "maker";
  t.filled_at_ms = 100;
  t.leg = maker_terminal::Leg{"binance-spot", "ETH", "below", "3000", 60'100};
  t.quantity = 10;
  t.price = "0.37";
  t.fee_usd = "0.02";
  const auto r = FillRecord::from_terminal(t);
  ASSERT_TRUE(r);
  // The maker's basis is the quantity times what the price leaves of 1, plus the fee: 10 * (1 -
  // 0.37) + 0.02 = 6.32, which is 6320000 in micros.
  EXPECT_EQ(*r, (FillRecord{"f1", 9, "ETH", "binance-spot", false, "3000", 60'100, 100, 10, true,
                            CashTerms{"c9", "6320000"}}));
  t.price = "1.5";  // no basis: no terms, the fill itself still converts
  EXPECT_EQ(FillRecord::from_terminal(t)->cash_terms, std::nullopt);
  t.role = "taker";
  EXPECT_FALSE(FillRecord::from_terminal(t));
  // The role is valid again and the price of 1.5 costs just the terms, so the capital letter in
  // the comparison causes the refusal.
  t.role = "requester";
  t.leg.comparison = "Above";
  EXPECT_FALSE(FillRecord::from_terminal(t));
}

// The whole text is compared, so key order and number form count. Ids and assets come out sorted,
// whatever order they went in. Absent cash terms are left out of a fill, while an absent basis or
// policy hash is written as null.
TEST(LedgerJson, WritesEightKeysAndReadsBack) {
  Ledger ledger;
  const FillRecord f = with_terms(fill("f1", kMidnight));
  ledger.record(f, kMidnight, true);
  ledger.record(fill("f0", kMidnight), kMidnight, false);
  ledger.settle(settlement_of(fill("s1", kMidnight), kMidnight + 1));
  ledger.paused = {"ETH", "BTC"};
  ledger.monitored_assets = {"BTC"};
  ledger.hour_history_generation = 4;  // in memory only
  ledger.checkpoint_failed = true;
  const std::string text = util::json::to_text(ledger);
  EXPECT_EQ(text,
            R"({"fills":{"f0":{"id":"f0","displayId":7,"asset":"BTC","source":"binance-spot",)"
            R"("above":true,"strike":"65000.5","expiryMs":1728000060000,)"
            R"("filledAtMs":1728000000000,"size":3,"maker":true},)"
            R"("f1":{"id":"f1","displayId":7,"asset":"BTC","source":"binance-spot","above":true,)"
            R"("strike":"65000.5","expiryMs":1728000060000,"filledAtMs":1728000000000,"size":3,)"
            R"("maker":true,"cashTerms":{"contractId":"c1","basisMicros":"1000000"}}},)"
            R"("settlements":{"s1":{"cash":{"id":"s1","asset":"BTC","contractId":"c1",)"
            R"("role":"maker","quantity":3,"settledAtMs":1728000000001,"payoutMicros":0,)"
            R"("feeRefundMicros":0},"basis":null}},"open":["f1"],"paused":["BTC","ETH"],)"
            R"("policyHash":null,"policyEnabled":false,"monitoredAssets":["BTC"],)"
            R"("overflow":false})");
  const auto back = util::json::decode_text<Ledger>(text);
  ASSERT_TRUE(back) << back.error();
  Ledger expected = ledger;
  // These two members are not written, so they come back at their defaults.
  expected.hour_history_generation.reset();
  expected.checkpoint_failed = false;
  EXPECT_EQ(*back, expected);
}

TEST(LedgerJson, DefaultsAndRefusals) {
  const auto minimal =
      util::json::decode_text<Ledger>(R"({"fills":{},"open":[],"paused":[],"overflow":true})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_TRUE(minimal->settlements.empty());
  EXPECT_TRUE(minimal->monitored_assets.empty());
  EXPECT_FALSE(minimal->policy_enabled);
  EXPECT_FALSE(minimal->policy_hash);
  EXPECT_TRUE(minimal->overflow);

  // Each text has one defect and must give the exact message, with the path of a nested value in
  // front. Absent and null differ: policyEnabled may be left out, as the minimal text shows, but
  // null is refused.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"fills":{},"open":[],"paused":[]})", "missing field `overflow`"},
      {R"({"fills":{},"open":[],"paused":[],"overflow":false,"extra":1})",
       "unknown field `extra`, expected one of `fills`, `settlements`, `open`, `paused`, "
       "`policyHash`, `policyEnabled`, `monitoredAssets`, `overflow`"},
      {R"({"fills":{},"open":[],"paused":[],"overflow":false,"overflow":true})",
       "duplicate field `overflow`"},
      {R"({"fills":{"f":{"id":"f"}},"open":[],"paused":[],"overflow":false})",
       "fills.f: missing field `displayId`"},
      {R"({"fills":{},"settlements":{"s":{"cash":{"id":"s","asset":"B","contractId":"c",)"
       R"("role":"maker","quantity":-1,"settledAtMs":0,"payoutMicros":0,"feeRefundMicros":0}}},)"
       R"("open":[],"paused":[],"overflow":false})",
       "settlements.s.cash.quantity: invalid value: integer `-1`, expected u64"},
      {R"({"fills":{},"settlements":{"s":{"cash":{"id":"s","asset":"B","contractId":"c",)"
       R"("role":"maker","quantity":1,"settledAtMs":0.5,"payoutMicros":0,"feeRefundMicros":0}}},)"
       R"("open":[],"paused":[],"overflow":false})",
       "settlements.s.cash.settledAtMs: invalid type: floating point `0.5`, expected i64"},
      {R"({"fills":{},"open":[],"paused":[],"overflow":false,"policyEnabled":null})",
       "policyEnabled: invalid type: null, expected a boolean"},
  };
  for (const auto& [text, error] : refusals) {
    const auto read = util::json::decode_text<Ledger>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), error);
  }
}

// A repeated object field is an error, as the test above shows for overflow, but a repeated id
// inside settlements replaces the earlier entry, so the payout is 2 and not 1.
TEST(LedgerJson, RepeatedIdsKeepTheLaterValueAndSetsIgnoreRepeats) {
  const auto read = util::json::decode_text<Ledger>(
      R"({"fills":{},"settlements":{)"
      R"("s":{"cash":{"id":"s","asset":"B","contractId":"c","role":"maker","quantity":1,)"
      R"("settledAtMs":0,"payoutMicros":1,"feeRefundMicros":0},"basis":null},)"
      R"("s":{"cash":{"id":"s","asset":"B","contractId":"c","role":"maker","quantity":1,)"
      R"("settledAtMs":0,"payoutMicros":2,"feeRefundMicros":0},"basis":null}},)"
      R"("open":[],"paused":["B","B"],"overflow":false})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->settlements.at("s").cash.payout_micros, 2);
  EXPECT_EQ(read->paused.size(), 1u);
}

}  // namespace
}  // namespace maker_risk::ledger
