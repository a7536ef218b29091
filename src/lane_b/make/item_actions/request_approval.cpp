// The two item actions that hand an RFQ to pricing: the user's approval of a routed request in
// approveRequests mode, and a new pricing run, staged for review again, of an item that waits for
// quote approval in approveQuotes mode or whose quote the user withdrew (in automatic mode that run
// publishes). The job start checks the item under the session's lock.

#include "lane_b/make/dispatcher.hpp"
#include "lane_b/make/item_actions/actions.hpp"

namespace lane_b::make::item_actions {

boost::asio::awaitable<Done> approve_request(Frame& frame, types::ApproveRequest action) {
  co_return co_await frame.session.start_job(frame.runtime, frame.facts, frame.core, frame.control,
                                             std::move(action.rfq_id), std::move(action.request_token),
                                             dispatcher::StartReason::requestApproval);
}

boost::asio::awaitable<Done> stage_quote(Frame& frame, types::StageQuote action) {
  const types::MakeSnapshot decorated = frame.session.decorate(frame.snapshot, *frame.controller);
  const types::InboxItem* item = types::find_item(decorated.inbox, action.rfq_id);
  if (item == nullptr) co_return std::unexpected(not_found());
  const std::int64_t now = frame.facts.server_now;
  const bool refreshing =
      item->mode == types::HandlingMode::approveQuotes && item->status == types::InboxStatus::awaitingQuoteApproval;
  // A quote the user withdrew is priced again only at the user's word: staged for approval, or in
  // automatic mode published.
  const bool withdrawn = (item->mode == types::HandlingMode::approveQuotes ||
                          item->mode == types::HandlingMode::automatic) &&
                         item->status == types::InboxStatus::live && item->quote && item->quote->status == "withdrawn";
  const bool refused =
      decorated.paused || decorated.reconciliation.status != types::ReconciliationStatus::complete ||
      decorated.reconciliation.explicit_resume_required || item->mode_choice_required || !(refreshing || withdrawn) ||
      item->request_token.empty() || item->request_token != action.request_token || now < 1 ||
      now >= item->offer.window_ends_at;
  if (refused) co_return std::unexpected(unavailable());
  co_return co_await frame.session.start_job(frame.runtime, frame.facts, frame.core, frame.control,
                                             std::move(action.rfq_id), std::move(action.request_token),
                                             dispatcher::StartReason::quoteRefresh);
}

}  // namespace lane_b::make::item_actions
