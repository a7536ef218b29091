/*
 * Gives the refusal type and its code their JSON forms and builds the three refusals that need no
 * choice of sentence. Both JSON descriptions are function-local statics: the first call builds
 * them, even under concurrent callers, and later calls return the same object by reference.
 */
#include "lane_b/make/types/error.hpp"

#include "util/json/json.hpp"

namespace lane_b::make::types {

// Pairs all twelve codes with the text the page sees. A new enumerator needs its own row here,
// since the compiler does not tie the table to the enum.
const util::json::Enum<ErrorCode>& json_enum(util::json::Tag<ErrorCode>) {
  static const util::json::Enum<ErrorCode> table{
      {ErrorCode::signedOut, "signedOut"},
      {ErrorCode::accountChanged, "accountChanged"},
      {ErrorCode::staleRevision, "staleRevision"},
      {ErrorCode::corruptStore, "corruptStore"},
      {ErrorCode::storageUnavailable, "storageUnavailable"},
      {ErrorCode::invalidInput, "invalidInput"},
      {ErrorCode::notFound, "notFound"},
      {ErrorCode::capacity, "capacity"},
      {ErrorCode::conflictingOffer, "conflictingOffer"},
      {ErrorCode::liveQuoteLimit, "liveQuoteLimit"},
      {ErrorCode::choiceRequired, "choiceRequired"},
      {ErrorCode::unavailable, "unavailable"},
  };
  return table;
}

const util::json::Record<MakeError>& json_record(util::json::Tag<MakeError>) {
  static const auto record = util::json::Record<MakeError>("MakeError")
                                 .required("code", &MakeError::code)
                                 .required("message", &MakeError::message);
  return record;
}

MakeError invalid_input() { return MakeError(ErrorCode::invalidInput, sentence::kInvalidInput); }

MakeError storage_unavailable() {
  return MakeError(ErrorCode::storageUnavailable, sentence::kStorageUnavailable);
}

MakeError corrupt_store() { return MakeError(ErrorCode::corruptStore, sentence::kCorruptStore); }

}  // namespace lane_b::make::types
