/*
 * Maps the exchange's error body to JSON members and sorts a code text into the kinds that the
 * protocol state acts on. The two steps are independent: reading a body takes the code as plain
 * text, so an unfamiliar code still decodes, and a caller of classify has to treat none as an
 * ordinary answer.
 */
#include "exchange/protocol/wire/api_error.hpp"

#include "util/json/json.hpp"

namespace exchange::protocol::wire {

std::optional<ApiErrorKind> ApiError::classify(std::string_view code) {
  if (code == "rate_limited") return ApiErrorKind::rate_limited;
  if (code == "validation") return ApiErrorKind::validation;
  if (code == "price_unavailable") return ApiErrorKind::price_unavailable;
  if (code == "intent_unclear") return ApiErrorKind::intent_unclear;
  if (code == "intent_unavailable") return ApiErrorKind::intent_unavailable;
  return std::nullopt;
}

// Only code and detail must be there. The other five fields stay none when absent, so a missing
// retry_after_ms can be told apart from a wait of 0.
const util::json::Record<ApiError>& json_record(util::json::Tag<ApiError>) {
  static const auto record = util::json::Record<ApiError>("ApiError")
                                 .required("code", &ApiError::code)
                                 .required("detail", &ApiError::detail)
                                 .optional("asset", &ApiError::asset)
                                 .optional("field", &ApiError::field)
                                 .optional("point", &ApiError::point)
                                 .optional("rule", &ApiError::rule)
                                 .optional("retry_after_ms", &ApiError::retry_after_ms)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

}  // namespace exchange::protocol::wire
