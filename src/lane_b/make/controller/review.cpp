// The risk review of a quote draft: the checks of a publication up to the limit book's
// assessment, which here admits nothing, giving the figures the user is shown.

#include <algorithm>

#include "agent/rfq/orchestration/pricing.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/controller/sending.hpp"

namespace lane_b::make::controller {

namespace asio = boost::asio;
namespace limits = agent::rfq::limits;
namespace orchestration = agent::rfq::orchestration;
using types::ErrorCode;

namespace review_detail {

constexpr std::string_view kUncertainReview =
    "Check uncertain maker actions with the exchange before reviewing risk.";

// The coherent read the book assesses under its lock; the read's server time is kept.
asio::awaitable<std::expected<limits::coherent::CoherentRead, limits::Error>> review_read(
    const Controller& controller, const Transport& transport, exchange::custom::Offer offer,
    std::uint64_t live_quote_cap, std::int64_t* server_now) {
  auto fresh = co_await controller.read(transport, offer, live_quote_cap);
  if (!fresh) co_return std::unexpected(fresh.error());
  *server_now = fresh->server_now;
  co_return std::move(fresh->coherent);
}

}  // namespace review_detail

// Works in stages under one journal lock: refuse while a mutation is unsettled, turn the draft
// into a risk with `validate`, then let the book assess that risk against a fresh exchange read.
// The first stage that fails ends the review with its own error.
asio::awaitable<std::expected<types::QuoteRiskReview, MakeError>> Controller::review(
    const Transport& transport, const orchestration::Pricing& pricing, const types::QuoteDraft& draft) {
  // Held until the coroutine returns. `withdraw` takes the same lock before it inserts, so it
  // cannot add a mutation between the check below and the assessment.
  auto locked = co_await lock_journal();
  co_await abandon_if_cancelled();
  // While an earlier action may or may not have taken effect, the exposure is unknown and any
  // figures could mislead.
  if (std::ranges::any_of(locked.journal.mutations(),
                          [](const journal::Mutation& m) { return uncertain(m.phase); })) {
    co_return std::unexpected(MakeError(ErrorCode::unavailable, review_detail::kUncertainReview));
  }
  auto risk = co_await validate(transport, pricing, draft);
  if (!risk) co_return std::unexpected(std::move(risk.error()));
  // Must precede the assessment, so that the book judges with the limits of this pricing.
  if (!co_await book_->set_limits(pricing.limits.per_rfq_bps, pricing.limits.aggregate_bps)) {
    co_return std::unexpected(types::invalid_input());
  }

  std::int64_t read_at = 0;
  const std::uint64_t cap = pricing.limits.max_live_quotes;
  // `read_at` and `transport` are captured by reference; that holds because this coroutine's frame
  // outlives the awaited assessment below.
  limits::coherent::Read reading = [this, &transport, offer = pricing.offer, cap, &read_at] {
    return review_detail::review_read(*this, transport, offer, cap, &read_at);
  };
  auto assessed = co_await book_->review_coherent(*risk, std::move(reading));
  co_await abandon_if_cancelled();
  if (!assessed) {
    const auto kind = assessed.error();
    co_return std::unexpected(MakeError(
        kind == limits::Error::LiveQuoteLimit ? ErrorCode::liveQuoteLimit : ErrorCode::unavailable,
        limits::message(kind)));
  }
  // Checked against the server time of the book's own read, since time has passed since
  // `validate`. Equality counts as expired: valid until 1,000 at server time 1,000 is refused.
  if (draft.valid_until <= read_at) co_return std::unexpected(types::invalid_input());
  co_return types::QuoteRiskReview::from_assessment(*risk, *assessed);
}

}  // namespace lane_b::make::controller
