// The local actions on one inbox item that leave the configuration alone: choosing which matching
// subscription handles a routed RFQ, and declining an RFQ without telling the exchange.

#include <algorithm>

#include "lane_b/make/facts.hpp"
#include "lane_b/make/inbox.hpp"
#include "lane_b/make/local_families.hpp"
#include "lane_b/make/store.hpp"

namespace lane_b::make::local {

namespace local_choice_detail {

using types::ErrorCode;
using types::InboxStatus;
using types::MakeError;

inline constexpr std::string_view kDeclinedReason =
    "Declined locally. Nothing was sent to the exchange.";

std::unexpected<MakeError> missing() {
  return std::unexpected(MakeError(ErrorCode::notFound, types::sentence::kNotFound));
}

}  // namespace local_choice_detail

using namespace local_choice_detail;

Result run(const types::ChooseSubscription& action, Work& work) {
  store::Saved& saved = work.working;
  // The choice is judged against the matches of the current subscriptions and facts.
  inbox::project(saved, work.facts);
  const auto it = saved.inbox.find(action.rfq_id);
  if (it == saved.inbox.end()) return missing();
  types::InboxItem& item = it->second;
  if (item.status == InboxStatus::declined || item.status == InboxStatus::closed ||
      std::ranges::find(item.matching_subscription_ids, action.subscription_id) ==
          item.matching_subscription_ids.end()) {
    return std::unexpected(MakeError(ErrorCode::choiceRequired, types::sentence::kChoiceRequired));
  }
  item.selected_subscription_id = action.subscription_id;
  item.selection_revision = saved.configuration_revision;
  return Outcome::change();
}

Result run(const types::Decline& action, Work& work) {
  const auto it = work.working.inbox.find(action.rfq_id);
  if (it == work.working.inbox.end()) return missing();
  types::InboxItem& item = it->second;
  // A published quote is taken back by withdrawing it, never by forgetting it here.
  if (item.quote) {
    return std::unexpected(MakeError(ErrorCode::unavailable, types::sentence::kUnavailable));
  }
  item.status = InboxStatus::declined;
  item.reason = std::string(kDeclinedReason);
  item.draft_quote.reset();
  item.quote_review.reset();
  item.request_token.clear();
  return Outcome::change();
}

}  // namespace lane_b::make::local
