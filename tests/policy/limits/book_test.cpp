/*
 * Checks how an offer and a premium become a reservation, and how the book tracks reservations
 * while quotes change. QuoteRisk reads the dollar strings and works out collateral, fee and total.
 * The book then holds one entry per RFQ: an admission makes it pending, and a confirm or a reject
 * by that same admission settles it. Book state is reached through a lock taken in a coroutine,
 * which the run helpers drive to its end, so each step finishes before the next begins.
 */
#include "agent/rfq/limits/book.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <utility>

#include "agent/rfq/limits/quote_risk.hpp"
#include "exchange/custom/offer.hpp"
#include "util/json/json.hpp"

namespace agent::rfq::limits {
namespace {

// Runs one coroutine to its end on a fresh single-threaded context.
template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context context;
  std::optional<T> out;
  // The handler runs inside context.run(), so an exception from the coroutine leaves through that
  // call and fails the test. Otherwise run() returns once the task has finished, and out is filled
  // by then.
  boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr error, T value) {
    if (error) std::rethrow_exception(error);
    out = std::move(value);
  });
  context.run();
  return std::move(*out);
}

void run(boost::asio::awaitable<void> task) {
  boost::asio::io_context context;
  boost::asio::co_spawn(context, std::move(task), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  context.run();
}

// Sets only the three fields that QuoteRisk is tested on; the rest of the offer keeps its
// defaults.
exchange::custom::Offer offer(std::string rfq_id, std::string max_payout,
                              exchange::custom::Side side) {
  exchange::custom::Offer out;
  out.rfq_id = std::move(rfq_id);
  out.contract.computed.max_payout_usd = std::move(max_payout);
  out.side = side;
  return out;
}

Usd usd(std::uint64_t micros) { return Usd::from_micros(micros); }

TEST(QuoteRisk, ReadsTheOfferAndThePremium) {
  using exchange::custom::Side;
  // The offer's side is the requester's, so a buy means that the maker sells. Dollars become
  // millionths: "2.5" is 2,500,000.
  const auto sells = QuoteRisk::for_offer(offer("r-1", "10", Side::buy), "2.5");
  ASSERT_TRUE(sells);
  EXPECT_EQ(*sells, (QuoteRisk{"r-1", usd(10000000), usd(2500000), true}));
  EXPECT_FALSE(QuoteRisk::for_offer(offer("r-1", "10", Side::sell), "2.5")->maker_sells);

  // The payout is read first; each failure is the dollar reader's.
  EXPECT_EQ(QuoteRisk::for_offer(offer("r", "1.0000001", Side::buy), "x").error(),
            Error::InvalidMoney);
  // This payout is 2^64, one more than 64 bits can hold. The unreadable premium "x" would give
  // InvalidMoney, so the overflow error shows that the payout was read first.
  EXPECT_EQ(QuoteRisk::for_offer(offer("r", "18446744073709551616", Side::buy), "x").error(),
            Error::AmountOverflow);
  EXPECT_EQ(QuoteRisk::for_offer(offer("r", "10", Side::buy), "-1").error(), Error::InvalidMoney);
}

TEST(QuoteRisk, ReservationFiguresAndRefusals) {
  // The fee is one percent of the premium, rounded up to a whole millionth: 100 gives 1, 101 gives
  // 2 and 0 gives 0. The total is collateral plus fee. A premium above the payout is refused on
  // either side, even where the maker buys and the subtraction is not needed.
  const struct {
    // The RFQ id must have 1 to 128 bytes and no control characters. That covers DEL and the
    // two-byte UTF-8 form of U+0085, while an accented letter passes.
    QuoteRisk risk;
    // Sums are bounded by Usd::kMax and not just by 64 bits: a payout of kMax + 200 less a premium
    // of 100 leaves kMax + 100, which is refused.
    std::expected<Reservation, Error> expected;
  } cases[] = {
      // The maker sells: it can lose the payout less the premium.
      {{"r", usd(10000000), usd(2500000), true},
       Reservation{usd(7500000), usd(25000), usd(7525000)}},
      // The maker buys: it pays the premium.
      {{"r", usd(10000000), usd(2500000), false},
       Reservation{usd(2500000), usd(25000), usd(2525000)}},
      {{"r", usd(5), usd(0), true}, Reservation{usd(5), usd(0), usd(5)}},
      {{"r", usd(500), usd(1), false}, Reservation{usd(1), usd(1), usd(2)}},
      {{"r", usd(500), usd(100), false}, Reservation{usd(100), usd(1), usd(101)}},
      {{"r", usd(500), usd(101), false}, Reservation{usd(101), usd(2), usd(103)}},
      // Payout equal to the premium, selling: nothing at risk but the fee.
      {{"r", usd(300), usd(300), true}, Reservation{usd(0), usd(3), usd(3)}},
      {{"r", usd(299), usd(300), true}, std::unexpected(Error::InvalidMoney)},
      {{"r", usd(299), usd(300), false}, std::unexpected(Error::InvalidMoney)},
      {{std::string(128, 'a'), usd(1), usd(1), true}, Reservation{usd(0), usd(1), usd(1)}},
      {{std::string(129, 'a'), usd(1), usd(1), true}, std::unexpected(Error::InvalidExposure)},
      {{"", usd(1), usd(1), true}, std::unexpected(Error::InvalidExposure)},
      {{"r\n1", usd(1), usd(1), true}, std::unexpected(Error::InvalidExposure)},
      {{"r\x7f", usd(1), usd(1), true}, std::unexpected(Error::InvalidExposure)},
      {{"r\xc2\x85", usd(1), usd(1), true}, std::unexpected(Error::InvalidExposure)},
      {{"caf\xc3\xa9", usd(1), usd(1), true}, Reservation{usd(0), usd(1), usd(1)}},
      // Amounts beyond what the reader admits: the sums are still checked.
      {{"r", usd(UINT64_MAX), usd(0), true}, std::unexpected(Error::AmountOverflow)},
      {{"r", usd(Usd::kMax), usd(Usd::kMax), false}, std::unexpected(Error::AmountOverflow)},
      {{"r", usd(Usd::kMax + 200), usd(100), true}, std::unexpected(Error::AmountOverflow)},
      {{"r", usd(Usd::kMax), usd(100), true},
       Reservation{usd(Usd::kMax - 100), usd(1), usd(Usd::kMax - 99)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.risk.reservation(), c.expected) << c.risk.rfq_id << " " << c.risk.premium.micros();
  }
}

TEST(QuoteRisk, ReservationJsonIsThreeDollarStrings) {
  const Reservation r{usd(7500000), usd(25000), usd(7525000)};
  const std::string text = R"({"collateral":"7.500000","makerFee":"0.025000","total":"7.525000"})";
  EXPECT_EQ(util::json::to_text(r), text);
  EXPECT_EQ(util::json::decode_text<Reservation>(text).value(), r);
  // A bare JSON number is refused even when its value would fit, since amounts travel as strings.
  EXPECT_FALSE(util::json::decode_text<Reservation>(
      R"({"collateral":7.5,"makerFee":"0.025","total":"7.525"})"));
  // Seven decimals are finer than a millionth of a dollar. The decoder's error text must carry the
  // money reader's own message.
  const auto bad = util::json::decode_text<Reservation>(
      R"({"collateral":"7.5","makerFee":"0.0250001","total":"7.525"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find(message(Error::InvalidMoney)), std::string::npos) << bad.error();
}

TEST(Book, LimitsAreAtMostTenThousandBasisPoints) {
  // The bound itself is allowed, and each limit is checked on its own, both at creation and on a
  // later change.
  EXPECT_TRUE(Book::create(10000, 10000));
  EXPECT_EQ(Book::create(10001, 0).error(), Error::InvalidLimits);
  EXPECT_EQ(Book::create(0, 10001).error(), Error::InvalidLimits);

  auto book = std::move(*Book::create(1000, 5000));
  EXPECT_EQ(run(book->set_limits(10001, 2000)).error(), Error::InvalidLimits);
  EXPECT_EQ(run(book->set_limits(2000, 10001)).error(), Error::InvalidLimits);
  // The book is passed as a parameter because parameters are kept in the coroutine frame, whereas
  // captures would live in the lambda object.
  const auto limits = [](Book* book) -> boost::asio::awaitable<std::pair<int, int>> {
    auto locked = co_await book->lock();
    co_return std::pair<int, int>(locked.state.per_rfq_bps, locked.state.aggregate_bps);
  };
  // A refused change leaves both in force.
  EXPECT_EQ(run(limits(book.get())), std::make_pair(1000, 5000));
  EXPECT_TRUE(run(book->set_limits(2500, 10000)));
  EXPECT_EQ(run(limits(book.get())), std::make_pair(2500, 10000));
}

// A test's view of the book: admissions made under the lock, entries read back.
struct Fixture {
  std::unique_ptr<Book> book = std::move(*Book::create(1000, 5000));

  std::expected<Admission, Error> admit(const std::string& rfq, std::uint64_t total,
                                        std::uint64_t live = 0) {
    return run([](Book* book, std::string rfq, Usd total,
                  Usd live) -> boost::asio::awaitable<std::expected<Admission, Error>> {
      auto locked = co_await book->lock();
      // enter works on the locked state, so the lock must be held across the call; it is held by
      // `locked` until the coroutine ends.
      co_return book->enter(locked.state, rfq, total, live);
    }(book.get(), rfq, usd(total), usd(live)));
  }
  // Returns a copy taken under the lock. Later changes to the book do not show in it, so tests
  // fetch it again after each step.
  State state() {
    return run([](Book* book) -> boost::asio::awaitable<State> {
      auto locked = co_await book->lock();
      co_return locked.state;
    }(book.get()));
  }
};

TEST(Book, AdmissionsConfirmAndSettle) {
  Fixture f;
  // While pending, the entry holds the larger of the new total and the live amount, here 900 over
  // 700. Confirming brings it down to the new total.
  const auto first = f.admit("r-1", 700, 900);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->entry_id, 1u);
  State s = f.state();
  EXPECT_TRUE(s.entries.at("r-1").pending);
  EXPECT_EQ(s.entries.at("r-1").held, usd(900));  // the live quote may still stand
  EXPECT_EQ(s.next_admission_id, 2u);

  // A second change while the first is unconfirmed is refused and changes nothing.
  EXPECT_EQ(f.admit("r-1", 100).error(), Error::UpdatePending);
  // A refused admission uses up no id.
  EXPECT_EQ(f.state().next_admission_id, 2u);

  EXPECT_TRUE(run(f.book->confirm(*first)));
  s = f.state();
  EXPECT_FALSE(s.entries.at("r-1").pending);
  EXPECT_EQ(s.entries.at("r-1").held, usd(700));
  EXPECT_EQ(s.entries.at("r-1").previous, nullptr);
  EXPECT_TRUE(run(f.book->confirm(*first)));  // confirming again changes nothing
  // Once confirmed, an admission can no longer be rejected: the entry it replaced has been
  // dropped, so there is nothing to go back to.
  EXPECT_EQ(run(f.book->reject(*first)).error(), Error::StaleAdmission);
}

TEST(Book, ARejectionRestoresTheReplacedEntry) {
  Fixture f;
  const auto first = *f.admit("r-1", 700);
  ASSERT_TRUE(run(f.book->confirm(first)));
  const auto second = *f.admit("r-1", 1200, 700);
  EXPECT_EQ(f.state().entries.at("r-1").held, usd(1200));
  // The replaced entry is no longer the RFQ's: its admission is stale.
  EXPECT_EQ(run(f.book->confirm(first)).error(), Error::StaleAdmission);

  // Rejecting brings back the earlier entry whole, with its own id 1 and its confirmed 700, not a
  // fresh entry with the old amount.
  EXPECT_TRUE(run(f.book->reject(second)));
  const Entry back = f.state().entries.at("r-1");
  EXPECT_EQ(back.id, first.entry_id);
  EXPECT_EQ(back.total, usd(700));
  EXPECT_EQ(back.held, usd(700));
  EXPECT_FALSE(back.pending);
  EXPECT_EQ(run(f.book->reject(second)).error(), Error::StaleAdmission);

  // A first admission rejected leaves no entry; ids are never reused.
  const auto other = *f.admit("r-2", 5);
  // Id 2 went to the rejected change, so the next admission gets 3.
  EXPECT_EQ(other.entry_id, 3u);
  EXPECT_TRUE(run(f.book->reject(other)));
  EXPECT_FALSE(f.state().entries.contains("r-2"));
}

TEST(Book, ReconciliationClearsEntriesButNotTheCounter) {
  Fixture f;
  const auto a = *f.admit("r-1", 10);
  const auto b = *f.admit("r-2", 20);
  ASSERT_TRUE(run(f.book->confirm(b)));
  ASSERT_TRUE(run(f.book->set_limits(300, 400)));
  // One entry is still pending and one is confirmed; both go, while the limits stay as set.
  // Because the counter also stays, a new entry for r-1 gets id 3, and the old admission with id 1
  // cannot settle it.
  run(f.book->reconciled());
  const State s = f.state();
  EXPECT_TRUE(s.entries.empty());
  EXPECT_EQ(s.next_admission_id, 3u);
  EXPECT_EQ(s.per_rfq_bps, 300);
  EXPECT_EQ(run(f.book->confirm(a)).error(), Error::StaleAdmission);
  EXPECT_EQ(run(f.book->reject(a)).error(), Error::StaleAdmission);
  EXPECT_EQ(run(f.book->confirm(b)).error(), Error::StaleAdmission);
  EXPECT_EQ(f.admit("r-1", 10)->entry_id, 3u);
}

TEST(Book, AnAdmissionBelongsToTheBookThatIssuedIt) {
  Fixture one;
  Fixture two;
  const auto mine = *one.admit("r-1", 10);
  const auto theirs = *two.admit("r-1", 10);  // same RFQ id and entry id, another book
  EXPECT_EQ(mine.entry_id, theirs.entry_id);
  // RFQ id and entry id match in both books, so the admission must also be tied to its issuer. The
  // refused calls leave the other book's entry pending.
  EXPECT_EQ(run(two.book->confirm(mine)).error(), Error::StaleAdmission);
  EXPECT_EQ(run(two.book->reject(mine)).error(), Error::StaleAdmission);
  EXPECT_TRUE(two.state().entries.at("r-1").pending);
  EXPECT_TRUE(run(one.book->reject(mine)));
}

TEST(Book, AnExhaustedCounterAdmitsNothing) {
  Fixture f;
  run([](Book* book) -> boost::asio::awaitable<void> {
    auto locked = co_await book->lock();
    // Writes through to the book's own state, as the next admission shows. UINT64_MAX − 1 is the
    // last id handed out; the counter then stands at its maximum, and a further admission is
    // refused without leaving an entry.
    locked.state.next_admission_id = UINT64_MAX - 1;
  }(f.book.get()));
  EXPECT_EQ(f.admit("r-1", 1)->entry_id, UINT64_MAX - 1);
  EXPECT_EQ(f.admit("r-2", 1).error(), Error::AmountOverflow);
  EXPECT_FALSE(f.state().entries.contains("r-2"));
}

}  // namespace
}  // namespace agent::rfq::limits
