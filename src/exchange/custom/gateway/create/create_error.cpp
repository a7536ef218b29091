/*
 * Sorts a gateway failure sentence into InvalidResponse, StatusMismatch or, for any other text,
 * Unavailable; rewording a sentence where it is produced therefore changes its kind here.
 */
#include "exchange/custom/gateway/create/create_error.hpp"

namespace exchange::custom::gateway::create {

CreateError CreateError::read(std::string sentence) {
  if (sentence == "Invalid custom response" || sentence == "Invalid custom message shape" ||
      sentence == "Exchange sent an invalid custom message") {
    return CreateError{Kind::InvalidResponse, nullptr, std::nullopt};
  }
  if (sentence == "Custom request status did not match") {
    return CreateError{Kind::StatusMismatch, nullptr, std::nullopt};
  }
  return CreateError{Kind::Unavailable, nullptr, std::nullopt};
}

}  // namespace exchange::custom::gateway::create
