/*
 * Checks that separate exchange reads describe one moment, then measures a new quote against the
 * account's limits on that picture. `between` extracts the live quote from two RFQ reads around a
 * risk snapshot, `CoherentRead` carries it together with the snapshot, and `assess` computes
 * exposure and limits from both and the book's state. The two `Book` coroutines at the end hold
 * the book's lock from before the read until the decision is made, and `admit_coherent` also
 * records the result.
 */
#include "agent/rfq/limits/coherent/coherent.hpp"

#include <utility>

#include "agent/rfq/limits/book.hpp"
#include "agent/rfq/limits/quote_risk.hpp"
#include "exchange/custom/maker/quotes_page.hpp"

namespace agent::rfq::limits::coherent {

namespace {

using exchange::custom::QuoteStatus;
using exchange::custom::RequestStatus;
using exchange::custom::Side;

// a + b within the ledger range (both operands are at most 2^63 − 1, so the sum cannot wrap).
std::expected<std::uint64_t, Error> ledger_sum(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  if (sum > Usd::kMax) return std::unexpected(Error::AmountOverflow);
  return sum;
}

// ⌊balance × bps ÷ 10,000⌋ without overflow.
Usd bps_share(Usd balance, std::uint16_t bps) {
  // The product can exceed 64 bits, hence the wide type; with bps at most 10,000 the quotient
  // never exceeds the balance. For 999 micros at 250 bps, 249,750 ÷ 10,000 gives 24.
  const unsigned __int128 product = static_cast<unsigned __int128>(balance.micros()) * bps;
  return Usd::from_micros(static_cast<std::uint64_t>(product / 10000));
}

}  // namespace

// Recomputes the live quote's figures from the offer and its premium and requires the exchange's
// own figures to match exactly, so a quote whose terms are understood differently here is refused
// rather than used as the basis for a replacement.
std::expected<std::optional<CurrentQuote>, Error> CurrentQuote::between(
    const exchange::custom::maker::Rfq& earlier, const exchange::custom::maker::FreshRisk& risk,
    const exchange::custom::maker::Rfq& later) {
  const auto now = risk.server_now(later.as_of);
  if (!now) return std::unexpected(Error::FreshReadUnavailable);
  // Server times 100, 105 and 110 pass, as do equal ones; a snapshot at 120 with the later read at
  // 110 does not, because the reads no longer enclose it.
  if (earlier.as_of > risk.risk.as_of || risk.risk.as_of > later.as_of) {
    return std::unexpected(Error::InvalidExposure);
  }
  if (earlier.entry != later.entry) return std::unexpected(Error::InvalidExposure);

  const auto& entry = later.entry;
  // Reached only after the coherence checks, so the answer that there is no live quote is also
  // backed by two matching reads.
  if (!entry.quote || entry.quote->status != QuoteStatus::live) return std::nullopt;
  const auto& quote = *entry.quote;
  if (entry.status != RequestStatus::open && entry.status != RequestStatus::accepted) {
    return std::unexpected(Error::InvalidExposure);
  }
  if (quote.valid_until <= *now || entry.offer.window_ends_at <= *now ||
      quote.rfq_id != entry.offer.rfq_id) {
    return std::unexpected(Error::InvalidExposure);
  }

  const auto terms = QuoteRisk::for_offer(entry.offer, quote.premium_usd.to_string());
  if (!terms) return std::unexpected(terms.error());
  const auto reservation = terms->reservation();
  if (!reservation) return std::unexpected(reservation.error());

  const Side maker_side = terms->maker_sells ? Side::sell : Side::buy;
  if (quote.side != maker_side || quote.maker_fee_usd != reservation->maker_fee ||
      quote.required_collateral_usd != reservation->total) {
    return std::unexpected(Error::InvalidExposure);
  }
  const auto buyer_loss = Usd::parse(quote.losses.buyer_max_loss_usd);
  if (!buyer_loss) return std::unexpected(buyer_loss.error());
  if (*buyer_loss != terms->premium) return std::unexpected(Error::InvalidExposure);
  const auto seller_loss = Usd::parse(quote.losses.seller_max_loss_usd);
  if (!seller_loss) return std::unexpected(seller_loss.error());
  // The seller stands to lose the payout less the premium: 70 for a payout of 100 and a premium of
  // 30. A premium above the payout wraps the unsigned subtraction to a value beyond the ledger
  // range, which the next line refuses.
  const std::uint64_t seller_expected = terms->max_payout.micros() - terms->premium.micros();
  if (seller_expected > Usd::kMax) return std::unexpected(Error::AmountOverflow);
  if (seller_loss->micros() != seller_expected) return std::unexpected(Error::InvalidExposure);

  // The snapshot gives only account-wide totals, which may include quotes on other RFQs, so this
  // quote can be tested only as a lower bound.
  if (risk.risk.live_quote_count < 1 ||
      risk.risk.live_quote_required_collateral_usd < reservation->total) {
    return std::unexpected(Error::InvalidExposure);
  }
  return CurrentQuote{quote.rfq_id, quote.quote_id, quote.version, reservation->total};
}

std::expected<CoherentRead, Error> CoherentRead::create(exchange::custom::maker::FreshRisk risk,
                                                        std::optional<CurrentQuote> current,
                                                        std::int64_t floor) {
  if (!risk.server_now(floor)) return std::unexpected(Error::FreshReadUnavailable);
  return CoherentRead(std::move(risk), std::move(current), floor);
}

std::expected<Assessment, Error> assess(const State& state, const QuoteRisk& risk,
                                        const CoherentRead& read) {
  // `create` made the same check, but time has passed since, and the snapshot may have expired in
  // between.
  if (!read.risk().server_now(read.floor())) return std::unexpected(Error::FreshReadUnavailable);
  // `enter` refuses a pending entry too, but a review never reaches `enter` and relies on this
  // check.
  if (const auto found = state.entries.find(risk.rfq_id);
      found != state.entries.end() && found->second.pending) {
    return std::unexpected(Error::UpdatePending);
  }
  const auto reservation = risk.reservation();
  if (!reservation) return std::unexpected(reservation.error());

  const auto& snapshot = read.risk().risk;
  const auto balance =
      ledger_sum(snapshot.balance_available_usd.micros(), snapshot.balance_locked_usd.micros());
  if (!balance) return std::unexpected(balance.error());

  Usd current_reserved;
  if (const auto& current = read.current()) {
    if (current->rfq_id != risk.rfq_id) return std::unexpected(Error::InvalidExposure);
    // Also keeps the unsigned subtraction in the exposure sum below from wrapping.
    if (snapshot.live_quote_required_collateral_usd < current->reserved) {
      return std::unexpected(Error::InvalidMoney);
    }
    current_reserved = current->reserved;
  }

  // The account's exposure with this quote in place of the live one; pending admissions of other
  // RFQs count by what they hold, since the snapshot may not show them yet.
  auto exposure = ledger_sum(
      snapshot.live_quote_required_collateral_usd.micros() - current_reserved.micros(),
      snapshot.open_custom_position_collateral_usd.micros());
  if (exposure) exposure = ledger_sum(*exposure, reservation->total.micros());
  // With live quotes of 500 including this RFQ's 100, positions of 200, a new total of 150 and
  // another RFQ pending at 50, the exposure is 400 + 200 + 150 + 50 = 800. Settled entries add
  // nothing here. An overflow ends the loop and is returned after it.
  for (const auto& [rfq_id, entry] : state.entries) {
    if (!exposure) break;
    if (rfq_id != risk.rfq_id && entry.pending) exposure = ledger_sum(*exposure, entry.held.micros());
  }
  if (!exposure) return std::unexpected(exposure.error());

  Assessment out;
  out.as_of = snapshot.as_of;
  out.snapshot_expires_at = snapshot.snapshot_expires_at;
  out.balance = Usd::from_micros(*balance);
  out.collateral = reservation->collateral;
  out.maker_fee = reservation->maker_fee;
  out.total = reservation->total;
  out.current_reserved = current_reserved;
  out.aggregate_exposure = Usd::from_micros(*exposure);
  out.per_rfq_limit = bps_share(out.balance, state.per_rfq_bps);
  out.aggregate_limit = bps_share(out.balance, state.aggregate_bps);

  // A change that reserves no more than the live quote is always allowed.
  if (read.current() && out.total <= current_reserved) {
    // If a limit was lowered to 100 under a live quote of 300, a change to 250 still passes.
    // Requiring a live quote matters because `current_reserved` is also 0 without one, and a zero
    // total would otherwise count as reducing.
    out.reducing = true;
    return out;
  }
  if (out.per_rfq_limit < out.total) return std::unexpected(Error::PerRfqLimit);
  if (out.aggregate_limit < out.aggregate_exposure) return std::unexpected(Error::AggregateLimit);
  return out;
}

}  // namespace agent::rfq::limits::coherent

