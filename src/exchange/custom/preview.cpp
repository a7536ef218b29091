/*
 * Maps a preview to its one required key, `contract`, whose content is read by the contract's own
 * table.
 */
#include "exchange/custom/preview.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

const util::json::Record<Preview>& json_record(util::json::Tag<Preview>) {
  static const auto record = util::json::Record<Preview>("Preview")
                                 .required("contract", &Preview::contract)
                                 .skip_unknown();
  return record;
}

}  // namespace exchange::custom
