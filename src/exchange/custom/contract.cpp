/*
 * Ties the two halves of a Contract to the required keys "structure" and "computed", in a single
 * static record that every caller shares by reference.
 */
#include "exchange/custom/contract.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

const util::json::Record<Contract>& json_record(util::json::Tag<Contract>) {
  static const auto record = util::json::Record<Contract>("Contract")
                                 .required("structure", &Contract::structure)
                                 .required("computed", &Contract::computed)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

}  // namespace exchange::custom
