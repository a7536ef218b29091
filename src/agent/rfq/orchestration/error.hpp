#pragma once

// The outcome codes of pricing one routed RFQ. Failures on the pricing road travel as these codes,
// never as texts: the Make lane and the agent see the code alone (a policy refusal adds its
// reason). JSON: {"code": "<code>"} and, for policy_refusal only, "reason" after it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/rfq/policy/evaluate/refusal.hpp"
#include "util/json/fwd.hpp"

namespace agent::rfq::orchestration {

// In declaration order; never renumbered.
enum class Code : std::uint8_t {
  invalid_scope,               // scope, terms or quote terms are not what was priced, or malformed
  capability_denied,           // outside what the Make lane or the user's limits allow
  unavailable,                 // a needed service, fact or resource is not available now
  stopped,                     // the exchange stop or a pool pause is in force
  resume_required,             // the Make publication gate is not enabled
  awaiting_request_approval,   // the handling mode wants the user's approval of the request
  choice_required,             // no handling mode has been chosen for the request
  unsupported_cli,             // no agent program qualifies for AI pricing
  capacity,                    // the pool is full
  already_active,              // the RFQ already has a job
  expired,                     // the quote window or a deadline has passed
  cancelled,                   // the job was cancelled
  policy_refusal,              // the reviewed policy refused, with the reason
  quote_transport_unavailable, // no quote sink, or the quote did not reach it
  live_quote_limit,            // the maximum of live quotes is reached
  usage_limit,                 // the agent program reported a usage limit
  authentication,              // the agent program reported an authentication failure
  process,                     // the agent program failed
};

// "invalid_scope", "capability_denied", … as in the table above.
std::string_view code_text(Code code);

struct Error {
  Code code = Code::unavailable;
  // Present exactly for policy_refusal.
  std::optional<policy::evaluate::Refusal> reason;

  Error() = default;
  Error(Code c) : code(c) {}  // NOLINT: a code is an error
  static Error policy_refusal(policy::evaluate::Refusal refusal) {
    Error out(Code::policy_refusal);
    out.reason = refusal;
    return out;
  }

  bool operator==(const Error&) const = default;
};

// Compact JSON text of the error; cannot fail.
std::string to_text(const Error& error);

const util::json::Enum<Code>& json_enum(util::json::Tag<Code>);
const util::json::Record<Error>& json_record(util::json::Tag<Error>);

}  // namespace agent::rfq::orchestration
