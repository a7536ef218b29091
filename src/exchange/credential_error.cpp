/*
 * Gives each credential refusal two texts: a full sentence for the user and the short word used in
 * JSON.
 */
#include "exchange/credential_error.hpp"

#include "util/json/json.hpp"

namespace exchange {

std::string_view user_text(CredentialError error) {
  switch (error) {
    case CredentialError::unauthorized:
      return "This device credential is no longer authorized. Sign in again.";
    case CredentialError::key_revoked:
      return "This device was disconnected from your account (key revoked). Sign in again.";
  }
  // Reached only by a value outside the two enumerators; the caller then gets an empty view.
  return {};
}

const util::json::Enum<CredentialError>& json_enum(util::json::Tag<CredentialError>) {
  static const util::json::Enum<CredentialError> table{
      {CredentialError::unauthorized, "unauthorized"},
      {CredentialError::key_revoked, "key_revoked"}};
  return table;
}

}  // namespace exchange
