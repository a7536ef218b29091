#pragma once

// The failure of creating an RFQ. Never serialised: the Take lane turns it into a sentence.

#include <memory>
#include <optional>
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
    Unsent,           // no byte of the request left (lookup, connection, proxy or TLS failed)
    Declined,         // a 4xx answer with the exchange's error body: nothing was created
  };

  Kind kind = Kind::Unavailable;
  std::shared_ptr<const Ack> refusal;  // only for Refused
  std::optional<std::string> rule;     // Declined: the body's rule, when it is a reason rule

  // Classifies a sentence of the gateway (compared exactly).
  static CreateError read(std::string sentence);
};

}  // namespace exchange::custom::gateway::create
