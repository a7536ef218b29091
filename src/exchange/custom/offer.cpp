/*
 * Defines an offer's JSON form and derives its fingerprint from it, so a change to the keys or
 * their order below also changes the fingerprints.
 */
#include "exchange/custom/offer.hpp"

#include "util/json/json.hpp"
#include "util/sha256.hpp"

namespace exchange::custom {

const util::json::Record<Offer>& json_record(util::json::Tag<Offer>) {
  static const auto record =
      util::json::Record<Offer>("Offer")
          .required("rfq_id", &Offer::rfq_id)
          .required("contract", &Offer::contract)
          .required("side", &Offer::side)
          .required("window_ends_at", &Offer::window_ends_at)
          .optional("taker_tier", &Offer::taker_tier, util::json::Absent::omit)
          .skip_unknown();
  return record;
}

// Decimals are hashed as text: offers differing only in "1.5" against "1.50" get different
// fingerprints.
std::string fingerprint(const Offer& offer) { return util::sha256::hex(util::json::to_text(offer)); }

}  // namespace exchange::custom
