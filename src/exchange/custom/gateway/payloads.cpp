/*
 * Maps the bodies of the gateway's commands to JSON, one record per payload type, binding each key
 * to the struct member that holds its value. Each record is a function-local static: built on the
 * first call, safely even when threads race, and then shared by reference. Every payload carries
 * an update_id, and optional members are left out when empty instead of being written as null.
 */
#include "exchange/custom/gateway/payloads.hpp"

#include "util/json/json.hpp"

namespace exchange::custom::gateway {

using util::json::Absent;
using util::json::Record;
using util::json::Tag;

// Without a limit_premium_usd the key does not appear at all, so a request without a limit differs
// from one with a limit of zero.
const Record<Rfq>& json_record(Tag<Rfq>) {
  static const auto record = Record<Rfq>("Rfq")
                                 .required("update_id", &Rfq::update_id)
                                 .required("client_rfq_id", &Rfq::client_rfq_id)
                                 .required("mode", &Rfq::mode)
                                 .required("structure", &Rfq::structure)
                                 .required("side", &Rfq::side)
                                 .required("quote_window_s", &Rfq::quote_window_s)
                                 .optional("limit_premium_usd", &Rfq::limit_premium_usd, Absent::omit);
  return record;
}

// Names the RFQ alone, with no quote or version, unlike a withdrawal, which targets one quote.
const Record<Cancel>& json_record(Tag<Cancel>) {
  static const auto record = Record<Cancel>("Cancel")
                                 .required("update_id", &Cancel::update_id)
                                 .required("rfq_id", &Cancel::rfq_id);
  return record;
}

// Carries the quote's version beside its id, so the acceptance names one exact state of the quote
// and not whatever it has since become. The key is quote_version here, but expected_version in
// Update and Withdraw.
const Record<Accept>& json_record(Tag<Accept>) {
  static const auto record = Record<Accept>("Accept")
                                 .required("update_id", &Accept::update_id)
                                 .required("rfq_id", &Accept::rfq_id)
                                 .required("quote_id", &Accept::quote_id)
                                 .required("quote_version", &Accept::quote_version);
  return record;
}

// The subscription_id is the only key that may be missing; the filters and limits are required, so
// a change to one of them still sends the full set.
const Record<Subscription>& json_record(Tag<Subscription>) {
  static const auto record =
      Record<Subscription>("Subscription")
          .required("update_id", &Subscription::update_id)
          .optional("subscription_id", &Subscription::subscription_id, Absent::omit)
          .required("enabled", &Subscription::enabled)
          .required("description", &Subscription::description)
          .required("assets", &Subscription::assets)
          .required("allow_combinations", &Subscription::allow_combinations)
          .required("block_kinds", &Subscription::block_kinds)
          .required("min_expiry_ms", &Subscription::min_expiry_ms)
          .required("max_expiry_ms", &Subscription::max_expiry_ms)
          .required("max_payout_usd", &Subscription::max_payout_usd)
          .required("rfqs_per_second", &Subscription::rfqs_per_second);
  return record;
}

// A first quote has no quote_id or version to send, which is what sets this apart from Update;
// bands is omitted when empty of a value.
const Record<Submit>& json_record(Tag<Submit>) {
  static const auto record = Record<Submit>("Submit")
                                 .required("update_id", &Submit::update_id)
                                 .required("rfq_id", &Submit::rfq_id)
                                 .required("premium_usd", &Submit::premium_usd)
                                 .required("valid_until", &Submit::valid_until)
                                 .optional("bands", &Submit::bands, Absent::omit);
  return record;
}

// The quote_id and expected_version say which quote is replaced and which version the sender
// believes is current. Premium and validity are both required, so changing only the price still
// means sending valid_until again.
const Record<Update>& json_record(Tag<Update>) {
  static const auto record = Record<Update>("Update")
                                 .required("update_id", &Update::update_id)
                                 .required("rfq_id", &Update::rfq_id)
                                 .required("quote_id", &Update::quote_id)
                                 .required("expected_version", &Update::expected_version)
                                 .required("premium_usd", &Update::premium_usd)
                                 .required("valid_until", &Update::valid_until)
                                 .optional("bands", &Update::bands, Absent::omit);
  return record;
}

// Uses the same three identifying keys as Update, rfq_id, quote_id and expected_version, but no
// price or validity.
const Record<Withdraw>& json_record(Tag<Withdraw>) {
  static const auto record = Record<Withdraw>("Withdraw")
                                 .required("update_id", &Withdraw::update_id)
                                 .required("rfq_id", &Withdraw::rfq_id)
                                 .required("quote_id", &Withdraw::quote_id)
                                 .required("expected_version", &Withdraw::expected_version);
  return record;
}

}  // namespace exchange::custom::gateway
