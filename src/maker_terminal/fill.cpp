/*
 * Maps fills and their contract terms to JSON objects through one field table per struct. A fill's
 * leg is nested as an object of its own.
 */
#include "maker_terminal/fill.hpp"

#include "util/json/json.hpp"

namespace maker_terminal {

// The table is built on the first call and shared afterwards, so the returned reference stays
// valid for later callers.
const util::json::Record<Leg>& json_record(util::json::Tag<Leg>) {
  static const auto record = util::json::Record<Leg>("Leg")
                                 .required("source", &Leg::source)
                                 .required("asset", &Leg::asset)
                                 .required("comparison", &Leg::comparison)
                                 .required("strike", &Leg::strike)
                                 .required("expiryMs", &Leg::expiry_ms);
  return record;
}

// Price and fee are text members, so they pass through without conversion to floating point. Every
// field is required, including the leg.
const util::json::Record<Fill>& json_record(util::json::Tag<Fill>) {
  static const auto record = util::json::Record<Fill>("Fill")
                                 .required("id", &Fill::id)
                                 .required("displayId", &Fill::display_id)
                                 .required("contractId", &Fill::contract_id)
                                 .required("role", &Fill::role)
                                 .required("filledAtMs", &Fill::filled_at_ms)
                                 .required("leg", &Fill::leg)
                                 .required("quantity", &Fill::quantity)
                                 .required("price", &Fill::price)
                                 .required("feeUsd", &Fill::fee_usd);
  return record;
}

}  // namespace maker_terminal
