/*
 * Tests how ledger contents and configured limits become the views of daily loss and fill counts.
 * Ledger::activity derives the usage at a given instant, and evaluate sets it against the limits,
 * giving an optional view for the total and a map of views by asset. The helpers build small
 * ledgers around a fixed UTC midnight, so expected amounts and reset times can be worked out by
 * hand. A recurring rule is that usage which cannot be established is reported as absent and never
 * as zero.
 */
#include <gtest/gtest.h>

#include <string>

#include "maker_risk/activity/evaluate.hpp"
#include "maker_risk/fixtures.hpp"
#include "util/json/json.hpp"

namespace maker_risk::activity {
namespace {

using ledger::BudgetSettlement;
using ledger::CashTerms;
using ledger::FillRecord;
using ledger::Ledger;

using fixtures::kDay;
using fixtures::kMidnight;
// Must equal the generation passed to evaluate; a ledger carrying another one is treated as having
// incomplete history.
constexpr std::uint64_t kGeneration = 5;
constexpr const char* kIncompleteText = "Maker loss or fill history is incomplete.";
constexpr const char* kReachedText =
    "Maker daily loss or fill-count limit reached; explicit human recheck required.";

FillRecord maker_fill(std::string id, std::int64_t at, std::string asset = "BTC") {
  return fixtures::fill(std::move(id), at, true, std::move(asset));
}

// A settlement of the day whose net (payout + refund - basis) is `net_usd` dollars.
BudgetSettlement settled(std::string id, std::string contract, std::int64_t at, double net_usd,
                         std::string asset = "BTC") {
  // A loss is put wholly in the basis and a gain wholly in the payout. For net_usd -12.5 the
  // payout is 0 and the basis "12500000"; for +1 the payout is 1000000 and the basis "0".
  BudgetSettlement s;
  s.cash.id = std::move(id);
  s.cash.asset = std::move(asset);
  s.cash.contract_id = contract;
  s.cash.role = "maker";
  s.cash.quantity = 1;
  s.cash.settled_at_ms = at;
  // The cast truncates toward zero, so pass amounts that are exact in binary, such as 0.5 or 12.5,
  // to avoid losing a micro-dollar.
  const auto net = static_cast<std::int64_t>(net_usd * 1'000'000);
  s.cash.payout_micros = net > 0 ? net : 0;
  s.basis = CashTerms{contract, std::to_string(net > 0 ? 0 : -net)};
  return s;
}

// An otherwise empty ledger whose day history counts as complete. A default Ledger lacks the
// generation and would make evaluate report every configured scope as unavailable.
Ledger ready_ledger() {
  Ledger ledger;
  ledger.day_history_generation = kGeneration;
  return ledger;
}

void add(Ledger& ledger, const BudgetSettlement& s) { ledger.settlements.emplace(s.cash.id, s); }

ActivityLimits loss_limit(std::string text) {
  ActivityLimits limits;
  limits.total.daily_loss_limit_usd = std::move(text);
  return limits;
}

TEST(RealisedLoss, GainsNetOnlyWithinOneContract) {
  const std::int64_t now = kMidnight + 1000;
  Ledger same = ready_ledger();
  // Both settlements belong to c1, so they net to -3 + 1 = -2 dollars, a loss of 2. Below, the
  // gain sits in c2, where it cannot offset the loss in c1, and the full 3 remains.
  add(same, settled("a", "c1", kMidnight, -3));
  add(same, settled("b", "c1", kMidnight, +1));
  EXPECT_EQ(same.activity(now)->first.realised_loss, 2'000'000);

  Ledger apart = ready_ledger();
  add(apart, settled("a", "c1", kMidnight, -3));
  add(apart, settled("b", "c2", kMidnight, +1));
  EXPECT_EQ(apart.activity(now)->first.realised_loss, 3'000'000);

  // Per asset as well, and the total sums the assets.
  add(apart, settled("c", "c3", kMidnight, -0.5, "ETH"));
  // The total is 3 + 0.5 = 3.5 dollars, the sum of the losses already floored per contract, so the
  // gain in c2 stays out here too.
  const auto usage = apart.activity(now);
  EXPECT_EQ(usage->second.at("BTC").realised_loss, 3'000'000);
  EXPECT_EQ(usage->second.at("ETH").realised_loss, 500'000);
  EXPECT_EQ(usage->first.realised_loss, 3'500'000);
}

TEST(RealisedLoss, UtcMidnightEdges) {
  Ledger ledger = ready_ledger();
  // The first instant of the day counts and the millisecond before it does not. If both were
  // counted, the loss would read 11 dollars.
  add(ledger, settled("at", "c1", kMidnight, -1));
  add(ledger, settled("before", "c2", kMidnight - 1, -10));
  const auto view = evaluate(loss_limit("100"), ledger, kMidnight + 5, kGeneration);
  ASSERT_TRUE(view.first);
  EXPECT_EQ(view.first->daily_loss->realised_loss_usd, "1.000000");
  EXPECT_EQ(view.first->daily_loss->resets_at_ms, kMidnight + kDay);
  // Exactly at the next midnight, the day is a new one.
  EXPECT_EQ(evaluate(loss_limit("100"), ledger, kMidnight + kDay, kGeneration)
                .first->daily_loss->realised_loss_usd,
            "0.000000");
  // Before the epoch the day rounds toward minus infinity; at the extremes it saturates.
  EXPECT_EQ(unavailable(loss_limit("1"), -1).first->daily_loss->resets_at_ms, 0);
  // The day starting at -kDay ends at 0, and so does the one containing -1. Division that
  // truncates toward zero would place -1 in day 0 and reset it a day late.
  EXPECT_EQ(unavailable(loss_limit("1"), -kDay).first->daily_loss->resets_at_ms, 0);
  // The end of this day lies beyond the range of int64, so the reset time stays at the maximum
  // instead of overflowing.
  EXPECT_EQ(unavailable(loss_limit("1"), std::numeric_limits<std::int64_t>::max())
                .first->daily_loss->resets_at_ms,
            std::numeric_limits<std::int64_t>::max());
}

TEST(Scope, LossViewFiguresAndSentences) {
  Ledger ledger = ready_ledger();
  add(ledger, settled("a", "c1", kMidnight, -12.5));
  const auto fine = evaluate(loss_limit("100"), ledger, kMidnight + 1, kGeneration).first;
  // Computed amounts carry six decimals, but limitUsd repeats the configured text, hence "100".
  // The reset time is kMidnight + kDay, or 20001 days of 86400000 ms.
  EXPECT_EQ(util::json::to_text(*fine),
            R"({"available":true,"reached":false,"reason":null,"dailyLoss":{)"
            R"("usedUsd":"12.500000","realisedLossUsd":"12.500000","openWorstCaseUsd":"0.000000",)"
            R"("limitUsd":"100","remainingUsd":"87.500000","resetsAtMs":1728086400000},)"
            R"("fillCounts":[]})");
  // The loss becomes 12.5 + 137.5 = 150 dollars against a limit of 100. The remainder is held at
  // zero instead of showing -50.
  add(ledger, settled("b", "c2", kMidnight, -137.5));
  const auto over = evaluate(loss_limit("100"), ledger, kMidnight + 1, kGeneration).first;
  EXPECT_TRUE(over->reached);
  EXPECT_EQ(over->reason, kReachedText);
  EXPECT_EQ(over->daily_loss->used_usd, "150.000000");
  EXPECT_EQ(over->daily_loss->remaining_usd, "0.000000");
}

// Reached means used is at least the limit, so 0 of 0 already qualifies on an empty ledger. No
// fill is counted, so there is none whose expiry could give a reset time.
TEST(Scope, ZeroLimitsAreReachedAtOnce) {
  ActivityLimits limits = loss_limit("0");
  limits.total.fill_count_limits = {0, std::nullopt, std::nullopt, std::nullopt};
  const auto view = evaluate(limits, ready_ledger(), kMidnight, kGeneration).first;
  EXPECT_TRUE(view->available);
  EXPECT_TRUE(view->reached);
  EXPECT_EQ(view->reason, kReachedText);
  ASSERT_EQ(view->fill_counts.size(), 1u);
  EXPECT_EQ(view->fill_counts[0].used, 0u);
  EXPECT_EQ(view->fill_counts[0].remaining, 0u);
  EXPECT_EQ(view->fill_counts[0].resets_at_ms, std::nullopt);
}

TEST(Scope, NoLimitsNoViews) {
  ActivityLimits limits;
  // An asset entry with no limit set yields no view, and having no views does not count as
  // unavailable.
  limits.assets["BTC"] = {};
  const auto views = evaluate(limits, ready_ledger(), kMidnight, kGeneration);
  EXPECT_FALSE(views.first);
  EXPECT_TRUE(views.second.empty());
  EXPECT_FALSE(any_unavailable(views));
}

TEST(Windows, HalfOpenAndResetInstants) {
  const std::int64_t now = kMidnight + 3'600'000;
  Ledger ledger = ready_ledger();
  // A window excludes its start and includes now. Over 60 seconds, "edge" at exactly now - 60000
  // is out, while "in" and "now" give a usage of 2.
  for (const auto& f : {maker_fill("edge", now - 60'000), maker_fill("in", now - 59'999),
                        maker_fill("now", now)}) {
    ledger.fills.emplace(f.id, f);
  }
  // Only maker fills use up the count; this one lies inside every window and must not change the
  // figures.
  FillRecord requester = maker_fill("req", now);
  requester.maker = false;
  ledger.fills.emplace(requester.id, requester);
  ActivityLimits limits;
  // The position selects the window: the first is 60 s, the second 300 s and the last 86400 s. The
  // unset third gives no entry, so the view holds three and its index 2 is the day.
  limits.total.fill_count_limits = {2, 10, std::nullopt, 3};
  const auto view = evaluate(limits, ledger, now, kGeneration).first;
  ASSERT_TRUE(view);
  ASSERT_EQ(view->fill_counts.size(), 3u);
  EXPECT_EQ(util::json::to_text(view->fill_counts[0]),
            R"({"windowS":60,"used":2,"limit":2,"remaining":0,"resetsAtMs":)" +
                std::to_string(now - 59'999 + 60'000) + "}");
  EXPECT_EQ(view->fill_counts[1].used, 3u);
  EXPECT_EQ(view->fill_counts[1].remaining, 7u);
  // The reset is when the oldest counted fill leaves the window. Here that is "edge", so now +
  // 240000; in the minute window it is "in", so now + 1.
  EXPECT_EQ(view->fill_counts[1].resets_at_ms, now - 60'000 + 300'000);
  EXPECT_EQ(view->fill_counts[2].window_s, 86400);
  EXPECT_TRUE(view->reached);  // 2 of 2 in the minute
  EXPECT_TRUE(view->available);
}

TEST(Unavailable, NeverZeroUsage) {
  const std::int64_t now = kMidnight + 1000;
  ActivityLimits limits = loss_limit("10");
  limits.total.fill_count_limits = {1, std::nullopt, std::nullopt, std::nullopt};
  limits.assets["BTC"].fill_count_limits = {5, std::nullopt, std::nullopt, std::nullopt};
  // Expects the limits to stay visible while every usage figure is absent. A failed ASSERT leaves
  // only this lambda, so the later cases still run.
  const auto expect_unavailable = [&](const Ledger& ledger, std::uint64_t generation,
                                      const std::string& what) {
    const auto views = evaluate(limits, ledger, now, generation);
    ASSERT_TRUE(views.first) << what;
    EXPECT_TRUE(any_unavailable(views)) << what;
    EXPECT_FALSE(views.first->available) << what;
    EXPECT_EQ(views.first->reason, kIncompleteText) << what;
    EXPECT_EQ(views.first->daily_loss->used_usd, std::nullopt) << what;
    EXPECT_EQ(views.first->daily_loss->limit_usd, "10") << what;
    EXPECT_EQ(views.first->fill_counts[0].used, std::nullopt) << what;
    EXPECT_EQ(views.first->fill_counts[0].remaining, std::nullopt) << what;
    EXPECT_FALSE(views.second.at("BTC").available) << what;
  };
  expect_unavailable(ready_ledger(), kGeneration + 1, "stale day-history generation");
  // Left at its defaults on purpose: an empty ledger without a generation must not pass for a day
  // without activity.
  Ledger no_history;
  expect_unavailable(no_history, kGeneration, "no day history");
  Ledger overflowed = ready_ledger();
  overflowed.overflow = true;
  expect_unavailable(overflowed, kGeneration, "overflow");
  Ledger failed = ready_ledger();
  failed.checkpoint_failed = true;
  expect_unavailable(failed, kGeneration, "failed checkpoint");
  Ledger future = ready_ledger();
  FillRecord later = maker_fill("later", now + 1);
  later.maker = false;  // a requester fill from the future still counts against trust
  future.fills.emplace(later.id, later);
  expect_unavailable(future, kGeneration, "fill from the future");
  Ledger future_settlement = ready_ledger();
  add(future_settlement, settled("s", "c", now + 1, -1));
  expect_unavailable(future_settlement, kGeneration, "settlement from the future");
  Ledger invalid = ready_ledger();
  // Marks an id as open with no fill behind it, which makes the ledger inconsistent.
  invalid.open.insert("ghost");
  expect_unavailable(invalid, kGeneration, "invalid ledger");
  // Without usage at all.
  const auto none = unavailable(limits, now);
  EXPECT_FALSE(none.first->available);
  EXPECT_FALSE(none.second.at("BTC").available);
}

TEST(OpenWorstCase, UnreadableTermsMakeOnlyTheLossUnknown) {
  const std::int64_t now = kMidnight + 1000;
  Ledger ledger = ready_ledger();
  FillRecord priced = maker_fill("a", now - 10);
  // The worst case of an open fill is its basis, here 2.5 dollars. With 1 dollar realised, the
  // used amount is 3.5.
  priced.cash_terms = CashTerms{"c1", "2500000"};
  FillRecord bare = maker_fill("b", now - 5);
  ledger.fills.emplace(priced.id, priced);
  ledger.open.insert("a");
  add(ledger, settled("s", "c9", kMidnight, -1));
  ActivityLimits limits = loss_limit("100");
  limits.total.fill_count_limits = {10, std::nullopt, std::nullopt, std::nullopt};
  const auto known = evaluate(limits, ledger, now, kGeneration).first;
  EXPECT_EQ(known->daily_loss->open_worst_case_usd, "2.500000");
  EXPECT_EQ(known->daily_loss->used_usd, "3.500000");

  ledger.fills.emplace(bare.id, bare);
  // Fill "b" is open without cash terms, so the open worst case is unknown, and with it the used
  // and remaining amounts. The realised part stands on its own and stays known, but the scope as a
  // whole becomes unavailable.
  ledger.open.insert("b");
  const auto unknown = evaluate(limits, ledger, now, kGeneration).first;
  EXPECT_FALSE(unknown->available);
  EXPECT_EQ(unknown->reason, kIncompleteText);
  EXPECT_EQ(unknown->daily_loss->used_usd, std::nullopt);
  EXPECT_EQ(unknown->daily_loss->open_worst_case_usd, std::nullopt);
  EXPECT_EQ(unknown->daily_loss->realised_loss_usd, "1.000000");
  EXPECT_EQ(unknown->daily_loss->remaining_usd, std::nullopt);
  EXPECT_EQ(unknown->fill_counts[0].used, 2u);  // the counts are still reported
}

TEST(Assets, ConfiguredAssetWithoutActivityHasZeroUsage) {
  ActivityLimits limits;
  limits.assets["SOL"].daily_loss_limit_usd = "5";
  // A complete history without SOL entries proves zero usage, unlike an incomplete one. The total
  // has no limit of its own, so it gets no view.
  const auto views = evaluate(limits, ready_ledger(), kMidnight, kGeneration);
  ASSERT_TRUE(views.second.contains("SOL"));
  EXPECT_TRUE(views.second.at("SOL").available);
  EXPECT_EQ(views.second.at("SOL").daily_loss->used_usd, "0.000000");
  EXPECT_FALSE(views.first);
}

TEST(RealisedLoss, ASettlementWithoutBasisMakesItUnknown) {
  Ledger ledger = ready_ledger();
  BudgetSettlement s = settled("a", "c1", kMidnight, -1);
  // Without a basis the net of this settlement cannot be computed. BTC becomes unknown and so does
  // the total that includes it, while ETH keeps its own figure.
  s.basis.reset();
  add(ledger, s);
  add(ledger, settled("b", "c2", kMidnight, -1, "ETH"));
  const auto usage = ledger.activity(kMidnight + 1);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->second.at("BTC").realised_loss, std::nullopt);
  EXPECT_EQ(usage->second.at("ETH").realised_loss, 1'000'000);
  EXPECT_EQ(usage->first.realised_loss, std::nullopt);
}

}  // namespace
}  // namespace maker_risk::activity
