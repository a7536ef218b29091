/*
 * Turns priced terms and a risk assessment into the figures a user approves, and later decides
 * whether that approval still stands. hash_terms condenses a draft's terms into a digest,
 * from_assessment fills in the reviewed figures, and authorizes compares them with fresh ones when
 * the quote is to be published. Amounts that can be negative are kept as text from signed_money,
 * whose single spelling per amount lets authorizes compare them as plain strings.
 */
#include "lane_b/make/types/quote.hpp"

#include <limits>

#include "agent/rfq/limits/usd_json.hpp"
#include "util/json/json.hpp"
#include "util/sha256.hpp"

namespace lane_b::make::types {

using util::json::Record;
using util::json::Tag;

namespace {
constexpr std::int64_t kAuthorityMs = 60'000;
}

// -1250000 splits into whole 1 and fraction 250000 and gives "-1.250000"; 5 gives "0.000005" and 0
// gives "0.000000".
std::string signed_money(__int128 micros) {
  const bool negative = micros < 0;
  // The lowest 128-bit value has no positive counterpart, so negating it directly would overflow.
  // Adding one first, negating, and adding the one back in unsigned arithmetic reaches its
  // magnitude.
  unsigned __int128 magnitude =
      negative ? static_cast<unsigned __int128>(-(micros + 1)) + 1 : static_cast<unsigned __int128>(micros);
  const auto whole = magnitude / 1'000'000;
  const auto fraction = static_cast<unsigned>(magnitude % 1'000'000);
  std::string digits;
  auto rest = whole;
  // Peels off the last digit each round and puts it in front. The body runs at least once, so an
  // amount below one dollar still gets its leading "0".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rest % 10)));
    rest /= 10;
  } while (rest != 0);
  std::string frac = std::to_string(fraction);
  // Pads on the left to six digits. Without it 1000005 micros would read "1.5" instead of
  // "1.000005".
  frac.insert(frac.begin(), 6 - frac.size(), '0');
  return (negative ? "-" : "") + digits + "." + frac;
}

// The writer emits members in the order of these calls, so reordering them changes every hash. The
// order of the bands counts too. The draft's revision is not included, so two revisions with the
// same terms share a hash.
std::string QuoteDraft::hash_terms(const std::vector<exchange::custom::Band>& bands, Usd premium,
                                   std::int64_t valid_until) {
  util::json::TextWriter w;
  w.begin_object();
  w.key("bands");
  w.begin_array();
  for (const auto& band : bands) {
    w.begin_object();
    w.key("asset");
    // Band values go in as their own text, not as numbers, so "50" and "50.0" hash differently, in
    // line with draft equality.
    w.string(band.asset);
    w.key("max_move_bps");
    w.string(band.max_move_bps);
    w.key("ref_price");
    w.string(band.ref_price);
    w.end_object();
  }
  w.end_array();
  w.key("premiumUsd");
  w.string(premium.to_string());
  w.key("validUntil");
  w.integer(valid_until);
  w.end_object();
  return util::sha256::hex(w.take());
}

const Record<QuoteDraft>& json_record(Tag<QuoteDraft>) {
  using D = QuoteDraft;
  static const auto record = Record<D>("QuoteDraft")
                                 .required("revision", &D::revision)
                                 .required("termsHash", &D::terms_hash)
                                 .required("premiumUsd", &D::premium_usd)
                                 .required("validUntil", &D::valid_until)
                                 .required("bands", &D::bands)
                                 .array_form();
  return record;
}

