#pragma once

// The failure of creating an RFQ. Never serialised: the Take lane turns it into a sentence.

#include <memory>
#include <string>

#include "exchange/custom/ack.hpp"

namespace exchange::custom::gateway::create {

struct CreateError {
  enum class Kind {
    InvalidRequest,   // the payload could not be built or failed its schema; nothing was sent
    InvalidResponse,  // a success status whose answer could not be read; it may well exist
    StatusMismatch,   // the answer or the confirming read names another operation or request
    Unavailable,      // anything else; the outcome is unknown
    Refused,          // acknowledged with status "error"; `refusal` holds the acknowledgment
  };

  Kind kind = Kind::Unavailable;
  std::shared_ptr<const Ack> refusal;  // only for Refused

  // Classifies a sentence of the gateway (compared exactly).
  static CreateError read(std::string sentence);
};

}  // namespace exchange::custom::gateway::create
