// The sink's two writes of the bound store: a staged draft awaiting approval, and a quote the
// exchange carries recorded as the item's live quote.

#include <limits>
#include <mutex>

#include "lane_b/make/active.hpp"
#include "lane_b/make/counter.hpp"
#include "lane_b/make/id.hpp"
#include "lane_b/make/quote_sink/sink.hpp"
#include "lane_b/make/session_shared.hpp"
#include "lane_b/make/store.hpp"
#include "util/async/runtime.hpp"

namespace lane_b::make::quote_sink {

namespace orchestration = agent::rfq::orchestration;
using types::ErrorCode;
using types::InboxStatus;
using types::MakeError;

namespace drafts_detail {

// The shared refusal for a binding, scope or item that no longer fits; it does not tell the caller
// which check failed.
MakeError unavailable() { return MakeError(ErrorCode::unavailable, types::sentence::kUnavailable); }

}  // namespace drafts_detail

// The base directory is read from the member because the session parameter has been moved from, so
// session_ has to be initialised first.
Drafts::Drafts(Session session, std::string account_id, types::Flavor flavor)
    : session_(std::move(session)),
      base_directory_(session_.base_directory()),
      account_id_(std::move(account_id)),
      flavor_(flavor) {}

// True only when a wire exists and carries a bearer. The std::mutex is released on return, so
// callers can suspend afterwards without holding it, but the answer describes only the moment of
// the call.
bool Drafts::credential_bound() const {
  SessionShared& shared = session_.shared();
  const std::lock_guard lock(shared.wire_mutex);
  return shared.wire && shared.wire->bearer;
}

boost::asio::awaitable<std::expected<std::uint64_t, MakeError>> Drafts::next_revision(
    util::async::Runtime& runtime) const {
  const auto path = store::path(base_directory_, flavor_, account_id_);
  // The path is captured by reference, which works because it lives in this coroutine's frame and
  // the frame stays alive until the blocking call has been awaited.
  auto draw = [&path] { return store::identity(path); };
  // The draw goes through the runtime's blocking call so that its file work does not hold up the
  // coroutine's own thread. A failed draw passes its own error on instead of the general refusal.
  auto drawn = co_await runtime.blocking(draw);
  if (!drawn) co_return std::unexpected(std::move(drawn.error()));
  co_return active::counter_value(*drawn);
}

boost::asio::awaitable<std::expected<void, MakeError>> Drafts::stage(util::async::Runtime& runtime,
                                                                     const orchestration::Scope& scope,
                                                                     types::QuoteDraft draft,
                                                                     types::QuoteRiskReview risk) {
  using drafts_detail::unavailable;
  SessionShared& shared = session_.shared();
  // Held across the later wait for a revision, so no other holder of this lock can change the
  // binding between the checks and the save.
  auto guard = co_await shared.bound_lock.lock();
  if (!credential_bound() || !shared.bound || shared.bound->account_id != account_id_ ||
      shared.bound->flavor != flavor_ || shared.bound->corrupt) {
    co_return std::unexpected(unavailable());
  }
  // Changes go to a copy, so each early return below drops them and leaves the bound store
  // untouched.
  store::Saved working = shared.bound->saved;
  if (working.configuration_revision != scope.configuration_revision()) co_return std::unexpected(unavailable());
  const auto found = working.inbox.find(scope.rfq_id());
  if (found == working.inbox.end()) co_return std::unexpected(unavailable());
  types::InboxItem& item = found->second;
  // The token ties the draft to the request it was priced for; a newer request under the same RFQ
  // id is refused. Only an item in approveQuotes mode with its mode choice settled can wait for
  // approval, and a declined, closed or restored item is not brought back by a late draft.
  if (item.request_token != scope.request_token() || item.mode != types::HandlingMode::approveQuotes ||
      item.mode_choice_required || item.status == InboxStatus::declined || item.status == InboxStatus::closed ||
      item.status == InboxStatus::restored) {
    co_return std::unexpected(unavailable());
  }
  if (!refresh) {
    auto token = id();
    if (!token) co_return std::unexpected(std::move(token.error()));
    item.quote_review = types::QuoteReview{std::move(*token), scope.rfq_id(), scope.request_token(),
                                           scope.configuration_revision(), draft, std::move(risk)};
  }
  // A reason left from an earlier state would no longer fit an item that now waits for approval.
  item.reason.reset();
  item.draft_quote = std::move(draft);
  item.status = InboxStatus::awaitingQuoteApproval;

  // A new revision is drawn for each staged draft, and without one nothing is written.
  auto revision = co_await next_revision(runtime);
  if (!revision) co_return std::unexpected(std::move(revision.error()));
  working.revision = *revision;
  // The file comes first and memory second: if the save fails, its error is returned and the bound
  // store still matches what was there before.
  if (auto saved = store::save(store::path(base_directory_, flavor_, account_id_), working); !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }
  shared.bound->saved = std::move(working);
  co_return std::expected<void, MakeError>{};
}

boost::asio::awaitable<std::expected<void, MakeError>> Drafts::record_quote(util::async::Runtime& runtime,
                                                                            const orchestration::Scope& scope,
                                                                            types::MakeQuote quote) {
  using drafts_detail::unavailable;
  SessionShared& shared = session_.shared();
  auto guard = co_await shared.bound_lock.lock();
  if (!credential_bound() || !shared.bound || shared.bound->account_id != account_id_) {
    co_return std::unexpected(unavailable());
  }
  store::Saved& saved = shared.bound->saved;
  // A quote priced under another configuration revision is not recorded, and the token check below
  // does the same for a quote that answers an earlier request.
  if (saved.configuration_revision != scope.configuration_revision()) co_return std::unexpected(unavailable());
  const auto found = saved.inbox.find(scope.rfq_id());
  if (found == saved.inbox.end() || found->second.request_token != scope.request_token()) {
    co_return std::unexpected(unavailable());
  }
  types::InboxItem& item = found->second;
  item.quote = std::move(quote);
  item.status = InboxStatus::live;
  // Review and draft are cleared together with the change to live, so an item that has a live
  // quote leaves nothing behind that still asks for approval.
  item.quote_review.reset();
  item.draft_quote.reset();

  auto revision = co_await next_revision(runtime);
  if (!revision) co_return std::unexpected(std::move(revision.error()));
  saved.revision = *revision;
  // The result of the save is the answer, so success means the file has been written with the
  // quote and its new revision.
  co_return store::save(store::path(base_directory_, flavor_, account_id_), saved);
}

}  // namespace lane_b::make::quote_sink
