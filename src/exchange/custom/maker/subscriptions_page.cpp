/*
 * Tells the JSON layer how a page of maker subscriptions is laid out, in three nested field
 * tables: a page lists subscriptions, and a subscription holds its filters. Each table is a
 * function-local static, built on its first use and then shared by reference, so none depends on
 * the initialization order of other files. The quoted names are the JSON keys themselves, so
 * changing one changes what can be read.
 */
#include "exchange/custom/maker/subscriptions_page.hpp"

#include "agent/rfq/limits/usd_json.hpp"
#include "util/json/json.hpp"

namespace exchange::custom::maker {

using util::json::Record;
using util::json::Tag;

// All eight filters are required, so a missing limit fails the read instead of leaving the
// struct's 0 in place, which would pass for a real bound.
const Record<Filters>& json_record(Tag<Filters>) {
  static const auto record = Record<Filters>("Filters")
                                 .required("description", &Filters::description)
                                 .required("assets", &Filters::assets)
                                 .required("allow_combinations", &Filters::allow_combinations)
                                 .required("block_kinds", &Filters::block_kinds)
                                 .required("min_expiry_ms", &Filters::min_expiry_ms)
                                 .required("max_expiry_ms", &Filters::max_expiry_ms)
                                 .required("max_payout_usd", &Filters::max_payout_usd)
                                 .required("rfqs_per_second", &Filters::rfqs_per_second)
                                 .skip_unknown();
  return record;
}

// A missing `enabled` is an error, not the member's default of false, so an incomplete record
// cannot pass for a disabled subscription.
const Record<Subscription>& json_record(Tag<Subscription>) {
  static const auto record = Record<Subscription>("Subscription")
                                 .required("subscription_id", &Subscription::subscription_id)
                                 .required("version", &Subscription::version)
                                 .required("filters", &Subscription::filters)
                                 .required("enabled", &Subscription::enabled)
                                 .required("created_at", &Subscription::created_at)
                                 .required("updated_at", &Subscription::updated_at)
                                 .skip_unknown();
  return record;
}

// Only `next_cursor` may be absent, and the optional keeps that distinct from an empty text.
const Record<SubscriptionsPage>& json_record(Tag<SubscriptionsPage>) {
  static const auto record =
      Record<SubscriptionsPage>("SubscriptionsPage")
          .required("as_of", &SubscriptionsPage::as_of)
          .required("snapshot_expires_at", &SubscriptionsPage::snapshot_expires_at)
          .optional("next_cursor", &SubscriptionsPage::next_cursor)
          .required("subscriptions", &SubscriptionsPage::subscriptions)
          .skip_unknown();
  return record;
}

}  // namespace exchange::custom::maker
