#pragma once

// The credential rule applied to the exchange's HTTP replies (a refused WebSocket upgrade, every
// HTTP read, the HTTP cancel-all): only a 401 whose body reads as an ErrorBody is a credential
// error.

#include <optional>
#include <string_view>

#include "exchange/credential_error.hpp"
#include "util/json/fwd.hpp"

namespace exchange::protocol::credential_error {

// The body of an exchange error reply, read straight from its bytes for its "code" only: other
// keys are ignored whatever their value, a repeated "code" or trailing text makes it unreadable,
// and only the two credential codes read.
struct ErrorBody {
  CredentialError code = CredentialError::unauthorized;

  bool operator==(const ErrorBody&) const = default;
};

// The credential error of a reply, or none (a status other than 401, or a body that does not read
// as an ErrorBody). Never fails.
std::optional<CredentialError> classify(int status, std::string_view body);

const util::json::Record<ErrorBody>& json_record(util::json::Tag<ErrorBody>);

}  // namespace exchange::protocol::credential_error
