/*
 * Answers checks by document name from the process-wide registry, and reads a capability block
 * through a separate validator: first the schema, then the decoding, then the cap.
 */
#include "exchange/custom/schema/schema.hpp"

#include "exchange/custom/capabilities.hpp"
#include "exchange/custom/schema/capability_validator.hpp"
#include "exchange/custom/schema/registry.hpp"

namespace exchange::custom::schema {

util::Status validate(std::string_view name, const nlohmann::json& value) {
  return validators().validate(name, value);
}

util::Result<Capabilities> capability(nlohmann::json value) {
  const auto& validator = capability_fragment::validator();
  if (!validator) return util::fail(validator.error());
  constexpr const char* kInvalid = "Invalid custom capability";
  if (!validator->is_valid(value)) return util::fail(kInvalid);
  auto record = util::json::decode<Capabilities>(value);
  if (!record) return util::fail(kInvalid);
  // Tested on the decoded record, so a cap of 0 is refused even when schema and reader both accept
  // it.
  if (record->max_live_quotes_cap == 0u) return util::fail(kInvalid);
  return std::move(*record);
}

}  // namespace exchange::custom::schema
