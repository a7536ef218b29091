/*
 * Maps the pair of loss bounds to JSON.
 */
#include "exchange/custom/losses.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

const util::json::Record<Losses>& json_record(util::json::Tag<Losses>) {
  // Keep the buyer first: an array has no keys, and both bounds are strings, so a swap would go
  // unnoticed.
  static const auto record = util::json::Record<Losses>("Losses")
                                 .required("buyer_max_loss_usd", &Losses::buyer_max_loss_usd)
                                 .required("seller_max_loss_usd", &Losses::seller_max_loss_usd)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

}  // namespace exchange::custom
