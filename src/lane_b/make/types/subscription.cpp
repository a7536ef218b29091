/*
 * Ties the subscription types to their JSON form and turns the whole keyed set of subscriptions
 * into store text and back. Each table or record is found by overload on its tag type, so the
 * nested ones are picked up when a view is read or written: a view holds drafts, a draft holds
 * filters, and both use the enum tables. The two text functions at the end run that chain for
 * every entry of the map.
 */
#include "lane_b/make/types/subscription.hpp"

#include "agent/rfq/limits/usd_json.hpp"
#include "util/json/json.hpp"

namespace lane_b::make::types {

using util::json::Absent;
using util::json::Record;
using util::json::Tag;

const util::json::Enum<HandlingMode>& json_enum(Tag<HandlingMode>) {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The JSON carries these words, not the enum's numbers; text already stored under a
  // changed word would no longer read back.
  static const util::json::Enum<HandlingMode> table{
      {HandlingMode::approveRequests, "approveRequests"},
      {HandlingMode::approveQuotes, "approveQuotes"},
      {HandlingMode::automatic, "automatic"},
  };
  return table;
}

const util::json::Enum<RemoteState>& json_enum(Tag<RemoteState>) {
  static const util::json::Enum<RemoteState> table{
      {RemoteState::unpublished, "unpublished"}, {RemoteState::pending, "pending"},
      {RemoteState::confirmed, "confirmed"},     {RemoteState::uncertain, "uncertain"},
      {RemoteState::disabled, "disabled"},
  };
  return table;
}

const Record<SubscriptionFilters>& json_record(Tag<SubscriptionFilters>) {
  using F = SubscriptionFilters;
  // The order of this chain is part of the format: it fixes the order of the written members and
  // the positions in the array form. Moving a line would make an array's values land in the wrong
  // fields.
  static const auto record = Record<F>("SubscriptionFilters")
                                 .required("assets", &F::assets)
                                 .required("allowCombinations", &F::allow_combinations)
                                 .required("blockKinds", &F::block_kinds)
                                 .required("minExpiryMs", &F::min_expiry_ms)
                                 .required("maxExpiryMs", &F::max_expiry_ms)
                                 .required("maxPayoutUsd", &F::max_payout_usd)
                                 .required("rfqsPerSecond", &F::rfqs_per_second)
                                 .array_form();
  return record;
}

const Record<SubscriptionDraft>& json_record(Tag<SubscriptionDraft>) {
  using D = SubscriptionDraft;
  // The two asset members vanish when empty, while an empty `modeOverride` is written as null. A
  // draft on the global mode therefore still shows the member.
  static const auto record = Record<D>("SubscriptionDraft")
                                 .optional("assetMode", &D::asset_mode, Absent::omit)
                                 .optional("catalogAtStage", &D::catalog_at_stage, Absent::omit)
                                 .required("description", &D::description)
                                 .required("filters", &D::filters)
                                 .optional("modeOverride", &D::mode_override)
                                 .array_form();
  return record;
}

const Record<SubscriptionView>& json_record(Tag<SubscriptionView>) {
  using V = SubscriptionView;
  // `reviewed` and `draft` share the draft record, so a change to that record alters both.
  static const auto record =
      Record<V>("SubscriptionView")
          .optional("creationAssetMode", &V::creation_asset_mode, Absent::omit)
          .optional("draftRevision", &V::draft_revision)
          .required("id", &V::id)
          .optional("serverId", &V::server_id)
          .required("version", &V::version)
          .optional("reviewed", &V::reviewed)
          .optional("draft", &V::draft)
          .required("desiredEnabled", &V::desired_enabled)
          .required("archived", &V::archived)
          .required("remoteState", &V::remote_state)
          .array_form();
  return record;
}

const Record<SubscriptionRevision>& json_record(Tag<SubscriptionRevision>) {
  static const auto record = Record<SubscriptionRevision>("SubscriptionRevision")
                                 .required("id", &SubscriptionRevision::id)
                                 .required("version", &SubscriptionRevision::version)
                                 .array_form();
  return record;
}

namespace {
// A repeated id is refused (the kit's default map rules): keeping the last would silently drop a
// subscription that may still be enabled on the exchange.
using SubscriptionsCodec = util::json::KeyedMapCodec<util::json::Codec<SubscriptionView>>;
}

std::string subscriptions_to_text(const Subscriptions& subscriptions) {
  // The map iterates in key order, so equal maps give identical text whatever order the entries
  // were added in.
  return util::json::to_text<Subscriptions, SubscriptionsCodec>(subscriptions);
}

util::Result<Subscriptions> subscriptions_from_text(std::string_view text) {
  // Bad JSON, a wrong kind or a repeated id comes back as the error of the result, in place of a
  // map.
  return util::json::decode_text<Subscriptions, SubscriptionsCodec>(text);
}

}  // namespace lane_b::make::types
