/*
 * Maps the requester's RFQ snapshot to JSON, with its contract, quotes and fill nested, and sorts
 * its statuses into those that can still change and those that are final.
 */
#include "exchange/custom/rfq_status.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

// `quotes` is required even when nobody has quoted: an empty list is valid, a missing key is not.
const util::json::Record<RfqStatus>& json_record(util::json::Tag<RfqStatus>) {
  static const auto record =
      util::json::Record<RfqStatus>("RfqStatus")
          .required("rfq_id", &RfqStatus::rfq_id)
          .required("client_rfq_id", &RfqStatus::client_rfq_id)
          .required("contract", &RfqStatus::contract)
          .required("side", &RfqStatus::side)
          .required("created_at", &RfqStatus::created_at)
          .required("window_ends_at", &RfqStatus::window_ends_at)
          .optional("limit_premium_usd", &RfqStatus::limit_premium_usd, util::json::Absent::omit)
          .required("status", &RfqStatus::status)
          .optional("reason", &RfqStatus::reason)
          .optional("accepted_quote_id", &RfqStatus::accepted_quote_id)
          .optional("accepted_quote_version", &RfqStatus::accepted_quote_version)
          .required("quotes", &RfqStatus::quotes)
          .optional("fill", &RfqStatus::fill)
          .required("updated_at", &RfqStatus::updated_at)
          .skip_unknown();
  return record;
}

// Acceptance alone does not end an RFQ, so accepted counts with open. Having no default label lets
// compilers warn when a new status is not sorted here.
bool is_terminal(RequestStatus status) {
  switch (status) {
    case RequestStatus::open:
    case RequestStatus::accepted:
      return false;
    case RequestStatus::filled:
    case RequestStatus::rejected:
    case RequestStatus::expired:
    case RequestStatus::cancelled:
      return true;
  }
  // Reached only by a value outside the enumerators, such as one made by a cast; it counts as
  // final.
  return true;
}

}  // namespace exchange::custom
