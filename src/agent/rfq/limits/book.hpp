#pragma once

// The limit book of one exchange account: the per-RFQ and aggregate limits in basis points of the
// account's balance, and one entry per RFQ for the latest quote admitted since the last
// reconciliation with the exchange. Everything sits behind one asynchronous lock, which an
// admission may hold across its exchange reads, so the admissions of one account run one at a
// time. Nothing is persisted.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "agent/rfq/limits/error.hpp"
#include "agent/rfq/limits/usd.hpp"
#include "util/async/async_mutex.hpp"

namespace agent::rfq::limits {

struct QuoteRisk;

namespace coherent {
struct Assessment;
class CoherentRead;
// The caller's coherent read of the RFQ and the account (coherent/coherent.hpp), run under the
// book's lock.
using Read = std::function<boost::asio::awaitable<std::expected<CoherentRead, Error>>()>;
}  // namespace coherent

// The book's record of the latest quote admitted for one RFQ.
struct Entry {
  std::uint64_t id = 0;  // the admission that created it
  Usd total;             // the admitted quote's reservation total
  // What the RFQ counts against the aggregate limit: while pending, the larger of the replaced
  // live quote's reservation and `total` (either may be live at the exchange); then `total`.
  Usd held;
  // The settled entry this admission replaced, restored if the exchange rejects the new quote.
  std::shared_ptr<const Entry> previous;
  bool pending = false;
};

struct State {
  std::uint64_t next_admission_id = 1;  // never reset, so ids stay unique for the book's life
  std::map<std::string, Entry> entries;  // by RFQ id
  std::uint16_t per_rfq_bps = 0;
  std::uint16_t aggregate_bps = 0;
};

// The receipt of one admission, kept until the exchange answers.
struct Admission {
  std::string rfq_id;
  std::shared_ptr<const void> book;  // the issuing book's identity, compared by address
  std::uint64_t entry_id = 0;
};

class Book {
 public:
  // Both limits at most 10,000 basis points, else InvalidLimits. (`Book::new` elsewhere.)
  static std::expected<std::unique_ptr<Book>, Error> create(std::uint16_t per_rfq_bps,
                                                            std::uint16_t aggregate_bps);

  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

  // The state under the book's lock, for as long as the guard lives.
  struct Locked {
    util::async::AsyncMutex::Guard guard;
    State& state;
  };
  boost::asio::awaitable<Locked> lock();

  // Both limits replaced together under the lock; refused (InvalidLimits, nothing changed)
  // before the lock is taken when either exceeds 10,000. Entries are untouched.
  boost::asio::awaitable<std::expected<void, Error>> set_limits(std::uint16_t per_rfq_bps,
                                                                std::uint16_t aggregate_bps);

  // With the lock held: enters a new pending entry for the RFQ, holding the larger of the live
  // quote's reservation (`current_reserved`, 0 without one) and `total`. An existing settled
  // entry becomes its `previous`; an existing pending one refuses with UpdatePending. An
  // exhausted admission counter is AmountOverflow. Nothing changes on failure.
  std::expected<Admission, Error> enter(State& state, const std::string& rfq_id, Usd total,
                                        Usd current_reserved) const;

  // With the lock held: the admission's entry, pending or not. StaleAdmission when the admission
  // comes from another book, or the RFQ has no entry or a newer one.
  std::expected<Entry*, Error> entry(State& state, const Admission& admission) const;

  // The exchange acknowledged the quote: a pending entry is settled (held = total, the previous
  // entry dropped); a settled one stays as it is. StaleAdmission as for `entry`.
  boost::asio::awaitable<std::expected<void, Error>> confirm(const Admission& admission);

  // The exchange proved the quote did not take effect: the pending entry is removed and the
  // entry it replaced, if any, comes back exactly as it was. StaleAdmission unless the entry is
  // this admission's and still pending.
  boost::asio::awaitable<std::expected<void, Error>> reject(const Admission& admission);

  // A reconciliation completed: every entry goes; the admission counter and the limits stay.
  boost::asio::awaitable<void> reconciled();

  // Under one hold of the lock, taken before the read: runs the caller's read, assesses the quote
  // on it (coherent::assess) and enters it as a pending entry. The read's or the assessment's
  // error leaves the book unchanged. (coherent/coherent.cpp)
  boost::asio::awaitable<std::expected<std::pair<coherent::Assessment, Admission>, Error>>
  admit_coherent(QuoteRisk risk, coherent::Read read);
  // The same read and assessment under the lock; the book is not changed.
  boost::asio::awaitable<std::expected<coherent::Assessment, Error>> review_coherent(
      QuoteRisk risk, coherent::Read read);

 private:
  Book(std::uint16_t per_rfq_bps, std::uint16_t aggregate_bps);

  std::shared_ptr<const void> identity_;
  util::async::AsyncMutex mutex_;
  State state_;
};

}  // namespace agent::rfq::limits
