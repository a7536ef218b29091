/*
 * Supplies the facts behind a quote and applies the policy to them. fresh reads the market under a
 * time limit and passes the frame through checked_frame, so callers get only frames that fit this
 * scope, its limits and the current state of the exchange. policy_price and inputs then take such
 * a frame: one hands it to the compiled policy, the other picks out what a calculation needs.
 * Neither repeats the checks, so both rely on a frame that came from fresh.
 */
#include "agent/rfq/orchestration/pricing.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <variant>

#include "agent/rfq/policy/compile.hpp"
#include "agent/rfq/policy/decimal.hpp"
#include "agent/rfq/policy/evaluate/evaluate.hpp"
#include "lane_b/make/policy_context.hpp"

namespace agent::rfq::orchestration {

namespace {

using exchange::custom::AssetContext;
using policy::evaluate::MarketPrice;

bool named_in(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The first Make asset of the context whose tick size is a positive decimal.
const lane_b::make::types::MakeAsset* ticked_asset(const Frame& frame, const AssetContext& context) {
  // Entries without a valid tick are passed over, not treated as a failure, so a later entry for
  // the same context can still serve. The caller may therefore dereference the tick size of the
  // result.
  for (const auto& asset : frame.assets) {
    if (asset.context == context && asset.tick_size &&
        policy::decimal::positive(*asset.tick_size)) {
      return &asset;
    }
  }
  return nullptr;
}

// Only the first fact for a context counts. If it is stale or paused, a fresher duplicate further
// on is not tried.
const MarketPrice* first_fact(const Frame& frame, const AssetContext& context) {
  for (const auto& fact : frame.prices) {
    if (fact.context == context) return &fact;
  }
  return nullptr;
}

// Fresh, live, a positive price, and on the Make asset's tick grid (equal values, not texts).
bool usable(const MarketPrice& fact, const std::string& make_tick, std::int64_t now) {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, fact.observed_at, &age)) return false;
  // A fact stamped later than the server time is refused like an old one; an age of exactly
  // kMaxPriceAgeMs still passes.
  if (age < 0 || age > kMaxPriceAgeMs) return false;
  if (fact.paused) return false;
  if (!policy::decimal::positive(fact.price)) return false;
  const auto tick = policy::decimal::positive(fact.tick_size);
  const auto expected = policy::decimal::positive(make_tick);
  return tick && expected && *tick == *expected;
}

// The first failing check decides the code, so the order is part of the behaviour: a frame that is
// both stopped and of another configuration revision reports invalid_scope.
std::expected<Frame, Error> checked_frame(const Pricing& pricing, Frame frame) {
  const auto& structure = pricing.offer.contract.structure;
  const auto& limits = pricing.limits;
  if (!frame.capable) return std::unexpected(Code::capability_denied);
  if (frame.configuration_revision != pricing.scope.configuration_revision()) {
    return std::unexpected(Code::invalid_scope);
  }
  if (frame.stopped) return std::unexpected(Code::stopped);
  if (!frame.publishing) return std::unexpected(Code::resume_required);
  if (frame.now <= 0) return std::unexpected(Code::unavailable);
  // A window that ends exactly at the server time has already expired.
  if (pricing.offer.window_ends_at <= frame.now) return std::unexpected(Code::expired);

  std::int64_t to_expiry = 0;
  // The overflow test comes first because extreme timestamps could make the signed subtraction
  // undefined. Past this line the difference is positive, which makes the cast to unsigned below
  // exact.
  if (__builtin_sub_overflow(structure.expiry, frame.now, &to_expiry) || to_expiry <= 0) {
    return std::unexpected(Code::expired);
  }
  const auto horizon = static_cast<std::uint64_t>(to_expiry);
  // Both bounds are inclusive: an expiry exactly min_expiry_ms or max_expiry_ms away is allowed.
  if (horizon < limits.min_expiry_ms || horizon > limits.max_expiry_ms) {
    return std::unexpected(Code::capability_denied);
  }

  const auto size = policy::decimal::positive(structure.size);
  const auto max_size = policy::decimal::positive(limits.max_size);
  // Sizes are decimal text, and one that does not parse as positive is a malformed scope; only a
  // valid size above the limit is a denied capability.
  if (!size || !max_size) return std::unexpected(Code::invalid_scope);
  if (*size > *max_size) return std::unexpected(Code::capability_denied);

  // Every asset of the structure must pass, so one bad leg refuses the whole RFQ. An asset that is
  // not allowed, priced or ticked is a denied capability, while an unusable price is only
  // unavailable, since a later read may bring a better one.
  for (const auto& context : structure.assets) {
    if (!named_in(limits.allowed_assets, context.asset)) {
      return std::unexpected(Code::capability_denied);
    }
    const MarketPrice* fact = first_fact(frame, context);
    if (!fact) return std::unexpected(Code::capability_denied);
    const auto* asset = ticked_asset(frame, context);
    if (!asset) return std::unexpected(Code::capability_denied);
    if (!usable(*fact, *asset->tick_size, frame.now)) return std::unexpected(Code::unavailable);
  }
  return frame;
}

}  // namespace

boost::asio::awaitable<std::expected<Frame, Error>> Pricing::fresh() const {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!market) co_return std::unexpected(Code::unavailable);
  // Whichever side succeeds first wins and the other is cancelled. The read holds a reference to
  // this object, so the caller must keep the Pricing alive until the await ends.
  auto raced = co_await (market->read(*this) || clock->sleep_for(kMarketReadLimit));
  // Index 1 means the timer won, and a slow market is reported just like a missing one.
  if (raced.index() == 1) co_return std::unexpected(Code::unavailable);
  auto read = std::get<0>(std::move(raced));
  if (!read) co_return std::unexpected(read.error());
  co_return checked_frame(*this, std::move(*read));
}

calculation::Inputs Pricing::inputs(const Frame& frame) const {
  const auto& assets = offer.contract.structure.assets;
  calculation::Inputs out;
  out.rfq_id = scope.rfq_id();
  out.revision = scope.revision();
  out.contract = offer.contract;
  for (const auto& fact : frame.prices) {
    // The frame may hold facts for other assets; only those whose whole context appears in the
    // contract go to the calculation.
    if (std::ranges::find(assets, fact.context) == assets.end()) continue;
    out.prices.push_back(
        {fact.context.asset, fact.context.source, fact.price, fact.observed_at});
  }
  for (const auto& candle : frame.candles) {
    // Candles carry no context object, so they are matched on asset and source alone.
    const bool wanted = std::ranges::any_of(assets, [&](const AssetContext& context) {
      return context.asset == candle.asset && context.source == candle.source;
    });
    if (wanted) out.candles.push_back(candle);
  }
  return out;
}

std::expected<policy::evaluate::Candidate, policy::evaluate::Refusal> Pricing::policy_price(
    const Frame& frame) const {
  // Having no policy counts as a coverage refusal, which decide treats as a reason to try an agent
  // program.
  if (!policy || !policy->compiled) return std::unexpected(policy::evaluate::Refusal::coverage);
  policy::evaluate::Input input;
  // All prices of the frame are handed over, not just those of this contract, unlike in inputs.
  input.prices = frame.prices;
  input.now = frame.now;
  input.policy_as_of = policy->as_of;
  input.policy_version = policy->version;
  // The user's limits go in with the facts, so the evaluation has them beside the price data.
  input.limits = lane_b::make::hard_limits(limits);
  input.stopped = frame.stopped;
  input.publishing = frame.publishing;
  return policy->compiled->evaluate(offer, input);
}

}  // namespace agent::rfq::orchestration
