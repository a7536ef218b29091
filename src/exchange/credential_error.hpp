#pragma once

// Why the exchange refused the device credential. Written and read as exactly "unauthorized" or
// "key_revoked"; any other text or type does not read.

#include <string_view>

#include "util/json/fwd.hpp"

namespace exchange {

enum class CredentialError { unauthorized, key_revoked };

// The sentence the user sees: "This device credential is no longer authorized. Sign in again." or
// "This device was disconnected from your account (key revoked). Sign in again."
std::string_view user_text(CredentialError error);

const util::json::Enum<CredentialError>& json_enum(util::json::Tag<CredentialError>);

}  // namespace exchange
