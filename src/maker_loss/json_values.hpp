#pragma once

// Reading the loss-limit documents as plain JSON values: a member that may be missing, a flag that
// must be the JSON value true, and value equality that tells number kinds apart (3600.0 is not
// 3600) at every depth.

#include <string_view>

#include <nlohmann/json.hpp>

namespace maker_loss::json_values {

// The member, or null when it is missing or the value is not an object.
inline const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

inline bool is_true(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json& value = member(object, key);
  return value.is_boolean() && value.get<bool>();
}

// Object keys are held in byte order, so equal values print alike; integers of either sign kind
// compare by value.
inline bool same(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_primitive() && b.is_primitive() && a.is_number_float() == b.is_number_float()) {
    return a == b;
  }
  return a.type() == b.type() && a.dump() == b.dump();
}

}  // namespace maker_loss::json_values
