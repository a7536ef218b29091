#pragma once

// When separate exchange reads of one RFQ and of the account's risk form one coherent picture,
// which live quote the maker has on the RFQ, and whether a new quote fits the account's limit
// book on that picture. Pure functions of their inputs and the monotonic clock; the book's
// admission and review that run them under its lock are `Book::admit_coherent` and
// `Book::review_coherent`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "agent/rfq/limits/coherent/assessment.hpp"
#include "agent/rfq/limits/error.hpp"
#include "agent/rfq/limits/usd.hpp"
#include "exchange/custom/maker/risk.hpp"

namespace exchange::custom::maker {
struct Rfq;
}

namespace agent::rfq::limits {
struct State;
struct QuoteRisk;
}  // namespace agent::rfq::limits

namespace agent::rfq::limits::coherent {

// The maker's live quote on the RFQ as the exchange reports it; an update of it names this id and
// version.
struct CurrentQuote {
  std::string rfq_id;
  std::string quote_id;
  std::uint64_t version = 0;
  Usd reserved;  // its reservation total, equal to the exchange's required collateral for it

  bool operator==(const CurrentQuote&) const = default;

  // The live quote between two reads of the RFQ around one risk snapshot: none when the later
  // read has no live quote. The snapshot must be unexpired (FreshReadUnavailable) and lie between
  // the two reads, the reads must agree in every field, and a live quote must still be open and
  // valid, match the offer, carry exactly the figures computed here for it, and be counted by the
  // snapshot (InvalidExposure otherwise; the money reader's and reservation's own errors as
  // they are).
  static std::expected<std::optional<CurrentQuote>, Error> between(
      const exchange::custom::maker::Rfq& earlier, const exchange::custom::maker::FreshRisk& risk,
      const exchange::custom::maker::Rfq& later);
};

// A risk snapshot accepted with a server-time floor, and the live quote read with it. Valid until
// the snapshot expires by the exchange's clock.
class CoherentRead {
 public:
  // (`CoherentRead::new` elsewhere.) FreshReadUnavailable when the snapshot has already expired.
  static std::expected<CoherentRead, Error> create(exchange::custom::maker::FreshRisk risk,
                                                   std::optional<CurrentQuote> current,
                                                   std::int64_t floor);

  const exchange::custom::maker::FreshRisk& risk() const { return risk_; }
  const std::optional<CurrentQuote>& current() const { return current_; }
  std::int64_t floor() const { return floor_; }

 private:
  CoherentRead(exchange::custom::maker::FreshRisk risk, std::optional<CurrentQuote> current,
               std::int64_t floor)
      : risk_(std::move(risk)), current_(std::move(current)), floor_(floor) {}

  exchange::custom::maker::FreshRisk risk_;
  std::optional<CurrentQuote> current_;
  std::int64_t floor_ = 0;
};

// Decides the quote against the book's locked state on the read; changes nothing. In order:
// an expired snapshot (FreshReadUnavailable); a pending entry for the RFQ (UpdatePending); the
// reservation's own errors; a balance above the ledger range (AmountOverflow); a live quote of
// another RFQ (InvalidExposure) or not covered by the snapshot's live total (InvalidMoney); an
// exposure above the ledger range (AmountOverflow); then PerRfqLimit and AggregateLimit, both
// inclusive and neither tested when the quote reserves no more than the live one it replaces.
std::expected<Assessment, Error> assess(const State& state, const QuoteRisk& risk,
                                        const CoherentRead& read);

}  // namespace agent::rfq::limits::coherent
