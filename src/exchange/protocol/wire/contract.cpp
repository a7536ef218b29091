/*
 * Judges a contract's values and turns an accepted contract into its display form, and declares
 * how legs and contracts are read from JSON. Reading a record says nothing yet about its values:
 * validate_contract has to pass before the single leg may be relied on, and the display conversion
 * runs it first for that reason.
 */
#include "exchange/protocol/wire/contract.hpp"

#include "exchange/protocol/wire/asset_name.hpp"
#include "exchange/protocol/wire/values.hpp"
#include "util/json/json.hpp"

namespace exchange::protocol::wire {

util::Status validate_contract(const Contract& c) {
  // The count is tested before any front(), which is undefined on an empty vector; the
  // short-circuit of && keeps that order.
  const bool valid = c.payoff == "binary" && c.combine == "all" && c.legs.size() == 1 &&
                     AssetName::valid(c.legs.front().asset) &&
                     (c.legs.front().op == ">=" || c.legs.front().op == "<=") &&
                     decimal(c.legs.front().strike) && safe_instant(c.legs.front().T);
  if (!valid) return util::fail(std::string(kInvalidMessage));
  return {};
}

util::Result<ContractDisplay> contract(const Contract& c) {
  if (auto valid = validate_contract(c); !valid) return util::fail(std::move(valid.error()));
  const Leg& leg = c.legs.front();
  auto expiry = utc(leg.T);
  // T has already passed its range check, but the conversion to text reports a failure of its own,
  // which is passed on unchanged.
  if (!expiry) return util::fail(std::move(expiry.error()));
  // Only ">=" and "<=" get this far, so anything but ">=" means below: a leg with "<=" gives below
  // = true.
  return ContractDisplay{leg.asset, leg.strike, std::move(*expiry), leg.op != ">="};
}

const util::json::Record<Leg>& json_record(util::json::Tag<Leg>) {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const auto record = util::json::Record<Leg>("Leg")
                                 .required("source", &Leg::source)
                                 .required("asset", &Leg::asset)
                                 .required("op", &Leg::op)
                                 .required("strike", &Leg::strike)
                                 .required("T", &Leg::T)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

const util::json::Record<Contract>& json_record(util::json::Tag<Contract>) {
  static const auto record = util::json::Record<Contract>("Contract")
                                 .required("payoff", &Contract::payoff)
                                 .required("combine", &Contract::combine)
                                 .required("legs", &Contract::legs)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

}  // namespace exchange::protocol::wire
