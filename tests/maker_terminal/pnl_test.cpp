/*
 * Checks the path from decimal text to the settlement history a terminal shows. Amounts are parsed
 * to whole micro-dollars, a fill's price, quantity and fee give its cost basis, and a matching
 * settlement turns that basis into a net result. The ledger holds settlements by id, accepts
 * settlement and fill in either order, and bumps its revision when its contents change. Copies of
 * a ledger share their map until the owner writes, which the threaded test puts under load. The
 * final test covers the strict JSON form of a settlement.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "maker_terminal/fill.hpp"
#include "maker_terminal/pnl/cash_settlement.hpp"
#include "maker_terminal/pnl/ledger.hpp"
#include "util/json/json.hpp"

namespace maker_terminal::pnl {
namespace {

// Only the values that enter the basis, plus id and role, can be varied. The fee stays at 0.02 and
// the fill time at 1000, which the settlement times below are measured against.
Fill fill(std::string id, std::string role, std::string price = "0.37", std::uint64_t qty = 10) {
  Fill f;
  f.id = std::move(id);
  f.display_id = 1;
  f.contract_id = "c1";
  f.role = std::move(role);
  f.filled_at_ms = 1000;
  f.leg = Leg{"binance-spot", "BTC", "above", "65000", 61'000};
  f.quantity = qty;
  f.price = std::move(price);
  f.fee_usd = "0.02";
  return f;
}

// Derives a settlement that matches the fill in all the fields net() compares. The payout is in
// micros, the default time 2000 lies after the fill, and the refund is zero.
CashSettlement settlement_of(const Fill& f, std::int64_t payout = 0, std::int64_t at = 2000) {
  return CashSettlement{f.id, f.leg.asset, f.contract_id, f.role, f.quantity, at, payout, 0};
}

// An amount needs a digit before the point, while digits after it may be missing, so "5." reads
// and ".5" does not. Signs, exponents, spaces and a seventh decimal give no amount instead of a
// rounded one.
TEST(MicroUsd, ExactOrNothing) {
  const std::vector<std::pair<std::string, std::optional<util::Int128>>> cases = {
      {"0", 0},           {"0.5", 500'000},   {"5.", 5'000'000},   {"0.000001", 1},
      {".5", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt},
      {"1e3", std::nullopt}, {"1.1234567", std::nullopt}, {"1.2.3", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(micro_usd(text), expected) << text;
  // Beyond the 128-bit range there is no amount.
  EXPECT_FALSE(micro_usd(std::string(40, '9')));
  // Thirty nines times a million is just under 10^36, which fits below the 128-bit limit of about
  // 1.7 * 10^38. Forty nines exceed it even before scaling.
  EXPECT_TRUE(micro_usd(std::string(30, '9')));
}

TEST(InclusiveBasis, MakerAndRequester) {
  // The maker's basis is 10 * (1 - 0.37) + 0.02 = 6.32 dollars; the requester's is 10 * 0.37 +
  // 0.02 = 3.72 dollars.
  EXPECT_EQ(inclusive_basis(fill("f", "maker")), 6'320'000);
  EXPECT_EQ(inclusive_basis(fill("f", "requester")), 3'720'000);
  // At a price of exactly 1 the maker has nothing at stake but the fee, 20000 micros. One
  // micro-dollar above that there is no basis, because the stake would be negative.
  EXPECT_EQ(inclusive_basis(fill("f", "maker", "1")), 20'000);
  EXPECT_FALSE(inclusive_basis(fill("f", "maker", "1.000001")));
  // Roles are compared exactly, so an unknown role and a different letter case both give no basis.
  EXPECT_FALSE(inclusive_basis(fill("f", "taker")));
  EXPECT_FALSE(inclusive_basis(fill("f", "Maker")));
  Fill bad_fee = fill("f", "maker");
  bad_fee.fee_usd = "-0.02";
  EXPECT_FALSE(inclusive_basis(bad_fee));
  // The largest 64-bit quantity at price 0 needs a product of about 1.8 * 10^25 micros, which only
  // 128-bit arithmetic holds.
  EXPECT_EQ(inclusive_basis(fill("f", "maker", "0", 18'446'744'073'709'551'615ULL)),
            util::Int128{1'000'000} * 18'446'744'073'709'551'615ULL + 20'000);
}

TEST(Net, MakerAndRequesterOfOneContract) {
  // The maker sold at 0.37 and stands to pay out; the requester bought at 0.37.
  const Fill maker = fill("m", "maker");
  const Fill requester = fill("r", "requester");
  // The net is payout plus fee refund minus the inclusive basis. A maker paid 10 dollars gets
  // 10000000 - 6320000 = 3680000, and the requester who then gets nothing loses 3720000; the two
  // add up to minus both fees.
  EXPECT_EQ(net(settlement_of(maker, 0), maker), -6'320'000);
  EXPECT_EQ(net(settlement_of(maker, 10'000'000), maker), 3'680'000);
  EXPECT_EQ(net(settlement_of(requester, 10'000'000), requester), 6'280'000);
  EXPECT_EQ(net(settlement_of(requester, 0), requester), -3'720'000);
  CashSettlement refunded = settlement_of(requester, 0);
  // A refund of the full 0.02 fee reduces the loss from 3720000 to 3700000.
  refunded.fee_refund_micros = 20'000;
  EXPECT_EQ(net(refunded, requester), -3'700'000);
}

TEST(Net, OnlyForTheSettlementOfThatFill) {
  const Fill f = fill("m", "maker");
  // Starts from a fresh matching settlement each time, so each check below differs from the fill
  // in one field only.
  const auto changed = [&](auto change) {
    CashSettlement s = settlement_of(f);
    change(s);
    return net(s, f);
  };
  EXPECT_FALSE(changed([](CashSettlement& s) { s.id = "x"; }));
  EXPECT_FALSE(changed([](CashSettlement& s) { s.asset = "ETH"; }));
  EXPECT_FALSE(changed([](CashSettlement& s) { s.contract_id = "c2"; }));
  EXPECT_FALSE(changed([](CashSettlement& s) { s.role = "requester"; }));
  EXPECT_FALSE(changed([](CashSettlement& s) { s.quantity = 9; }));
  EXPECT_FALSE(changed([](CashSettlement& s) { s.payout_micros = -1; }));
  EXPECT_FALSE(changed([](CashSettlement& s) { s.fee_refund_micros = -1; }));
  // A settlement may carry the same time as its fill, 1000, but not an earlier one.
  EXPECT_FALSE(changed([](CashSettlement& s) { s.settled_at_ms = 999; }));
  EXPECT_TRUE(changed([](CashSettlement& s) { s.settled_at_ms = 1000; }));
}

TEST(Ledger, SettlementBeforeItsFillGetsItsNetWhenTheFillComes) {
  Ledger ledger;
  const Fill f = fill("m", "maker");
  // The null fill means the fill is not known yet. The settlement is stored all the same and its
  // net stays empty.
  EXPECT_TRUE(ledger.record(settlement_of(f, 0), nullptr));
  EXPECT_EQ(ledger.view(0).settlements.at(0).net_pnl_micros, std::nullopt);
  const auto before = ledger.revision();
  EXPECT_TRUE(ledger.fill(f));
  EXPECT_EQ(ledger.revision(), before + 1);
  // The net is written as a JSON string, not a number, so a reader limited to doubles loses no
  // digits.
  EXPECT_EQ(util::json::to_text(ledger.view(0).settlements.at(0)),
            R"({"id":"m","asset":"BTC","settledAtMs":2000,"netPnlMicros":"-6320000"})");
  EXPECT_FALSE(ledger.fill(f));  // the same net again: no change
  // A fill whose id has no settlement changes nothing here, so the ledger reports no change.
  EXPECT_FALSE(ledger.fill(fill("unknown", "maker")));
}

TEST(Ledger, ConflictingSettlementOrFillSetsConflictOnce) {
  Ledger ledger;
  const Fill f = fill("m", "maker");
  // The return value tells whether the ledger changed, not whether the settlement was stored. That
  // is why setting the conflict returns true, while a repeat or a further conflict returns false.
  EXPECT_TRUE(ledger.record(settlement_of(f, 0), &f));
  const auto revision = ledger.revision();
  EXPECT_FALSE(ledger.record(settlement_of(f, 0), &f));  // the same: nothing
  EXPECT_EQ(ledger.revision(), revision);
  EXPECT_TRUE(ledger.record(settlement_of(f, 5), &f));  // another payout
  EXPECT_TRUE(ledger.conflict());
  EXPECT_FALSE(ledger.record(settlement_of(f, 6), &f));  // already in conflict
  const View view = ledger.view(0);
  EXPECT_FALSE(view.history_complete);
  EXPECT_EQ(view.unavailable_reason, "Conflicting settlement details; history unavailable");
  EXPECT_EQ(view.settlements.size(), 1u);  // still listed

  Ledger by_fill;
  by_fill.record(settlement_of(f, 0), &f);
  Fill other_price = f;
  // At 0.5 the basis becomes 5.02 dollars and the net -5020000 instead of -6320000. A fill that
  // contradicts a net already worked out is a conflict, just like a second payout.
  other_price.price = "0.5";
  EXPECT_TRUE(by_fill.fill(other_price));
  EXPECT_TRUE(by_fill.conflict());
}

TEST(Ledger, OverflowAtTwentyThousandOnce) {
  Ledger ledger;
  // Distinct ids are needed to fill the ledger, since repeating an id adds no entry. Exactly 20000
  // entries still fit without overflow.
  for (int i = 0; i < 20'000; ++i) {
    ledger.record(settlement_of(fill("s" + std::to_string(i), "maker")), nullptr);
  }
  EXPECT_FALSE(ledger.overflow());
  const auto revision = ledger.revision();
  // The settlement one past the limit is not stored, but it sets the overflow flag, and that
  // counts as one change. The next one finds the flag set and changes nothing.
  EXPECT_TRUE(ledger.record(settlement_of(fill("extra", "maker")), nullptr));
  EXPECT_TRUE(ledger.overflow());
  EXPECT_EQ(ledger.revision(), revision + 1);
  EXPECT_FALSE(ledger.record(settlement_of(fill("more", "maker")), nullptr));
  EXPECT_EQ(ledger.entries().size(), 20'000u);
  EXPECT_EQ(ledger.view(0).unavailable_reason,
            "Settlement history exceeds the local display limit");
}

TEST(Ledger, ViewAvailabilityOrderAndAsOf) {
  Ledger ledger;
  // Inserted as b, a, c with times 5000, 5000 and 3000, the settlements must come out as c, a, b:
  // by time, then by id. Only b gets its fill, so only b shows a net.
  Fill late = fill("b", "maker");
  ledger.record(settlement_of(late, 0, 5000), &late);
  Fill early = fill("a", "maker");
  ledger.record(settlement_of(early, 0, 5000), nullptr);
  Fill earliest = fill("c", "requester");
  ledger.record(settlement_of(earliest, 0, 3000), nullptr);
  // Before a history generation is set there is neither a complete history nor an as-of time, even
  // though three settlements are already listed.
  View loading = ledger.view(7);
  EXPECT_EQ(loading.unavailable_reason, "Authenticated settlement history is loading");
  EXPECT_EQ(loading.as_of_ms, std::nullopt);
  // Generation 6 is older than the 7 asked for, so the history stays incomplete although the
  // account is at 7.
  ledger.history_generation = 6;
  ledger.history_as_of_ms = 4000;
  ledger.account_generation = 7;
  loading = ledger.view(7);
  EXPECT_FALSE(loading.history_complete);
  // The settlements of a and b at 5000 are later than the history's own 4000, and the later time
  // is shown. Once the history time is 9000, that one wins.
  EXPECT_EQ(loading.as_of_ms, 5000);  // still given for an older generation
  ledger.history_generation = 7;
  ledger.history_as_of_ms = 9000;
  const View complete = ledger.view(7);
  // The revision 3 comes from the three records alone; assigning the generation and time fields
  // does not raise it.
  EXPECT_EQ(util::json::to_text(complete),
            R"({"revision":3,"connectionGeneration":7,"historyComplete":true,"asOfMs":9000,)"
            R"("unavailableReason":null,"settlements":[)"
            R"({"id":"c","asset":"BTC","settledAtMs":3000,"netPnlMicros":null},)"
            R"({"id":"a","asset":"BTC","settledAtMs":5000,"netPnlMicros":null},)"
            R"({"id":"b","asset":"BTC","settledAtMs":5000,"netPnlMicros":"-6320000"}]})");
}

TEST(Ledger, ClearForgetsAndRaises) {
  Ledger ledger;
  const Fill f = fill("m", "maker");
  ledger.record(settlement_of(f, 0), &f);
  // The different payout puts the ledger in conflict, so that clear() has a conflict to remove
  // along with the entries and the history generation.
  ledger.record(settlement_of(f, 1), &f);
  ledger.history_generation = 1;
  ledger.account_generation = 1;
  const auto revision = ledger.revision();
  ledger.clear();
  EXPECT_TRUE(ledger.entries().empty());
  EXPECT_FALSE(ledger.conflict());
  EXPECT_FALSE(ledger.history_generation);
  // The revision goes on from its old value instead of starting again, so a reader holding the
  // earlier number still sees a change.
  EXPECT_EQ(ledger.revision(), revision + 1);
}

TEST(Ledger, CopiesShareTheMapUntilTheOwnerChanges) {
  Ledger owner;
  owner.record(settlement_of(fill("a", "maker")), nullptr);
  // Copying the ledger copies a reference to the map. The addresses compared below are those of
  // the map itself, which shows sharing more directly than equal contents would.
  const Ledger published = owner;
  EXPECT_EQ(&published.entries(), &owner.entries());  // shared, not copied
  owner.record(settlement_of(fill("b", "maker")), nullptr);
  EXPECT_NE(&published.entries(), &owner.entries());  // copied on the first change
  EXPECT_EQ(published.entries().size(), 1u);
  EXPECT_EQ(owner.entries().size(), 2u);
  // After the write of b the owner has a map of its own, and published alone keeps the old one.
  // The next write therefore needs no copy and the address must stay.
  const auto* own = &owner.entries();
  owner.record(settlement_of(fill("c", "maker")), nullptr);
  EXPECT_EQ(&owner.entries(), own);  // sole owner again: changed in place
}

TEST(Ledger, PublishedCopiesStayWholeWhileTheOwnerWrites) {
  // Readers on other threads take copies of published ledgers, as snapshot readers do, while the
  // owner keeps recording and publishing.
  Ledger owner;
  std::atomic<bool> stop = false;
  // The ledger is published behind a mutex, as a snapshot is (libstdc++ 12's atomic shared
  // pointer releases its lock after a load without ordering the load before the next store).
  std::mutex mutex;
  std::shared_ptr<const Ledger> published = std::make_shared<const Ledger>(owner);
  // Only the pointer is copied under the lock. The returned shared pointer keeps that ledger alive
  // while the caller reads it, even if a newer one is published meanwhile.
  const auto latest = [&] {
    const std::lock_guard lock(mutex);
    return published;
  };
  std::vector<std::thread> readers;
  std::atomic<int> bad = 0;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        const Ledger copy = *latest();
        const View view = copy.view(0);
        // Each record below has a new id and raises the revision by one, so listed settlements,
        // map entries and revision must be equal at any published moment. A difference would mean
        // a reader saw a half-finished write.
        if (view.settlements.size() != copy.entries().size() ||
            view.revision != copy.entries().size()) {
          ++bad;
        }
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    owner.record(settlement_of(fill("s" + std::to_string(i), "maker")), nullptr);
    // The copy is made before the lock is taken, so readers wait only for the pointer swap. It
    // shares the owner's map, which forces the next record to copy that map first.
    auto next = std::make_shared<const Ledger>(owner);
    const std::lock_guard lock(mutex);
    published = std::move(next);
  }
  // The readers loop until this flag is set, so it has to come before the joins.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(latest()->entries().size(), 2000u);
}

TEST(CashSettlementJson, StrictRecord) {
  // The four numbers all differ, so two fields swapped in writing or reading would show up in the
  // text or the round trip.
  const CashSettlement s{"f", "BTC", "c", "maker", 3, 10, 20, 30};
  const std::string text = util::json::to_text(s);
  EXPECT_EQ(text,
            R"({"id":"f","asset":"BTC","contractId":"c","role":"maker","quantity":3,)"
            R"("settledAtMs":10,"payoutMicros":20,"feeRefundMicros":30})");
  EXPECT_EQ(util::json::decode_text<CashSettlement>(text).value(), s);
  // The text also lacks most fields, but the duplicate key is what gets reported. Missing fields
  // are named starting with the first one absent, here asset.
  EXPECT_EQ(util::json::decode_text<CashSettlement>(R"({"id":"f","id":"g"})").error(),
            "duplicate field `id`");
  EXPECT_EQ(util::json::decode_text<CashSettlement>(R"({"id":"f"})").error(),
            "missing field `asset`");
}

}  // namespace
}  // namespace maker_terminal::pnl
