// The withdrawal of one published quote at the user's request. It reduces exposure, so it runs
// while publication is paused or the lane latched, as long as the credential is the account's.

#include "lane_b/make/active.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/item_actions/actions.hpp"
#include "lane_b/make/session_shared.hpp"

namespace lane_b::make::item_actions {

boost::asio::awaitable<Done> withdraw(Frame& frame, types::Withdraw action) {
  SessionShared& shared = frame.session.shared();
  types::MakeQuote quote;
  {
    auto guard = co_await shared.bound_lock.lock();
    if (!shared.bound) co_return std::unexpected(unavailable());
    auto& inbox = shared.bound->saved.inbox;
    const auto found = inbox.find(action.rfq_id);
    if (found == inbox.end() || !found->second.quote || found->second.quote->version != action.quote_version) {
      co_return std::unexpected(unavailable());
    }
    quote = *found->second.quote;
    // A repricing of the RFQ would put a quote back: it stops here, with the request's approval.
    // One whose quote is already on its way is left to meet the withdrawal on the exchange.
    if (const auto stopped = frame.session.stop_pricing(action.rfq_id);
        stopped && *stopped && found->second.status == types::InboxStatus::pricing) {
      found->second.status = types::InboxStatus::live;
    }
  }
  const std::shared_ptr<transport::Transport> transport = frame.session.transport_for_facts(frame.facts);
  if (!transport) co_return std::unexpected(unavailable());

  auto acked = co_await frame.controller->withdraw(*transport, action.rfq_id, quote.quote_id, quote.version);
  if (!acked) co_return std::unexpected(std::move(acked.error()));
  if (acked->status != "accepted") co_return std::unexpected(unavailable());

  auto guard = co_await shared.bound_lock.lock();
  if (!shared.bound || shared.bound->account_id != frame.facts.account_id) co_return std::unexpected(unavailable());
  // The quote is off the exchange: recorded at once, and a save that fails leaves it recorded here
  // for the next save to write.
  store::Saved& saved = shared.bound->saved;
  if (const auto found = saved.inbox.find(action.rfq_id); found != saved.inbox.end()) {
    types::InboxItem& item = found->second;
    if (item.quote) item.quote->status = "withdrawn";
    item.quote_review.reset();
    item.draft_quote.reset();
  }
  co_return co_await active::save(frame.runtime, frame.session, frame.facts, saved);
}

}  // namespace lane_b::make::item_actions
