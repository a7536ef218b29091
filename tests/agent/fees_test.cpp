/*
 * Checks the exact money arithmetic behind fills, positions and profit figures. Dollar texts
 * become whole micro-USD in 64 unsigned bits. A fill's price, size and fee then become a premium,
 * a fee and a net premium, which feed the JSON for one fill, for the fill list and for the totals.
 * An amount that can't be held exactly is an error, and errors from the lower steps come out
 * unchanged in the higher ones, which is why the same messages recur.
 */
#include "agent/fees/fees.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "exchange/exchange_snapshot.hpp"

namespace {

using agent::fees::FillAmounts;
using nlohmann::json;

// Fees and account figures go through the same check of money texts, so several functions are
// expected to return this message.
constexpr const char* kNotMoney = "Snapshot amount must be nonnegative decimal micro-USD";

// The defaults describe a valid maker fill of size 1, so a test names just the values it is about.
// The contract name holds a non-ASCII sign, which the JSON must carry without an escape.
exchange::Fill fill(std::string price, std::string fee, std::uint64_t size = 1, std::string role = "maker") {
  return exchange::Fill{7, "BTC ≥ 65,000 at 14:05 UTC", size, std::move(price), std::move(fee), std::move(role)};
}

TEST(Fees, DollarTextsToMicroUsd) {
  // One dollar is 1,000,000 micro-USD, so 12.345678 gives 12 × 1,000,000 + 345,678 = 12,345,678. A
  // digit must stand before the point, but none has to follow it. The largest amount is 2^64 - 1,
  // written 18446744073709.551615, and one micro-USD more overflows. A well-formed text that is
  // too large reports the overflow, not a bad format.
  const struct {
    const char* text;
    std::optional<std::uint64_t> micro;
    const char* error;
  } cases[] = {
      {"0", 0, ""},
      {"0.", 0, ""},
      {"5.", 5'000'000, ""},
      {"12.345678", 12'345'678, ""},
      {"0.000001", 1, ""},
      {"1.5", 1'500'000, ""},
      {"007.10", 7'100'000, ""},
      {"18446744073709.551615", 18'446'744'073'709'551'615u, ""},
      {"18446744073709.551616", std::nullopt, "Snapshot amount overflow"},
      {"18446744073710", std::nullopt, "Snapshot amount overflow"},
      {"99999999999999999999999", std::nullopt, "Snapshot amount overflow"},
      {"", std::nullopt, kNotMoney},
      {"-1", std::nullopt, kNotMoney},
      {"+1", std::nullopt, kNotMoney},
      {"1.2345678", std::nullopt, kNotMoney},
      {"1e3", std::nullopt, kNotMoney},
      {".5", std::nullopt, kNotMoney},
      {"1.2.3", std::nullopt, kNotMoney},
      {" 1", std::nullopt, kNotMoney},
      {"١", std::nullopt, kNotMoney},  // a digit, but not an ASCII one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = agent::fees::money_microusd(c.text);
    if (c.micro) {
      // The streamed error() is evaluated only when the assertion fails, which is when there is an
      // error to read.
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.micro);
    } else {
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(Fees, MoneyTextHasSixDecimals) {
  // The part after the point is padded to six digits: 5 splits into 0 dollars and 5 micro-USD and
  // prints as 0.000005. Without the padding it would read as half a dollar.
  EXPECT_EQ(agent::fees::money_text(1'500'000), "1.500000");
  EXPECT_EQ(agent::fees::money_text(5), "0.000005");
  EXPECT_EQ(agent::fees::money_text(0), "0.000000");
  EXPECT_EQ(agent::fees::money_text(18'446'744'073'709'551'615u), "18446744073709.551615");
}

TEST(Fees, FillAmountsFromPriceSizeAndFee) {
  // A price counts in thousandths, each worth 1,000 micro-USD. 0.25 is 250, times 3 is 750, so the
  // premium is 750,000, and less the fee of 12,000 it leaves 738,000. The fee may equal the
  // premium but not exceed it. Prices run from 0.001 to 0.999, and a text without a point gets
  // another message than one that is off the grid.
  const struct {
    const char* name;
    // This member hides the helper of the same name only inside the struct; the rows below are
    // outside it and still call the function.
    exchange::Fill fill;
    std::optional<FillAmounts> amounts;
    const char* error;
  } cases[] = {
      {"3 at 0.25, fee 0.012", fill("0.25", "0.012", 3), FillAmounts{750'000, 12'000, 738'000}, ""},
      {"fee equal to the premium", fill("0.5", "0.5"), FillAmounts{500'000, 500'000, 0}, ""},
      {"fee one micro-USD above", fill("0.5", "0.500001"), std::nullopt, "Fill fee exceeds premium"},
      {"0.999", fill("0.999", "0"), FillAmounts{999'000, 0, 999'000}, ""},
      {"0.05", fill("0.05", "0", 2), FillAmounts{100'000, 0, 100'000}, ""},
      {"0.001", fill("0.001", "0.000001"), FillAmounts{1'000, 1, 999}, ""},
      {"no point", fill("1", "0"), std::nullopt, "Fill price must be integer thousandths"},
      {"leading point", fill(".5", "0"), std::nullopt, "Fill price must be on the 0.001 grid below 1"},
      {"one dollar", fill("1.0", "0"), std::nullopt, "Fill price must be on the 0.001 grid below 1"},
      {"four decimals", fill("0.0005", "0"), std::nullopt, "Fill price must be on the 0.001 grid below 1"},
      {"a letter", fill("0.5a", "0"), std::nullopt, "Fill price must be on the 0.001 grid below 1"},
      {"no digits", fill("0.", "0"), std::nullopt, "Fill price must be on the 0.001 grid below 1"},
      {"signed", fill("-0.5", "0"), std::nullopt, "Fill price must be on the 0.001 grid below 1"},
      {"zero", fill("0.000", "0"), std::nullopt, "Fill price must be in 1–999 thousandths"},
      {"thousandths times size leave 64 bits", fill("0.999", "0", 18'465'209'282'992'795u),
       std::nullopt, "Fill premium overflow"},
      {"the premium leaves 64 bits", fill("0.999", "0", 18'465'209'282'993u),
       std::nullopt, "Fill premium overflow"},
      {"the fee's message passes through", fill("0.5", "-0.1"), std::nullopt, kNotMoney},
      {"a fee beyond 64 bits", fill("0.5", "99999999999999999999"), std::nullopt,
       "Snapshot amount overflow"},
  };
  // The two overflow rows fail at different steps. 999 × 18,465,209,282,992,795 is already past
  // 2^64 - 1. 999 × 18,465,209,282,993 = 18,446,744,073,710,007 still fits, but no longer does
  // once multiplied by 1,000 to get micro-USD.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto amounts = agent::fees::fill_amounts(c.fill);
    if (c.amounts) {
      ASSERT_TRUE(amounts) << amounts.error();
      EXPECT_EQ(*amounts, *c.amounts);
    } else {
      EXPECT_EQ(amounts.error(), c.error);
    }
  }
}

TEST(Fees, FillValueCarriesTheAmountsAndTheirMoneyTexts) {
  // The empty role is passed to show that it becomes unknown. The price text is kept as given,
  // while the fee is written anew from its amount with six decimals. nlohmann::json sorts object
  // keys, so the dumped text has a fixed order.
  const auto value = agent::fees::fill_value(fill("0.25", "0.012", 3, ""));
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(value->dump(),
            R"({"contract":"BTC ≥ 65,000 at 14:05 UTC","fee":"0.012000","fee_microusd":12000,)"
            R"("id":7,"net_premium":"0.738000","net_premium_microusd":738000,)"
            R"("premium_microusd":750000,"price":"0.25","role":"unknown","size":3})");
  // A net premium of zero is a valid result and still gets its money text.
  const auto zero = agent::fees::fill_value(fill("0.5", "0.5"));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->at("net_premium"), "0.000000");
  EXPECT_EQ(zero->at("role"), "maker");
  EXPECT_EQ(agent::fees::fill_value(fill("0.5", "0.6")).error(), "Fill fee exceeds premium");
}

// Sets both lists, even when they are empty, and leaves the account out. A snapshot built without
// this helper has neither list set, which is a case of its own in the pnl tests.
exchange::ExchangeSnapshot with_fills(std::vector<exchange::Fill> fills,
                                      std::vector<exchange::OpenPosition> positions = {}) {
  exchange::ExchangeSnapshot snapshot;
  snapshot.fills.set(std::move(fills));
  snapshot.positions.set(std::move(positions));
  return snapshot;
}

TEST(Fees, PnlTotalsTheRecentFillsAndTheEquity) {
  // The fees add up to 12,000 + 500,000 = 512,000. The second fill's fee uses up its whole
  // premium, so it adds 0 and the net total stays at 738,000.
  auto snapshot = with_fills({fill("0.25", "0.012", 3), fill("0.5", "0.5", 1)});
  // Equity is balance plus locked collateral: 10.5 + 2.000001 = 12.500001. The account texts
  // themselves are passed on unpadded.
  snapshot.account = exchange::Account{"10.5", "2.000001", "0.25", "1", std::nullopt};
  const auto figures = agent::fees::pnl(snapshot);
  ASSERT_TRUE(figures) << figures.error();
  EXPECT_EQ(figures->dump(),
            R"({"account":{"allTimeProfit":"1","balance":"10.5","lockedCollateral":"2.000001",)"
            R"("todayProfit":"0.25"},"equity":"12.500001","equity_microusd":12500001,)"
            R"("fee_scope":"bounded recent executed fills, not cumulative fees, equity or profit; )"
            R"(settlements/refunds are reflected in server account figures",)"
            R"("profit_basis":{"all_time_profit":"equity - grants - affiliate earnings",)"
            R"("equity":"available + locked","mark_to_market":false,)"
            R"("today_profit":"profit now - profit at last 00:00 UTC","valuation":"equity_at_cost"},)"
            R"("profit_includes_maker_fees":true,"recent_fill_fees_microusd":512000,)"
            R"("recent_fill_net_premium_microusd":738000})");
}

TEST(Fees, PnlWithoutAnAccountOrFills) {
  const auto figures = agent::fees::pnl(with_fills({fill("0.25", "0.012", 3)}));
  ASSERT_TRUE(figures) << figures.error();
  // Without an account the equity is null, not zero, so an unknown figure can't be taken for an
  // empty account. The fill totals don't depend on it and are still given.
  EXPECT_TRUE(figures->at("account").is_null());
  EXPECT_TRUE(figures->at("equity").is_null());
  EXPECT_TRUE(figures->at("equity_microusd").is_null());
  EXPECT_EQ(figures->at("recent_fill_fees_microusd"), 12'000);
  EXPECT_EQ(figures->at("recent_fill_net_premium_microusd"), 738'000);

  // Nothing has been set in this snapshot, yet the totals come out as 0 and not as an error.
  const auto empty = agent::fees::pnl(exchange::ExchangeSnapshot{});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->at("recent_fill_fees_microusd"), 0);
  EXPECT_EQ(empty->at("recent_fill_net_premium_microusd"), 0);
}

// Any amount that cannot be represented exactly fails the whole figure: no partial object.
TEST(Fees, PnlFailsOnTheFirstFigureThatCannotBeExact) {
  // Two fills whose fees are each representable but whose sum is not.
  const std::string half = "9223372036854.775808";  // 2^63 micro-USD
  // 999 × 9,232,604,641,497 × 1,000 = 9,223,372,036,855,503,000. That leaves room for the fee in
  // half, so one such fill is valid, but two such premiums together pass 2^64.
  const std::uint64_t size = 9'232'604'641'497;  // at 0.999: a premium just above 2^63
  // In the fee total row each net premium is only 727,192, so it is the fees that overflow. In the
  // net premium row the fees are zero, which leaves the net total to overflow.
  const struct {
    const char* name;
    exchange::ExchangeSnapshot snapshot;
    const char* error;
  } cases[] = {
      {"a bad fill after a good one", with_fills({fill("0.25", "0.012", 3), fill("1", "0")}),
       "Fill price must be integer thousandths"},
      {"fee total", with_fills({fill("0.999", half, size), fill("0.999", half, size)}),
       "Fee total overflow"},
      {"net premium total", with_fills({fill("0.999", "0", size), fill("0.999", "0", size)}),
       "Net premium total overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent::fees::pnl(c.snapshot).error(), c.error);
  }

  // Each part is valid alone, but the locked 0.000001 takes the sum one micro-USD past the largest
  // amount.
  auto account = with_fills({});
  account.account = exchange::Account{"18446744073709.551615", "0.000001", "0", "0", std::nullopt};
  EXPECT_EQ(agent::fees::pnl(account).error(), "Equity total overflow");
  account.account->locked_collateral = "-1";
  EXPECT_EQ(agent::fees::pnl(account).error(), kNotMoney);
  account.account->balance = "1.1234567";
  EXPECT_EQ(agent::fees::pnl(account).error(), kNotMoney);
}

TEST(Fees, MyFillsListsPositionsAndRecentFillsInSnapshotOrder) {
  // The second fill has another role so that the order of the list can be checked. A position
  // wraps a fill of its own together with a locked text.
  auto snapshot = with_fills({fill("0.25", "0.012", 3), fill("0.5", "0", 1, "requester")},
                             {exchange::OpenPosition{fill("0.1", "0.001", 2), "0.200000"}});
  const auto view = agent::fees::my_fills(snapshot);
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(view->at("history_notice").is_null());
  ASSERT_EQ(view->at("fills").size(), 2u);
  EXPECT_EQ(view->at("fills")[0], *agent::fees::fill_value(fill("0.25", "0.012", 3)));
  EXPECT_EQ(view->at("fills")[1].at("role"), "requester");
  // The nested braces build an array with one object, whose keys are fill and locked. The locked
  // text is passed through as given.
  EXPECT_EQ(view->at("positions"),
            json::array({{{"fill", *agent::fees::fill_value(fill("0.1", "0.001", 2))},
                          {"locked", "0.200000"}}}));
  // Collecting the keys makes the test fail if the view gains one, which the lookups above would
  // not show.
  std::string keys;
  for (const auto& item : view->items()) keys += item.key() + " ";
  EXPECT_EQ(keys, "fills history_notice positions ");

  snapshot.history_notice = "Older fills are not shown";
  EXPECT_EQ(agent::fees::my_fills(snapshot)->at("history_notice"), "Older fills are not shown");

  // A bad position fails the view, as does a bad recent fill.
  auto bad_position = with_fills({fill("0.25", "0.012", 3)}, {exchange::OpenPosition{fill("0.5", "0.6"), "1"}});
  EXPECT_EQ(agent::fees::my_fills(bad_position).error(), "Fill fee exceeds premium");
  // Four zeros after the point already fail the grid check, while 0.000 in the table above gets as
  // far as the 1–999 range.
  EXPECT_EQ(agent::fees::my_fills(with_fills({fill("0.0000", "0")})).error(),
            "Fill price must be on the 0.001 grid below 1");
}

}  // namespace