namespace agent::rfq::limits {

boost::asio::awaitable<std::expected<std::pair<coherent::Assessment, Admission>, Error>>
Book::admit_coherent(QuoteRisk risk, coherent::Read read) {
  // Held through `enter` so that concurrent admissions cannot both use the same headroom: with an
  // aggregate limit of 100 and two new quotes of 60, the second sees the first's pending 60 and
  // fails at 120.
  auto guard = co_await mutex_.lock();
  const auto coherent_read = co_await read();
  if (!coherent_read) co_return std::unexpected(coherent_read.error());
  auto assessment = coherent::assess(state_, risk, *coherent_read);
  if (!assessment) co_return std::unexpected(assessment.error());
  // Passes on the live quote's reservation so the pending entry can hold the larger of the two
  // amounts.
  auto admission = enter(state_, risk.rfq_id, assessment->total, assessment->current_reserved);
  if (!admission) co_return std::unexpected(admission.error());
  co_return std::pair(std::move(*assessment), std::move(*admission));
}

boost::asio::awaitable<std::expected<coherent::Assessment, Error>> Book::review_coherent(
    QuoteRisk risk, coherent::Read read) {
  // Keeps entries and limits still during the read and the assessment. The lock is released on
  // return and nothing is reserved, so a later admission has to assess afresh and may decide
  // differently.
  auto guard = co_await mutex_.lock();
  const auto coherent_read = co_await read();
  if (!coherent_read) co_return std::unexpected(coherent_read.error());
  co_return coherent::assess(state_, risk, *coherent_read);
}

}  // namespace agent::rfq::limits