QuoteRiskReview QuoteRiskReview::from_assessment(const agent::rfq::limits::QuoteRisk& risk,
                                                 const agent::rfq::limits::coherent::Assessment& a) {
  // Widened before any arithmetic, so the sums and differences below are not bound by the width of
  // micros() and can go below zero.
  const auto premium = static_cast<__int128>(risk.premium.micros());
  const auto fee = static_cast<__int128>(a.maker_fee.micros());
  QuoteRiskReview out;
  out.version = 1;
  out.as_of = a.as_of;
  out.balance_usd = a.balance;
  out.collateral_usd = a.collateral;
  out.maker_fee_usd = a.maker_fee;
  // A selling maker receives the premium less the fee, a buying one pays both. Premium 10 and fee
  // 0.25 give "9.750000" when selling and "-10.250000" when buying.
  out.net_premium_usd = signed_money(risk.maker_sells ? premium - fee : -(premium + fee));
  out.reservation_usd = a.total;
  out.per_rfq_limit_usd = a.per_rfq_limit;
  // Turns negative when the reservation exceeds the limit: limit 100 and total 120 give
  // "-20.000000".
  out.per_rfq_headroom_usd = signed_money(static_cast<__int128>(a.per_rfq_limit.micros()) -
                                          static_cast<__int128>(a.total.micros()));
  out.aggregate_exposure_after_usd = a.aggregate_exposure;
  out.aggregate_limit_usd = a.aggregate_limit;
  out.aggregate_headroom_usd =
      signed_money(static_cast<__int128>(a.aggregate_limit.micros()) -
                   static_cast<__int128>(a.aggregate_exposure.micros()));
  out.reducing_existing_exposure = a.reducing;
  return out;
}

// The caller must pass figures that are current, because fresh.as_of is not examined; only the age
// of the reviewed figures is.
bool QuoteRiskReview::authorizes(const QuoteRiskReview& fresh, std::int64_t now) const {
  if (version != 1 || fresh.version != 1) return false;
  if (as_of > now) return false;
  // Has to come before the addition in the next test, which would otherwise overflow for an as_of
  // near the top of the range.
  if (as_of > std::numeric_limits<std::int64_t>::max() - kAuthorityMs) return false;
  // The end is exclusive: figures taken at 1000000 still authorise at 1059999 and no longer at
  // 1060000.
  if (now >= as_of + kAuthorityMs) return false;
  // Demands equality, not merely figures that are no worse: a balance that rose by one
  // micro-dollar also ends the approval.
  return balance_usd == fresh.balance_usd && collateral_usd == fresh.collateral_usd &&
         maker_fee_usd == fresh.maker_fee_usd && net_premium_usd == fresh.net_premium_usd &&
         reservation_usd == fresh.reservation_usd &&
         per_rfq_limit_usd == fresh.per_rfq_limit_usd &&
         per_rfq_headroom_usd == fresh.per_rfq_headroom_usd &&
         aggregate_exposure_after_usd == fresh.aggregate_exposure_after_usd &&
         aggregate_limit_usd == fresh.aggregate_limit_usd &&
         aggregate_headroom_usd == fresh.aggregate_headroom_usd &&
         reducing_existing_exposure == fresh.reducing_existing_exposure;
}

const Record<QuoteRiskReview>& json_record(Tag<QuoteRiskReview>) {
  using R = QuoteRiskReview;
  static const auto record =
      Record<R>("QuoteRiskReview")
          .required("version", &R::version)
          .required("asOf", &R::as_of)
          .required("balanceUsd", &R::balance_usd)
          .required("collateralUsd", &R::collateral_usd)
          .required("makerFeeUsd", &R::maker_fee_usd)
          .required("netPremiumUsd", &R::net_premium_usd)
          .required("reservationUsd", &R::reservation_usd)
          .required("perRfqLimitUsd", &R::per_rfq_limit_usd)
          .required("perRfqHeadroomUsd", &R::per_rfq_headroom_usd)
          .required("aggregateExposureAfterUsd", &R::aggregate_exposure_after_usd)
          .required("aggregateLimitUsd", &R::aggregate_limit_usd)
          .required("aggregateHeadroomUsd", &R::aggregate_headroom_usd)
          .required("reducingExistingExposure", &R::reducing_existing_exposure)
          .array_form();
  return record;
}

// Only the risk is optional. A review can therefore exist without figures, and code that wants to
// call authorizes must first check that they are there.
const Record<QuoteReview>& json_record(Tag<QuoteReview>) {
  using V = QuoteReview;
  static const auto record = Record<V>("QuoteReview")
                                 .required("token", &V::token)
                                 .required("rfqId", &V::rfq_id)
                                 .required("requestToken", &V::request_token)
                                 .required("configurationRevision", &V::configuration_revision)
                                 .required("draft", &V::draft)
                                 .optional("risk", &V::risk)
                                 .array_form();
  return record;
}

}  // namespace lane_b::make::types
