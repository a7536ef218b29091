/*
 * Decodes the capability through its schema and record table, reducing a failure at either stage
 * to an empty optional so that the reason goes no further.
 */
#include "exchange_maker_risk/capability.hpp"

#include "exchange/custom/schema/schema.hpp"
#include "util/json/json.hpp"

namespace exchange_maker_risk {

std::optional<Capability> Capability::decode(const nlohmann::json& value) {
  auto read = exchange::custom::schema::decode<Capability>("maker_risk_capability", value);
  if (!read) return std::nullopt;
  return *read;
}

const util::json::Record<Capability>& json_record(util::json::Tag<Capability>) {
  // Keys beyond these three do not make the record fail, but a missing one does.
  static const auto record = util::json::Record<Capability>("Capability")
                                 .required("available", &Capability::available)
                                 .required("read_allowed", &Capability::read_allowed)
                                 .required("write_allowed", &Capability::write_allowed)
                                 .skip_unknown();
  return record;
}

}  // namespace exchange_maker_risk
