#pragma once

// The JSON Schema check for everything the program exchanges with the exchange's custom market,
// by document name ("custom_rfq_offer", "custom_envelope", "maker_risk_settings" …), over the
// validators that the registry builds once per process from the embedded documents.
//
// Answers are whole sentences: the registry's build failure (the same on every call once the
// build has failed), "Unsupported custom schema", "Exchange sent an invalid custom message", and
// for `decode` "Invalid custom message shape". Nothing else of a refusal is passed on.

#include <concepts>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/json/json.hpp"
#include "util/result.hpp"

namespace exchange::custom {
struct Capabilities;
}  // namespace exchange::custom

namespace exchange::custom::schema {

// Checks a value against the named document; the value is not changed. Safe from any thread; the
// first call builds the registry.
util::Status validate(std::string_view name, const nlohmann::json& value);

// A record that `decode` produces: one with its own reader in the JSON kit (a `json_record`
// declaration, or any other codec of util/json).
template <typename Record>
concept Decodable = requires(const nlohmann::json& value) {
  { util::json::decode<Record>(value) } -> std::same_as<util::Result<Record>>;
};

// Validates the value against the named document, then reads the record from it. A refusal of
// `validate` comes back unchanged; a valid value that the record's reader refuses gives "Invalid
// custom message shape" (the reader's own message is not passed on).
template <Decodable Record>
util::Result<Record> decode(std::string_view name, nlohmann::json value) {
  if (auto valid = validate(name, value); !valid) return std::unexpected(std::move(valid.error()));
  auto record = util::json::decode<Record>(value);
  if (!record) return util::fail("Invalid custom message shape");
  return std::move(*record);
}

// The same for `value`, a part of the parsed `text`: the reader also refuses a key that the text
// gave twice in one of the record's objects.
template <Decodable Record>
util::Result<Record> decode(std::string_view name, const util::json::ParsedText& text,
                            const nlohmann::json& value) {
  if (auto valid = validate(name, value); !valid) return std::unexpected(std::move(valid.error()));
  auto record = util::json::decode<Record>(text, value);
  if (!record) return util::fail("Invalid custom message shape");
  return std::move(*record);
}

// Checks the catalog's custom-market capability block (the `custom_rfqs` member of its
// `capabilities`) and reads it. Refusals: the capability validator's build sentence, or "Invalid
// custom capability" (the block fails its schema, the reader refuses it, or its live-quote cap is
// 0). Safe from any thread; the first call builds the capability validator.
util::Result<Capabilities> capability(nlohmann::json value);

}  // namespace exchange::custom::schema
