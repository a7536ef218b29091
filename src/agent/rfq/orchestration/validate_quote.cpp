// Whether the terms of an agent's quote may go on to the quote sink: checked against a fresh read,
// the offer and the exchange's own quote-submit schema. Nothing is sent, stored or reserved.

#include <nlohmann/json.hpp>

#include "agent/rfq/limits/quote_risk.hpp"
#include "agent/rfq/orchestration/pricing.hpp"
#include "agent/rfq/policy/decimal.hpp"
#include "exchange/custom/gateway/command.hpp"

namespace agent::rfq::orchestration {

namespace {

using exchange::custom::Band;
using policy::evaluate::MarketPrice;

const MarketPrice* fact_for_asset(const Frame& frame, const std::string& asset) {
  for (const auto& fact : frame.prices) {
    if (fact.context.asset == asset) return &fact;
  }
  return nullptr;
}

// The band's reference and move must read, the current price too; then the exact move
// |price − ref| × 10,000 must stay within ref × maxMoveBps.
std::expected<void, Error> within_band(const Band& band, const MarketPrice& fact) {
  const auto reference = policy::decimal::positive(band.ref_price);
  if (!reference) return std::unexpected(Code::invalid_scope);
  const auto price = policy::decimal::positive(fact.price);
  if (!price) return std::unexpected(Code::unavailable);
  const auto move = policy::decimal::nonnegative(band.max_move_bps);
  if (!move) return std::unexpected(Code::invalid_scope);
  policy::decimal::Rational distance = *price - *reference;
  if (distance < 0) distance = -distance;
  if (distance * 10000 > *reference * *move) return std::unexpected(Code::invalid_scope);
  return {};
}

}  // namespace

boost::asio::awaitable<std::expected<void, Error>> Pricing::validate_quote(
    const QuoteTerms& terms) const {
  const auto frame = co_await fresh();
  if (!frame) co_return std::unexpected(frame.error());

  // The runtime rule of a submission: now < valid_until ≤ window end.
  if (terms.valid_until <= frame->now) co_return std::unexpected(Code::expired);
  if (terms.valid_until > offer.window_ends_at) co_return std::unexpected(Code::expired);

  const std::string premium = terms.premium.to_string();
  const auto risk = limits::QuoteRisk::for_offer(offer, premium);
  if (!risk || !risk->reservation()) co_return std::unexpected(Code::invalid_scope);

  if (!terms.bands.empty()) {
    if (frame->prices.empty()) co_return std::unexpected(Code::capability_denied);
    for (const auto& band : terms.bands) {
      const MarketPrice* fact = fact_for_asset(*frame, band.asset);
      if (!fact) co_return std::unexpected(Code::capability_denied);
      if (auto held = within_band(band, *fact); !held) co_return std::unexpected(held.error());
    }
  }

  exchange::custom::gateway::Submit submit;
  submit.update_id = 1;
  submit.rfq_id = scope.rfq_id();
  submit.premium_usd = premium;
  submit.valid_until = terms.valid_until;
  if (!terms.bands.empty()) submit.bands = terms.bands;
  if (!exchange::custom::gateway::Command(std::move(submit)).payload()) {
    co_return std::unexpected(Code::invalid_scope);
  }
  co_return std::expected<void, Error>();
}

}  // namespace agent::rfq::orchestration
