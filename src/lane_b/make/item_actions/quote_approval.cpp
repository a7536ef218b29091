// The user's review and approval of a staged quote. `reviewQuote` checks the draft against fresh
// market facts and a fresh coherent read of the account and stores the risk figures the user is
// shown with a new token; `approveQuote` publishes exactly that draft, once the token matches and
// a new read still yields the same figures within a minute of the review.

#include "agent/rfq/orchestration/pricing.hpp"
#include "lane_b/make/active.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/id.hpp"
#include "lane_b/make/item_actions/actions.hpp"
#include "lane_b/make/quote_sink/sink.hpp"
#include "lane_b/make/session_shared.hpp"
#include "util/async/runtime.hpp"

namespace lane_b::make::item_actions {

namespace quote_approval_detail {

// The item's review may be approved with `token`: awaiting approval, its draft the current one
// field by field, the token the same byte for byte, the figures present.
bool approvable(const types::InboxItem& item, const std::string& token) {
  return item.quote_review && item.status == types::InboxStatus::awaitingQuoteApproval && item.draft_quote &&
         item.quote_review->draft == *item.draft_quote && item.quote_review->token == token &&
         item.quote_review->risk.has_value();
}

}  // namespace quote_approval_detail

boost::asio::awaitable<Done> review_quote(Frame& frame, types::ReviewQuote action) {
  SessionShared& shared = frame.session.shared();
  types::QuoteDraft draft;
  std::string request_token;
  {
    auto guard = co_await shared.bound_lock.lock();
    if (!shared.bound) co_return std::unexpected(not_found());
    const auto& inbox = shared.bound->saved.inbox;
    const auto found = inbox.find(action.rfq_id);
    if (found == inbox.end()) co_return std::unexpected(not_found());
    const types::InboxItem& item = found->second;
    if (!item.draft_quote || item.draft_quote->revision != action.draft_revision) {
      co_return std::unexpected(unavailable());
    }
    draft = *item.draft_quote;
    request_token = item.request_token;
  }

  auto priced = co_await frame.session.pricing(frame.runtime, action.rfq_id, request_token, frame.core, frame.facts);
  if (!priced) co_return std::unexpected(std::move(priced.error()));
  if (priced->mode != types::HandlingMode::approveQuotes) co_return std::unexpected(types::invalid_input());
  auto risk = co_await frame.controller->review(*priced->transport, *priced->pricing, draft);
  if (!risk) co_return std::unexpected(std::move(risk.error()));

  auto guard = co_await shared.bound_lock.lock();
  if (!shared.bound || shared.bound->account_id != frame.facts.account_id ||
      shared.bound->saved.revision != action.expected_revision) {
    co_return std::unexpected(unavailable());
  }
  store::Saved working = shared.bound->saved;
  const auto found = working.inbox.find(action.rfq_id);
  if (found == working.inbox.end()) co_return std::unexpected(not_found());
  auto token = id();
  if (!token) co_return std::unexpected(std::move(token.error()));
  found->second.quote_review =
      types::QuoteReview{std::move(*token), action.rfq_id, std::move(request_token),
                         priced->pricing->scope.configuration_revision(), std::move(draft), std::move(*risk)};
  if (auto saved = co_await active::save(frame.runtime, frame.session, frame.facts, working); !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }
  shared.bound->saved = std::move(working);
  co_return Done{};
}

boost::asio::awaitable<Done> approve_quote(Frame& frame, types::ApproveQuote action) {
  SessionShared& shared = frame.session.shared();
  // Held to the end of the approval: no pricing job and no second approval of this RFQ meanwhile.
  auto slot = co_await frame.session.claim_rfq_slot(frame.runtime, frame.facts, action.rfq_id);
  if (!slot) co_return std::unexpected(std::move(slot.error()));
  types::QuoteReview review;
  {
    auto guard = co_await shared.bound_lock.lock();
    if (!shared.bound || shared.bound->account_id != frame.facts.account_id) co_return std::unexpected(unavailable());
    const auto& inbox = shared.bound->saved.inbox;
    const auto found = inbox.find(action.rfq_id);
    if (found == inbox.end() || !quote_approval_detail::approvable(found->second, action.review_token)) {
      co_return std::unexpected(unavailable());
    }
    review = *found->second.quote_review;
  }

  auto priced = co_await frame.session.pricing(frame.runtime, action.rfq_id, review.request_token, frame.core,
                                               frame.facts);
  if (!priced) co_return std::unexpected(std::move(priced.error()));
  if (priced->mode != types::HandlingMode::approveQuotes) co_return std::unexpected(types::invalid_input());

  // The publication runs under the gate's epoch noted here: a latch while it runs abandons it.
  lifecycle::Gate& gate = frame.controller->gate();
  const std::uint64_t gate_epoch = gate.epoch();
  const types::QuoteDraft draft = review.draft;
  controller::Publication publication{std::nullopt, priced->pricing, draft, review, types::HandlingMode::approveQuotes};
  // Named: a temporary inside the co_await may be destroyed twice. Once the quote is about to be
  // journaled, a wake of the routing's epoch channel no longer abandons the approval.
  controller::Journaling journaling;
  if (frame.marker) journaling = [marker = frame.marker] { return marker->journal(); };
  auto acked = co_await frame.controller->publish(*priced->transport, std::move(publication),
                                                  std::move(journaling), gate_epoch);
  if (gate.epoch() != gate_epoch) co_return std::unexpected(unavailable());
  if (!acked) co_return std::unexpected(std::move(acked.error()));
  // Publication switched off meanwhile without a new epoch: the quote is left to reconciliation.
  if (!gate.check(gate_epoch)) co_return Done{};

  auto guard = co_await shared.bound_lock.lock();
  if (!shared.bound || shared.bound->account_id != frame.facts.account_id) co_return std::unexpected(unavailable());
  store::Saved& saved = shared.bound->saved;
  const auto found = saved.inbox.find(action.rfq_id);
  if (found == saved.inbox.end()) co_return std::unexpected(not_found());
  if (acked->status != "accepted" || !acked->quote_id || !acked->version) co_return std::unexpected(unavailable());

  // The quote is on the exchange: the item records it at once, and a save that fails leaves it
  // recorded here for the next save to write.
  types::InboxItem& item = found->second;
  item.quote = quote_sink::live_quote(draft, *acked->quote_id, *acked->version, frame.facts.server_now);
  item.quote_review.reset();
  item.draft_quote.reset();
  item.status = types::InboxStatus::live;
  co_return co_await active::save(frame.runtime, frame.session, frame.facts, saved);
}

}  // namespace lane_b::make::item_actions
