/*
 * Checks the status before parsing anything, then decodes the body through the record defined at
 * the end and returns only its code.
 */
#include "exchange/protocol/credential_error.hpp"

#include "util/json/json.hpp"

namespace exchange::protocol::credential_error {

std::optional<CredentialError> classify(int status, std::string_view body) {
  // A 403 carrying a credential code still yields none.
  if (status != 401) return std::nullopt;
  auto read = util::json::decode_text<ErrorBody>(body);
  if (!read) return std::nullopt;
  return read->code;
}

const util::json::Record<ErrorBody>& json_record(util::json::Tag<ErrorBody>) {
  static const auto record =
      util::json::Record<ErrorBody>("ErrorBody").required("code", &ErrorBody::code).skip_unknown();
  return record;
}

}  // namespace exchange::protocol::credential_error
