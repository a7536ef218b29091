/*
 * Maps the final outcome of a quote to JSON, keeping the version beside the quote's id so that a
 * holder can tell which version was decided.
 */
#include "exchange/custom/quote_outcome.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

// `outcome` is required, so the member's default of live cannot stand in for a missing result.
const util::json::Record<QuoteOutcome>& json_record(util::json::Tag<QuoteOutcome>) {
  static const auto record = util::json::Record<QuoteOutcome>("QuoteOutcome")
                                 .required("rfq_id", &QuoteOutcome::rfq_id)
                                 .required("quote_id", &QuoteOutcome::quote_id)
                                 .required("version", &QuoteOutcome::version)
                                 .required("outcome", &QuoteOutcome::outcome)
                                 .optional("reason", &QuoteOutcome::reason)
                                 .required("updated_at", &QuoteOutcome::updated_at)
                                 .skip_unknown();
  return record;
}

}  // namespace exchange::custom
