/*
 * Takes the quote of one pricing run, checks it and passes it on either for the user's approval or
 * to the exchange. submit() validates and widens the terms, claims state_ by moving it from kOpen
 * to kClaimed, and then runs stage() or publish() according to the mode; success moves the state
 * to kDone. sending() and stop() may be called meanwhile and learn from the shared Handoff how far
 * a publication has come. Where the handoff's mutex and tasks_mutex_ are held together, the
 * handoff's is taken first.
 */
#include "lane_b/make/quote_sink/sink.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "agent/rfq/orchestration/pricing.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/quote_sink/handoff.hpp"

namespace lane_b::make::quote_sink {

namespace orchestration = agent::rfq::orchestration;
using orchestration::Code;
using orchestration::Error;

types::QuoteDraft draft_of(const orchestration::Scope& scope, const orchestration::QuoteTerms& terms) {
  types::QuoteDraft draft;
  draft.revision = scope.revision();
  // The hash covers the validity too. submit() widens the terms before a draft is made from them,
  // so it is the widened validity that is hashed.
  draft.terms_hash = types::QuoteDraft::hash_terms(terms.bands, terms.premium, terms.valid_until);
  draft.premium_usd = terms.premium;
  draft.valid_until = terms.valid_until;
  draft.bands = terms.bands;
  return draft;
}

types::MakeQuote live_quote(const types::QuoteDraft& draft, std::string quote_id, std::uint64_t version,
                            std::int64_t published_at) {
  types::MakeQuote quote;
  quote.accepted_pending = false;
  quote.published_at = published_at;
  quote.quote_id = std::move(quote_id);
  quote.version = version;
  quote.premium_usd = draft.premium_usd;
  // Validity, premium and bands come from the draft that was sent; only the id and the version
  // come from the acknowledgment.
  quote.valid_until = draft.valid_until;
  quote.bands = draft.bands;
  quote.status = "live";
  return quote;
}

// Only the floor is capped by the window, and a longer validity is never shortened. With now
// 1'000'000 and a window end of 1'015'000, the floor 1'020'000 drops to 1'015'000: a validity of
// 1'005'000 becomes 1'015'000, while 1'030'000 stays.
std::int64_t widened(std::int64_t valid_until, std::int64_t now, std::int64_t window_ends_at) {
  std::int64_t floor = 0;
  // On overflow the builtin leaves a wrapped value in `floor`; the maximum replaces it, so the
  // window's end then decides.
  if (__builtin_add_overflow(now, std::int64_t{20'000}, &floor)) floor = std::numeric_limits<std::int64_t>::max();
  floor = std::min(floor, window_ends_at);
  return std::max(valid_until, floor);
}

Sink::Sink(util::async::Runtime& runtime, orchestration::Scope scope, Drafts drafts,
           std::optional<orchestration::RequestApproval> approval, std::shared_ptr<controller::Controller> controller,
           std::shared_ptr<transport::Transport> transport, types::HandlingMode mode)
    : runtime_(runtime),
      scope_(std::move(scope)),
      drafts_(std::move(drafts)),
      approval_(std::move(approval)),
      controller_(std::move(controller)),
      transport_(std::move(transport)),
      mode_(mode) {}

bool Sink::sending() const {
  std::shared_ptr<Handoff> handoff;
  {
    // The pointer is copied and this lock released before the handoff's mutex is taken, since
    // holding both in this order would oppose stop().
    const std::lock_guard lock(tasks_mutex_);
    handoff = handoff_;
  }
  if (!handoff) return false;
  const std::lock_guard lock(handoff->mutex);
  return handoff->journaled && !handoff->ended;
}

// Returns false when a journaled publication is still running, which is then left alone; true when
// there was none, when it has ended, or when it was given up before journaling.
bool Sink::stop() {
  std::shared_ptr<Handoff> handoff;
  {
    const std::lock_guard lock(tasks_mutex_);
    // Stays set even when false is returned, so publish() starts no task from here on.
    stopped_ = true;
    handoff = handoff_;
  }
  if (!handoff) return true;
  // The handoff's lock before the tasks' lock, as a dropped submission takes them.
  const std::lock_guard lock(handoff->mutex);
  if (handoff->journaled && !handoff->ended) return false;
  // The flag comes before the cancel: a task still on its way to the journal is refused there even
  // if the cancellation reaches it late.
  handoff->abandoned = true;
  const std::lock_guard tasks(tasks_mutex_);
  publication_.cancel();
  return true;
}

boost::asio::awaitable<std::expected<void, Error>> Sink::pricing_started() {
  auto locked = co_await controller_->lock_journal();
  if (!locked.journal.record_pricing_call(scope_.rfq_id())) co_return std::unexpected(Error(Code::unavailable));
  co_return std::expected<void, Error>{};
}

boost::asio::awaitable<std::expected<nlohmann::json, Error>> Sink::submit(const orchestration::Pricing& pricing,
                                                                        orchestration::QuoteTerms terms) {
  if (pricing.scope != scope_) co_return std::unexpected(Error(Code::invalid_scope));
  // The terms are checked as submitted first, because widened() lifts even a validity already
  // past: 900'000 at now 1'000'000 can become 1'020'000, and the check below would see only that.
  if (auto checked = co_await pricing.validate_quote(terms); !checked) co_return std::unexpected(checked.error());
  const auto frame = co_await pricing.fresh();
  if (!frame) co_return std::unexpected(frame.error());
  // One moment serves both for the widening and, on the publishing path, as the recorded
  // published_at.
  const std::int64_t now = frame->now;
  terms.valid_until = widened(terms.valid_until, now, pricing.offer.window_ends_at);
  if (auto checked = co_await pricing.validate_quote(terms); !checked) co_return std::unexpected(checked.error());
  if (mode_ == types::HandlingMode::approveRequests && !(approval_ && approval_->matches(scope_))) {
    co_return std::unexpected(Error(Code::awaiting_request_approval));
  }
  std::uint8_t open = kOpen;
  // Refusals above this line leave the sink open for another try. After the claim nothing sets the
  // state back to kOpen, so a failed stage or publication also uses the sink up.
  if (!state_.compare_exchange_strong(open, kClaimed)) co_return std::unexpected(Error(Code::already_active));

  std::expected<nlohmann::json, Error> result;
  if (mode_ == types::HandlingMode::approveQuotes) {
    result = co_await stage(pricing, std::move(terms));
  } else {
    result = co_await publish(pricing, std::move(terms), now);
  }
  if (result) state_.store(kDone);
  co_return result;
}

boost::asio::awaitable<std::expected<nlohmann::json, Error>> Sink::stage(const orchestration::Pricing& pricing,
                                                                       orchestration::QuoteTerms terms) {
  types::QuoteDraft draft = draft_of(scope_, terms);
  // The review comes before staging because the draft is moved into the store together with its
  // risk.
  auto risk = co_await controller_->review(*transport_, pricing, draft);
  if (!risk) co_return std::unexpected(Error(Code::unavailable));
  auto staged = co_await drafts_.stage(runtime_, scope_, std::move(draft), std::move(*risk));
  if (!staged) co_return std::unexpected(Error(Code::unavailable));
  co_return nlohmann::json{{"staged", true}, {"published", false}, {"requires_quote_approval", true}};
}

}  // namespace lane_b::make::quote_sink
