/*
 * Maps a maker's quote to JSON, with its bands, losses and reason nested as records of their own.
 */
#include "exchange/custom/quote.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

// The two optional fields are written differently when absent: `bands` with Absent::omit loses its
// key, while `reason` keeps it with null. Swapping them changes the text.
const util::json::Record<Quote>& json_record(util::json::Tag<Quote>) {
  static const auto record =
      util::json::Record<Quote>("Quote")
          .required("rfq_id", &Quote::rfq_id)
          .required("quote_id", &Quote::quote_id)
          .required("version", &Quote::version)
          .required("maker_label", &Quote::maker_label)
          .required("premium_usd", &Quote::premium_usd)
          .required("valid_until", &Quote::valid_until)
          .optional("bands", &Quote::bands, util::json::Absent::omit)
          .required("losses", &Quote::losses)
          .required("status", &Quote::status)
          .optional("reason", &Quote::reason)
          .required("updated_at", &Quote::updated_at)
          .skip_unknown();
  return record;
}

}  // namespace exchange::custom
