/*
 * Gives pricing errors their wire form. One table ties each code to its text, and code_text, the
 * JSON record and to_text all rest on it, so a code reads the same wherever it appears.
 */
#include "agent/rfq/orchestration/error.hpp"

#include "util/json/json.hpp"

namespace agent::rfq::orchestration {

const util::json::Enum<Code>& json_enum(util::json::Tag<Code>) {
  // Built once, on the first call, and shared from then on. A new Code needs its row here as well
  // as its enumerator.
  static const util::json::Enum<Code> table{
      {Code::invalid_scope, "invalid_scope"},
      {Code::capability_denied, "capability_denied"},
      {Code::unavailable, "unavailable"},
      {Code::stopped, "stopped"},
      {Code::resume_required, "resume_required"},
      {Code::awaiting_request_approval, "awaiting_request_approval"},
      {Code::choice_required, "choice_required"},
      {Code::unsupported_cli, "unsupported_cli"},
      {Code::capacity, "capacity"},
      {Code::already_active, "already_active"},
      {Code::expired, "expired"},
      {Code::cancelled, "cancelled"},
      {Code::policy_refusal, "policy_refusal"},
      {Code::quote_transport_unavailable, "quote_transport_unavailable"},
      {Code::live_quote_limit, "live_quote_limit"},
      {Code::usage_limit, "usage_limit"},
      {Code::authentication, "authentication"},
      {Code::process, "process"},
  };
  return table;
}

std::string_view code_text(Code code) {
  return json_enum(util::json::Tag<Code>{}).text(code);
}

const util::json::Record<Error>& json_record(util::json::Tag<Error>) {
  static const auto record = util::json::Record<Error>("Error")
                                 .required("code", &Error::code)
                                 .optional("reason", &Error::reason, util::json::Absent::omit);
  return record;
}

// A stray reason on another code is dropped by rebuilding the error from its code. The rebuilt
// error has no reason, so the call recurses at most once.
std::string to_text(const Error& error) {
  // Only a policy refusal carries its reason.
  if (error.code != Code::policy_refusal && error.reason) return to_text(Error(error.code));
  return util::json::to_text(error);
}

}  // namespace agent::rfq::orchestration
