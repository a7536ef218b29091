#include "exchange/custom/schema/schema.hpp"

#include "exchange/custom/schema/registry.hpp"

namespace exchange::custom::schema {

util::Status validate(std::string_view name, const nlohmann::json& value) {
  return validators().validate(name, value);
}

}  // namespace exchange::custom::schema
