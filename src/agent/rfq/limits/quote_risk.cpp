/*
 * Works out the money one quote ties up. for_offer turns the offer and the premium text into exact
 * micro-USD amounts, and reservation then derives collateral, fee and total from them in integer
 * arithmetic. Since QuoteRisk is a plain aggregate that can also be filled in directly,
 * reservation checks the id and the amounts itself. Each check protects the unsigned arithmetic
 * after it, so their order matters.
 */
#include "agent/rfq/limits/quote_risk.hpp"

#include "agent/rfq/limits/usd_json.hpp"
#include "exchange/custom/offer.hpp"
#include "util/json/json.hpp"

namespace agent::rfq::limits {

namespace {

// Code points below 32 and from 127 to 159, the last as their two-byte UTF-8 forms (C2 80 to
// C2 9F); other bytes of the text are not control characters.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 32 || byte == 127) return true;
    // A C2 as the last byte has no successor to look at and passes; C2 A0, the no-break space,
    // passes too.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

const util::json::Record<Reservation>& json_record(util::json::Tag<Reservation>) {
  static const auto record = util::json::Record<Reservation>("Reservation")
                                 .required("collateral", &Reservation::collateral)
                                 .required("makerFee", &Reservation::maker_fee)
                                 .required("total", &Reservation::total);
  return record;
}

std::expected<QuoteRisk, Error> QuoteRisk::for_offer(const exchange::custom::Offer& offer,
                                                     std::string_view premium) {
  const auto max_payout = Usd::parse(offer.contract.computed.max_payout_usd);
  if (!max_payout) return std::unexpected(max_payout.error());
  const auto price = Usd::parse(premium);
  if (!price) return std::unexpected(price.error());
  return QuoteRisk{offer.rfq_id, *max_payout, *price,
                   offer.side == exchange::custom::Side::buy};
}

std::expected<Reservation, Error> QuoteRisk::reservation() const {
  if (rfq_id.empty() || rfq_id.size() > 128 || has_control(rfq_id)) {
    return std::unexpected(Error::InvalidExposure);
  }
  // Must come before the subtraction below, which would wrap to a huge unsigned value. Equal
  // amounts pass and leave a seller with zero collateral.
  if (max_payout < premium) return std::unexpected(Error::InvalidMoney);
  const std::uint64_t collateral =
      maker_sells ? max_payout.micros() - premium.micros() : premium.micros();
  if (collateral > Usd::kMax) return std::unexpected(Error::AmountOverflow);
  // Dividing first avoids the overflow that adding 99 before the division could cause. A premium
  // of 1,000,050 micro-USD gives 10,000 plus 1 for the remainder, so 10,001.
  const std::uint64_t fee = premium.micros() / 100 + (premium.micros() % 100 != 0 ? 1 : 0);
  // Written as a subtraction so the test itself cannot overflow; the check on collateral above
  // keeps the right side from wrapping.
  if (fee > Usd::kMax - collateral) return std::unexpected(Error::AmountOverflow);
  return Reservation{Usd::from_micros(collateral), Usd::from_micros(fee),
                     Usd::from_micros(collateral + fee)};
}

}  // namespace agent::rfq::limits
