#include "exchange/custom/offer.hpp"

#include "util/json/json.hpp"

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

}  // namespace exchange::custom
