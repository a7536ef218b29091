/*
 * Checks the store of fills, its link to the P&L ledger and the revision counters that tell a
 * reader something changed. Fills are kept by display id; a recorded fill also goes to the ledger,
 * where it gives a settlement its net amount, whichever of the two arrives first. One call raises
 * the revision at most once in these cases, and a call that changes nothing leaves it alone. The
 * last tests cover the revision drawn from observed values and the exact JSON of the view.
 */
#include <gtest/gtest.h>

#include <string>

#include "maker_terminal/metadata.hpp"
#include "util/json/json.hpp"

namespace maker_terminal {
namespace {

// Builds a maker fill of 10 contracts at 1000 ms. The display id is the key under which the store
// keeps it, so two fills with one display id compete for the same place.
Fill fill(std::string id, std::uint64_t display_id, std::string price = "0.37") {
  Fill f;
  f.id = std::move(id);
  f.display_id = display_id;
  f.contract_id = "c1";
  f.role = "maker";
  f.filled_at_ms = 1000;
  f.leg = Leg{"binance-spot", "BTC", "above", "65000", 61'000};
  f.quantity = 10;
  f.price = std::move(price);
  f.fee_usd = "0.02";
  return f;
}

// Copies the identifying fields from the fill so that the two match. It settles at 2000, after the
// fill, with no payout and no fee refund.
pnl::CashSettlement settlement_of(const Fill& f) {
  return pnl::CashSettlement{f.id, f.leg.asset, f.contract_id, f.role, f.quantity, 2000, 0, 0};
}

TEST(Metadata, RecordingTheSameFillTwiceRaisesOnce) {
  Metadata m;
  m.record(fill("a", 1));
  EXPECT_EQ(m.revision(), 1u);
  m.record(fill("a", 1));
  EXPECT_EQ(m.revision(), 1u);
  m.record(fill("a", 1, "0.40"));  // same display id, another price: replaced
  EXPECT_EQ(m.revision(), 2u);
  EXPECT_EQ(m.fills().at(1).price, "0.40");
}

TEST(Metadata, TheSameFillRaisesWhenThePnlChanged) {
  Metadata m;
  const Fill f = fill("a", 1);
  m.record(f);
  m.pnl_settlement(settlement_of(f));  // matched with the stored fill
  const auto revision = m.revision();
  // The maker has 10 times (1 - 0.37), or 6.30, at stake plus the 0.02 fee. With a payout of 0 the
  // net is -6.32 dollars, or -6320000 micros.
  EXPECT_EQ(m.pnl().view(0).settlements.at(0).net_pnl_micros, -6'320'000);
  m.record(f);  // nothing new anywhere
  EXPECT_EQ(m.revision(), revision);

  Metadata late;
  late.pnl_settlement(settlement_of(f));  // before its fill: net unknown
  const auto before = late.revision();
  // This call changes two things, the stored fill and the settlement's net, yet the revision may
  // rise by only one.
  late.record(f);
  EXPECT_EQ(late.revision(), before + 1);
  EXPECT_EQ(late.pnl().view(0).settlements.at(0).net_pnl_micros, -6'320'000);
  // An empty list drops the stored fills but leaves the ledger as it is, so the next record is new
  // to one side only.
  late.retain({});
  late.record(f);  // stored again, and the P&L already knows it: one raise for the fill
  EXPECT_EQ(late.revision(), before + 2);
}

TEST(Metadata, ClearAndRetain) {
  Metadata m;
  m.record(fill("a", 1));
  m.record(fill("b", 2));
  m.record(fill("c", 3));
  const auto revision = m.revision();
  // Display id 99 is not stored and is ignored. Dropping fill 2 does not raise the revision.
  m.retain({1, 3, 99});
  EXPECT_EQ(m.fills().size(), 2u);
  EXPECT_FALSE(m.fills().contains(2));
  EXPECT_EQ(m.revision(), revision);

  const auto pnl_revision = m.pnl().revision();
  // Clearing raises the store's own revision and the ledger's by one each, and marks the positions
  // as pending until positions_loaded is called.
  m.clear();
  EXPECT_TRUE(m.fills().empty());
  EXPECT_TRUE(m.positions_pending());
  EXPECT_EQ(m.revision(), revision + 1);
  EXPECT_EQ(m.pnl().revision(), pnl_revision + 1);
  m.positions_loaded();
  EXPECT_FALSE(m.positions_pending());
  EXPECT_EQ(m.revision(), revision + 2);
  // Only the step from pending to loaded counts as a change, so the repeated call leaves the
  // revision where it was.
  m.positions_loaded();
  EXPECT_EQ(m.revision(), revision + 2);
}

TEST(Revision, RisesOnTheFirstObservationAndOnEveryChange) {
  Revision r;
  // The first observation gives 1 even though all its values are defaults. After that one field is
  // changed at a time, which shows that each of them takes part in the comparison.
  Revision::Observed seen;
  EXPECT_EQ(r.observe_values(seen), 1u);
  EXPECT_EQ(r.observe_values(seen), 1u);
  seen.connection_generation = 2;
  EXPECT_EQ(r.observe_values(seen), 2u);
  seen.account_id = "acct";
  EXPECT_EQ(r.observe_values(seen), 3u);
  seen.positions_stamp = 2;
  EXPECT_EQ(r.observe_values(seen), 4u);
  EXPECT_EQ(r.observe_values(seen), 4u);
  EXPECT_EQ(r.value(), 4u);
}

TEST(TerminalView, JsonShape) {
  View view;
  view.connection_generation = 3;
  view.pnl_revision = 2;
  view.prices = {Price{"BTC", "binance-spot", 5, "65000.5"}};
  view.fills = {fill("a", 1)};
  // The second position has no fill id, which must appear as an explicit null and not as a missing
  // key.
  view.positions = {Position{1, "a", "3.70"}, Position{2, std::nullopt, "1"}};
  // Comparing the whole text also fixes the key order, the camel-case names, nulls for unset
  // times, and prices and amounts as strings.
  EXPECT_EQ(util::json::to_text(view),
            R"({"serverTimeMs":null,"serverClockAgeMs":null,"connectionGeneration":3,)"
            R"("positionsComplete":false,"pnlRevision":2,"prices":[{"asset":"BTC",)"
            R"("source":"binance-spot","observedAtMs":5,"price":"65000.5"}],"fills":[{"id":"a",)"
            R"("displayId":1,"contractId":"c1","role":"maker","filledAtMs":1000,"leg":{)"
            R"("source":"binance-spot","asset":"BTC","comparison":"above","strike":"65000",)"
            R"("expiryMs":61000},"quantity":10,"price":"0.37","feeUsd":"0.02"}],"positions":[)"
            R"({"displayId":1,"fillId":"a","lockedUsd":"3.70"},)"
            R"({"displayId":2,"fillId":null,"lockedUsd":"1"}]})");
}

}  // namespace
}  // namespace maker_terminal
