/*
 * Checks how a live quote, an account risk snapshot and a proposed quote become a decision on
 * exposure limits. CurrentQuote::between takes a snapshot with a quote read on either side of it
 * and yields the live quote, none, or an error. CoherentRead::create joins such a quote to a
 * snapshot and a floor time, and assess weighs a new quote against limits derived from that read.
 * The Admissions fixture sends the same decision through a Book, where an admission stays pending
 * until it is settled. Snapshots point at the fixture's manual clock, so advancing it also ages
 * reads taken earlier.
 */
#include "agent/rfq/limits/coherent/coherent.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "agent/rfq/limits/book.hpp"
#include "agent/rfq/limits/quote_risk.hpp"
#include "exchange/custom/maker/quotes_page.hpp"
#include "util/support/coroutines.hpp"

namespace agent::rfq::limits::coherent {
namespace {

using exchange::custom::QuoteStatus;
using exchange::custom::RequestStatus;
using exchange::custom::Side;
using exchange::custom::maker::FreshRisk;
using exchange::custom::maker::Rfq;
using namespace std::chrono_literals;

constexpr std::int64_t kT = 1767224400000;  // the snapshot's server time

using util_test::run;

// Tasks that yield no value have their own overload. The completion handler rethrows, so an
// exception inside the task leaves context.run() and fails the test instead of being dropped.
void run(boost::asio::awaitable<void> task) {
  boost::asio::io_context context;
  boost::asio::co_spawn(context, std::move(task), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  context.run();
}

Usd usd(std::uint64_t micros) { return Usd::from_micros(micros); }

// The RFQ pays at most 10 USD; the requester buys, so the maker's live quote sells at 2.5 USD:
// collateral 7.5, fee 0.025, reservation 7.525.
class Reads : public ::testing::Test {
 protected:
  util::async::ManualClock clock;

  // Everything except as_of is fixed, so two reads built here agree on the quote until a case
  // edits one of them. The money fields have to stay consistent: between is expected to refuse a
  // fee, a collateral or a seller loss that does not follow from the premium and the payout.
  Rfq rfq(std::int64_t as_of) const {
    Rfq out;
    out.as_of = as_of;
    out.entry.offer.rfq_id = "rfq_1";
    out.entry.offer.contract.computed.max_payout_usd = "10";
    out.entry.offer.side = Side::buy;
    out.entry.offer.window_ends_at = kT + 120000;
    out.entry.status = RequestStatus::open;
    exchange::custom::maker::Quote quote;
    quote.rfq_id = "rfq_1";
    quote.quote_id = "q_1";
    quote.version = 3;
    quote.side = Side::sell;
    quote.premium_usd = usd(2'500'000);
    quote.valid_until = kT + 30000;
    quote.losses = {"2.5", "7.500000"};
    quote.maker_fee_usd = usd(25'000);
    quote.required_collateral_usd = usd(7'525'000);
    quote.locked_usd = usd(7'525'000);
    quote.status = QuoteStatus::live;
    quote.updated_at = kT - 5000;
    out.entry.quote = quote;
    return out;
  }

  // A 1,000 USD balance; the live quote is the account's only one.
  FreshRisk risk() const {
    // The balance is the sum of two fields, 600 available plus 400 locked. The live total equals
    // the reservation of the single quote, so taking that quote out leaves exactly zero for other
    // live quotes.
    FreshRisk out;
    out.risk.as_of = kT;
    out.risk.snapshot_expires_at = kT + 60000;
    out.risk.balance_available_usd = usd(600'000'000);
    out.risk.balance_locked_usd = usd(400'000'000);
    out.risk.live_quote_count = 1;
    out.risk.live_quote_required_collateral_usd = usd(7'525'000);
    out.risk.live_quote_locked_usd = usd(7'525'000);
    // Elapsed time is measured from this instant. A snapshot taken at kT therefore reaches its
    // expiry once the clock has moved 60,000 ms.
    out.started = clock.now();
    out.clock = &clock;
    return out;
  }

  CoherentRead read(std::optional<CurrentQuote> current, const std::function<void(FreshRisk&)>& edit = {}) {
    // The edit is applied before create sees the snapshot. Because value() throws on a refusal, an
    // edit passed here must leave a pair that create accepts, and any error a test then expects
    // comes from assess.
    auto snapshot = risk();
    if (edit) edit(snapshot);
    return CoherentRead::create(snapshot, std::move(current), kT).value();
  }

  // The default reservation equals required_collateral_usd in rfq(), so a result of between can be
  // compared with this value as a whole.
  static CurrentQuote live(Usd reserved = usd(7'525'000)) { return {"rfq_1", "q_1", 3, reserved}; }
};

TEST_F(Reads, TheLiveQuoteBetweenTwoReads) {
  using Rfq = exchange::custom::maker::Rfq;
  struct Case {
    const char* name;
    std::function<void(Rfq& earlier, FreshRisk&, Rfq& later)> edit;
    std::optional<Error> error;
    // Read only when no error is expected. It separates a success that carries the quote from a
    // success that carries none.
    bool live = true;
  };
  // Applies one edit to both reads, so that they still agree and a refusal must come from the
  // edited value rather than from a difference between the reads. The function is captured by copy
  // because the returned lambda outlives the argument it was built from.
  const auto both = [](const std::function<void(Rfq&)>& edit) {
    return [edit](Rfq& earlier, FreshRisk&, Rfq& later) {
      edit(earlier);
      edit(later);
    };
  };
  // The snapshot's time kT must lie between the two reads, equality included. The later read's
  // time, kT + 10, serves as the present: a quote, window or snapshot that ends at exactly kT + 10
  // is already over. Money is compared to the micro-USD, so a fee of 25,001 instead of 25,000 is
  // refused, and so is a live total of 7,524,999 against a reservation of 7,525,000. Withdrawn and
  // absent quotes are ordinary results without a live quote, not errors.
  const Case cases[] = {
      {"coherent", {}, std::nullopt},
      {"snapshot before the first read", [](Rfq& e, FreshRisk&, Rfq&) { e.as_of = kT + 1; },
       Error::InvalidExposure},
      {"snapshot after the second read", [](Rfq&, FreshRisk&, Rfq& l) { l.as_of = kT - 1; },
       Error::InvalidExposure},
      {"snapshot at both reads' time", [](Rfq& e, FreshRisk&, Rfq& l) { e.as_of = l.as_of = kT; },
       std::nullopt},
      {"reads differ in updated_at", [](Rfq&, FreshRisk&, Rfq& l) { l.entry.quote->updated_at += 1; },
       Error::InvalidExposure},
      {"reads differ in locked_usd",
       [](Rfq&, FreshRisk&, Rfq& l) { l.entry.quote->locked_usd = usd(7'525'001); },
       Error::InvalidExposure},
      {"a withdrawn quote", both([](Rfq& r) { r.entry.quote->status = QuoteStatus::withdrawn; }),
       std::nullopt, false},
      {"no quote", both([](Rfq& r) { r.entry.quote.reset(); }), std::nullopt, false},
      {"a filled RFQ with a live quote", both([](Rfq& r) { r.entry.status = RequestStatus::filled; }),
       Error::InvalidExposure},
      {"an accepted RFQ", both([](Rfq& r) { r.entry.status = RequestStatus::accepted; }),
       std::nullopt},
      {"a quote valid only until now", both([](Rfq& r) { r.entry.quote->valid_until = kT + 10; }),
       Error::InvalidExposure},
      {"a window ending now", both([](Rfq& r) { r.entry.offer.window_ends_at = kT + 10; }),
       Error::InvalidExposure},
      {"a quote of another RFQ", both([](Rfq& r) { r.entry.quote->rfq_id = "rfq_2"; }),
       Error::InvalidExposure},
      {"a maker fee one micro-USD off",
       both([](Rfq& r) { r.entry.quote->maker_fee_usd = usd(25'001); }), Error::InvalidExposure},
      {"the requester's side", both([](Rfq& r) { r.entry.quote->side = Side::buy; }),
       Error::InvalidExposure},
      {"another required collateral",
       both([](Rfq& r) { r.entry.quote->required_collateral_usd = usd(7'500'000); }),
       Error::InvalidExposure},
      {"another seller loss", both([](Rfq& r) { r.entry.quote->losses.seller_max_loss_usd = "7.4"; }),
       Error::InvalidExposure},
      {"an unreadable buyer loss", both([](Rfq& r) { r.entry.quote->losses.buyer_max_loss_usd = "-2.5"; }),
       Error::InvalidMoney},
      {"a premium above the payout",
       both([](Rfq& r) { r.entry.offer.contract.computed.max_payout_usd = "2"; }),
       Error::InvalidMoney},
      {"a snapshot that does not count it",
       [](Rfq&, FreshRisk& s, Rfq&) { s.risk.live_quote_count = 0; }, Error::InvalidExposure},
      {"a snapshot whose live total is below it",
       [](Rfq&, FreshRisk& s, Rfq&) { s.risk.live_quote_required_collateral_usd = usd(7'524'999); },
       Error::InvalidExposure},
      {"an expired snapshot",
       [](Rfq&, FreshRisk& s, Rfq&) { s.risk.snapshot_expires_at = kT + 10; },
       Error::FreshReadUnavailable},
  };
  for (const auto& c : cases) {
    // The reads stand 10 ms before and 10 ms after the snapshot, which leaves room to move either
    // one past it.
    Rfq earlier = rfq(kT - 10);
    Rfq later = rfq(kT + 10);
    FreshRisk snapshot = risk();
    // The coherent case has an empty function, and calling an empty std::function throws.
    if (c.edit) c.edit(earlier, snapshot, later);
    const auto got = CurrentQuote::between(earlier, snapshot, later);
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name;
    } else if (c.live) {
      ASSERT_TRUE(got) << c.name << ": " << message(got.error());
      EXPECT_EQ(*got, live()) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      // The result nests an optional inside an expected: success with an empty optional means
      // there is no live quote, which differs from a failed check.
      EXPECT_EQ(*got, std::nullopt) << c.name;
    }
  }
}

TEST_F(Reads, AReadKeepsItsFloorAndExpiresWithItsSnapshot) {
  // A floor equal to the snapshot's expiry is too late, so create refuses it without the clock
  // having moved.
  EXPECT_EQ(CoherentRead::create(risk(), live(), kT + 60000).error(), Error::FreshReadUnavailable);
  const auto bound = CoherentRead::create(risk(), live(), kT + 20);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->floor(), kT + 20);
  EXPECT_EQ(bound->current(), live());

  // Coherent when taken, expired when assessed.
  State state;
  state.per_rfq_bps = 1000;
  state.aggregate_bps = 5000;
  // The maker sells a premium of 2 USD against a payout of 10, so about 8 USD is reserved. That is
  // far below the limits of 100 and 500, which leaves expiry as the one reason for a refusal
  // below.
  const QuoteRisk quote{"rfq_1", usd(10'000'000), usd(2'000'000), true};
  EXPECT_TRUE(assess(state, quote, *bound));
  // At 59,999 ms the snapshot's own time is 1 ms short of expiry. Elapsed time is not added to the
  // floor: kT + 20 + 59,999 would already be past kT + 60,000, yet the read must still pass.
  clock.advance(59999ms);
  EXPECT_TRUE(assess(state, quote, *bound));
  clock.advance(1ms);
  const auto late = assess(state, quote, *bound);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), Error::FreshReadUnavailable);
}

// ---- the decision --------------------------------------------------------------------------

// With no live quote and the maker selling a premium of 100 micro-USD (fee 1), the total is the
// payout less 99.
QuoteRisk totalling(std::uint64_t total, std::string rfq_id = "rfq_1") {
  // For a total of 100,000,000 the payout is 100,000,099. Less the premium of 100 that leaves a
  // collateral of 99,999,999, and the fee of 1 brings it back to the total. The smallest total
  // used, 1, has zero collateral and consists of the fee alone.
  return {std::move(rfq_id), usd(total + 99), usd(100), true};
}

// The limits are basis points of the balance: on 1,000 USD, 1000 gives 100 USD for one RFQ and
// 5000 gives 500 USD in aggregate. The state has no entries, so the exposure comes from the read
// and the new quote.
State book_state(std::uint16_t per_rfq = 1000, std::uint16_t aggregate = 5000) {
  State state;
  state.per_rfq_bps = per_rfq;
  state.aggregate_bps = aggregate;
  return state;
}

TEST_F(Reads, TheLimitsAreInclusive) {
  // Count and live total are cleared together so that the snapshot agrees with a read that has no
  // current quote.
  const auto no_live = [](FreshRisk& s) {
    s.risk.live_quote_count = 0;
    s.risk.live_quote_required_collateral_usd = usd(0);
  };
  const auto fresh = read(std::nullopt, no_live);
  const auto at = assess(book_state(), totalling(100'000'000), fresh);
  ASSERT_TRUE(at) << message(at.error());
  EXPECT_EQ(at->per_rfq_limit, usd(100'000'000));
  EXPECT_EQ(at->aggregate_limit, usd(500'000'000));
  EXPECT_EQ(at->balance, usd(1'000'000'000));
  EXPECT_EQ(at->total, usd(100'000'000));
  EXPECT_EQ(at->collateral, usd(99'999'999));
  EXPECT_EQ(at->maker_fee, usd(1));
  EXPECT_EQ(at->as_of, kT);
  EXPECT_EQ(at->snapshot_expires_at, kT + 60000);
  EXPECT_FALSE(at->reducing);
  // One micro-USD over the per-RFQ limit is enough. The aggregate limit of 500 USD is still far
  // away, so the error identifies which limit was hit.
  EXPECT_EQ(assess(book_state(), totalling(100'000'001), fresh).error(), Error::PerRfqLimit);

  // Open positions bring the exposure to exactly the aggregate limit, then one micro-USD past it.
  const auto open_at = [&](std::uint64_t open) {
    return read(std::nullopt, [&](FreshRisk& s) {
      no_live(s);
      s.risk.open_custom_position_collateral_usd = usd(open);
    });
  };
  const auto full = assess(book_state(), totalling(100'000'000), open_at(400'000'000));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->aggregate_exposure, usd(500'000'000));
  // 400,000,001 open plus 100,000,000 new makes 500,000,001. The new quote itself sits exactly on
  // its per-RFQ limit and passes that test.
  EXPECT_EQ(assess(book_state(), totalling(100'000'000), open_at(400'000'001)).error(),
            Error::AggregateLimit);
}

TEST_F(Reads, ALiveQuoteIsReplacedNotAdded) {
  // The live quote reserves 7.525; the account's other live quotes 2.475 more.
  const auto others = [](FreshRisk& s) { s.risk.live_quote_required_collateral_usd = usd(10'000'000); };
  const auto larger = assess(book_state(), totalling(8'000'000), read(live(), others));
  ASSERT_TRUE(larger);
  EXPECT_EQ(larger->current_reserved, usd(7'525'000));
  // The current reservation is taken out of the live total before the new one goes in: 10 - 7.525
  // + 8 = 10.475 USD. Adding without replacing would give 18.
  EXPECT_EQ(larger->aggregate_exposure, usd(2'475'000 + 8'000'000));
  EXPECT_FALSE(larger->reducing);

  // On a zero balance only a change that reserves no more passes.
  const auto broke = [&](FreshRisk& s) {
    // With no balance both limits become zero, so a quote can pass only through the rule for
    // changes that do not raise the reservation.
    others(s);
    s.risk.balance_available_usd = usd(0);
    s.risk.balance_locked_usd = usd(0);
  };
  // An equal reservation counts as reducing. One micro-USD more does not, and without a current
  // quote even a total of 1 is an increase.
  const auto smaller = assess(book_state(), totalling(7'525'000), read(live(), broke));
  ASSERT_TRUE(smaller);
  EXPECT_TRUE(smaller->reducing);
  EXPECT_EQ(smaller->per_rfq_limit, usd(0));
  EXPECT_EQ(assess(book_state(), totalling(7'525'001), read(live(), broke)).error(),
            Error::PerRfqLimit);
  EXPECT_EQ(assess(book_state(), totalling(1), read(std::nullopt, broke)).error(),
            Error::PerRfqLimit);
}

TEST_F(Reads, InconsistentFiguresAreRefused) {
  EXPECT_EQ(assess(book_state(), totalling(1, "rfq_2"), read(live())).error(),
            Error::InvalidExposure);
  // The snapshot's live total is one micro-USD smaller than the quote it should contain, so
  // removing the quote would go below zero. Here create accepts the pair and assess reports
  // InvalidMoney, whereas between answers the same mismatch with InvalidExposure.
  EXPECT_EQ(assess(book_state(), totalling(1), read(live(), [](FreshRisk& s) {
                     s.risk.live_quote_required_collateral_usd = usd(7'524'999);
                   })).error(),
            Error::InvalidMoney);
  // The 400 USD still locked push the sum of the two balance fields past the largest amount.
  EXPECT_EQ(assess(book_state(), totalling(1), read(live(), [](FreshRisk& s) {
                     s.risk.balance_available_usd = usd(Usd::kMax);
                   })).error(),
            Error::AmountOverflow);
  EXPECT_EQ(assess(book_state(), totalling(1), read(live(), [](FreshRisk& s) {
                     s.risk.open_custom_position_collateral_usd = usd(Usd::kMax);
                   })).error(),
            Error::AmountOverflow);
  // The premium of 2 exceeds the payout of 1, which would make the seller's collateral negative.
  EXPECT_EQ(assess(book_state(), QuoteRisk{"rfq_1", usd(1), usd(2), true}, read(live())).error(),
            Error::InvalidMoney);
}

// ---- admission and review through the book -----------------------------------------------------

class Admissions : public Reads {
 protected:
  // The same limits as book_state(). GoogleTest builds a new fixture for each test, so entries do
  // not carry over from one test to another.
  std::unique_ptr<Book> book = Book::create(1000, 5000).value();

  // A read with no live quote and nothing else outstanding.
  Read reading() {
    // Each call builds a new snapshot that reports nothing outstanding, whatever has been
    // confirmed before. Exposure beyond the new quote can therefore come only from the book's
    // entries.
    return [this]() -> boost::asio::awaitable<std::expected<CoherentRead, Error>> {
      co_return read(std::nullopt, [](FreshRisk& s) {
        s.risk.live_quote_count = 0;
        s.risk.live_quote_required_collateral_usd = usd(0);
      });
    };
  }

  std::expected<std::pair<Assessment, Admission>, Error> admit(std::uint64_t total,
                                                              std::string rfq_id = "rfq_1") {
    return run(book->admit_coherent(totalling(total, std::move(rfq_id)), reading()));
  }
  std::expected<Assessment, Error> review(std::uint64_t total, std::string rfq_id = "rfq_1") {
    return run(book->review_coherent(totalling(total, std::move(rfq_id)), reading()));
  }
  std::size_t entries() {
    // The book is passed as a parameter, which the coroutine frame copies, so the coroutine does
    // not rely on the temporary closure. The entries are counted after the lock is obtained.
    return run([](Book* b) -> boost::asio::awaitable<std::size_t> {
      auto locked = co_await b->lock();
      co_return locked.state.entries.size();
    }(book.get()));
  }
};

TEST_F(Admissions, APendingAdmissionHoldsOffTheNextUntilSettled) {
  const auto first = admit(5'000'000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second.rfq_id, "rfq_1");
  // A pending entry blocks its own RFQ for reviews as well as admissions. Confirming and rejecting
  // both lift the block.
  EXPECT_EQ(admit(6'000'000).error(), Error::UpdatePending);
  EXPECT_EQ(review(6'000'000).error(), Error::UpdatePending);
  ASSERT_TRUE(run(book->confirm(first->second)));
  const auto second = admit(6'000'000);
  ASSERT_TRUE(second);
  EXPECT_EQ(admit(7'000'000).error(), Error::UpdatePending);
  ASSERT_TRUE(run(book->reject(second->second)));
  EXPECT_TRUE(admit(7'000'000));
}

TEST_F(Admissions, PendingEntriesOfOtherRfqsCountUntilSettled) {
  const auto other = admit(30'000'000, "rfq_other");
  ASSERT_TRUE(other);
  // Another RFQ's pending entry does not block this one but adds to its exposure: 30 + 1 = 31 USD.
  EXPECT_EQ(review(1'000'000)->aggregate_exposure, usd(31'000'000));
  ASSERT_TRUE(run(book->confirm(other->second)));
  EXPECT_EQ(review(1'000'000)->aggregate_exposure, usd(1'000'000));  // the snapshot counts it now

  const auto again = admit(20'000'000, "rfq_other");
  ASSERT_TRUE(again);
  EXPECT_EQ(review(1'000'000)->aggregate_exposure, usd(21'000'000));
  ASSERT_TRUE(run(book->reject(again->second)));
  EXPECT_EQ(review(1'000'000)->aggregate_exposure, usd(1'000'000));

  ASSERT_TRUE(admit(20'000'000, "rfq_other"));
  // Reconciling settles the pending entry without its admission: the 20 USD no longer count
  // afterwards.
  run(book->reconciled());
  EXPECT_EQ(review(1'000'000)->aggregate_exposure, usd(1'000'000));
}

TEST_F(Admissions, RefusalsAndReviewsLeaveTheBookAsItWas) {
  EXPECT_EQ(admit(100'000'001).error(), Error::PerRfqLimit);
  EXPECT_TRUE(review(100'000'000));
  EXPECT_EQ(entries(), 0u);
  // A failed read must pass its own error through admit_coherent and leave no entry behind.
  const auto failing = []() -> boost::asio::awaitable<std::expected<CoherentRead, Error>> {
    co_return std::unexpected(Error::LiveQuoteLimit);
  };
  EXPECT_EQ(run(book->admit_coherent(totalling(1), failing)).error(), Error::LiveQuoteLimit);
  EXPECT_EQ(entries(), 0u);
  ASSERT_TRUE(admit(100'000'000));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(Admissions, AnAdmissionHoldsTheLargerOfTheLiveAndTheNewReservation) {
  const Read with_live = [this]() -> boost::asio::awaitable<std::expected<CoherentRead, Error>> {
    co_return read(live());
  };
  const auto lower = run(book->admit_coherent(totalling(5'000'000), with_live));
  ASSERT_TRUE(lower);
  EXPECT_TRUE(lower->first.reducing);
  // Looks up the entry that belongs to the admission while the lock is held. The new quote needs 5
  // USD and the live one 7.525, so 7.525 stays held while the change is pending.
  const auto held = run([](Book* b, Admission admission) -> boost::asio::awaitable<Usd> {
    auto locked = co_await b->lock();
    co_return (*b->entry(locked.state, admission))->held;
  }(book.get(), lower->second));
  EXPECT_EQ(held, usd(7'525'000));
}

}  // namespace
}  // namespace agent::rfq::limits::coherent
