/*
 * An offer passes through a fixed series of gates, and the first that fails gives the refusal. The
 * gates run from the lane and clocks through the offer, the user's limits and the price facts to
 * the policy's coverage; only then are blocks valued. Per-unit sums are scaled by size, capped,
 * turned into micro-USD and rounded into a premium, from which the risk terms and reservation
 * follow. Later steps lean on earlier ones without checking again, for instance when they
 * dereference a lookup or subtract clocks, so the order must be kept.
 */
#include "agent/rfq/policy/evaluate/evaluate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "agent/rfq/limits/usd_json.hpp"
#include "agent/rfq/policy/evaluate/block_value.hpp"
#include "agent/rfq/policy/kernel.hpp"
#include "exchange/custom/schema/schema.hpp"
#include "util/json/json.hpp"

namespace agent::rfq::policy {

namespace evaluate {

const util::json::Record<Candidate>& json_record(util::json::Tag<Candidate>) {
  // Built on the first call and shared by later ones, so the returned reference stays valid.
  static const auto record = util::json::Record<Candidate>("Candidate")
                                 .required("policyVersion", &Candidate::policy_version)
                                 .required("model", &Candidate::model)
                                 .required("premiumUsd", &Candidate::premium_usd)
                                 .required("fairLowUsd", &Candidate::fair_low_usd)
                                 .required("fairHighUsd", &Candidate::fair_high_usd)
                                 .required("reservation", &Candidate::reservation)
                                 .required("validUntil", &Candidate::valid_until)
                                 .required("bands", &Candidate::bands)
                                 .required("correlationUse", &Candidate::correlation_use);
  return record;
}

namespace {

using decimal::Rational;
using exchange::custom::AssetContext;
using exchange::custom::Block;
using exchange::custom::BlockKind;

// Checked against the premium and both fair bounds before they become limits::Usd amounts.
constexpr std::uint64_t kUsdMax = limits::Usd::kMax;

// A whole number of micro-USD as an exact rational (unsigned long is 64 bits here).
Rational whole(std::uint64_t n) {
  // The build stops where unsigned long is narrower, because the cast would then silently drop the
  // high bits of an amount.
  static_assert(sizeof(unsigned long) == sizeof(std::uint64_t));
  return Rational(static_cast<unsigned long>(n));
}

// Wraps a refusal as the unexpected value of any result.
std::unexpected<Refusal> refuse(Refusal reason) { return std::unexpected(reason); }

// The asset a block is written on; a condition block has one per range instead.
const std::string* block_asset(const Block& block) {
  // The pointer refers into the block and lives only as long as it does. Null is how callers
  // recognise a condition block.
  return std::visit(
      [](const auto& b) -> const std::string* {
        if constexpr (std::is_same_v<std::decay_t<decltype(b)>, exchange::custom::Condition>) {
          return nullptr;
        } else {
          return &b.asset;
        }
      },
      block);
}

// The first fact with the name wins, even if a later one has a better matching context. The
// pointer refers into the vector and is null when no name matches.
const MarketPrice* fact_named(const std::vector<MarketPrice>& prices, const std::string& asset) {
  const auto it = std::find_if(prices.begin(), prices.end(),
                               [&](const MarketPrice& p) { return p.context.asset == asset; });
  return it == prices.end() ? nullptr : &*it;
}

// Steps 5: every asset a block names is one of the structure's.
bool blocks_name_structure_assets(const exchange::custom::Structure& structure) {
  const auto listed = [&](const std::string& name) {
    return std::any_of(structure.assets.begin(), structure.assets.end(),
                       [&](const AssetContext& a) { return a.asset == name; });
  };
  // The price and coverage gates walk only the structure's asset list, so a block naming an asset
  // outside it would escape the allow-list, pause and age checks. The ranges of condition blocks
  // are checked too, although those blocks are refused later.
  for (const Block& block : structure.payoff.sum) {
    if (const std::string* asset = block_asset(block)) {
      if (!listed(*asset)) return false;
    } else {
      for (const auto& range : std::get<exchange::custom::Condition>(block).ranges) {
        if (!listed(range.asset)) return false;
      }
    }
  }
  return true;
}

// The sums of step 13: per-unit low and high values and the payout scale charged with the edge.
struct Sums {
  Rational low;
  Rational high;
  Rational edge;
};

// Adds up the blocks one at a time, which is exact for expectations however the assets are
// correlated: the mean of a sum is the sum of the means. It relies on Compiled::evaluate having
// refused condition blocks and checked the facts, and finds the same facts because both use
// fact_named.
std::expected<Sums, Refusal> value_blocks(const Compiled& policy,
                                          const exchange::custom::Structure& structure,
                                          const Input& input, std::uint64_t horizon) {
  Sums sums;
  for (const Block& block : structure.payoff.sum) {
    const std::string& asset = *block_asset(block);  // no condition block reaches here
    const MarketPrice* fact = fact_named(input.prices, asset);
    if (fact == nullptr) return refuse(Refusal::price_unavailable);
    if (!decimal::positive(fact->price)) return refuse(Refusal::numerical);
    const double s = decimal::nearest_double(fact->price);
    if (!std::isfinite(s) || !(s > 0.0)) return refuse(Refusal::numerical);
    // Variance comes from the grid of the block's own asset, read at the time left to expiry. An
    // asset without a grid is a gap in coverage, while a grid that yields no value is numerical.
    const auto grid = policy.variance_grids.find(asset);
    if (grid == policy.variance_grids.end()) return refuse(Refusal::coverage);
    const auto v = kernel::variance(grid->second, horizon);
    if (!v) return refuse(Refusal::numerical);
    const auto value = block_value(block, *fact, s, *v);
    if (!value) return std::unexpected(value.error());
    // Edges are keyed by the JSON name of the block kind, so a kind the policy gives no edge for
    // is refused instead of being priced without one.
    const auto edge = policy.net_edges.find(
        std::string(exchange::custom::json_enum(util::json::Tag<BlockKind>{}).text(value->kind)));
    if (edge == policy.net_edges.end()) return refuse(Refusal::coverage);
    sums.low += value->low;
    sums.high += value->high;
    // The edge is charged on the largest payout, not on the fair value: scales of 1 and 2 at a
    // rate of 0.02 add 0.02 + 0.04 = 0.06 per unit.
    sums.edge += value->scale * edge->second;
  }
  return sums;
}

// The premium in micro-USD, the maker fee of 1 % of the premium allowed for in the maker's
// favour: a bought contract costs at most (low − edge)·100/101, a sold one earns at least
// (high + edge)·100/99.
std::expected<std::uint64_t, Refusal> premium_micros(bool maker_sells, const Rational& low,
                                                     const Rational& high, const Rational& edge) {
  if (!maker_sells) {
    // An edge larger than the low value leaves nothing to bid, so it is refused; equality passes
    // and gives a premium of 0.
    const Rational x = low - edge;
    if (x < 0) return refuse(Refusal::edge_exceeds_bound);
    const auto floor = decimal::floor_u64(x);
    if (!floor) return refuse(Refusal::numerical);
    // Both roundings go down, in the maker's favour. From 1,000,000 this gives 990,099, and with 1
    // % added the cost is 999,999.99, still within the bound.
    const auto premium = decimal::floor_u64(whole(*floor) * 100 / 101);
    if (!premium) return refuse(Refusal::numerical);
    return *premium;
  }
  const auto ceiling = decimal::ceil_u64(high + edge);
  if (!ceiling) return refuse(Refusal::numerical);
  // Both roundings go up. From 1,000,000 this gives 1,010,102, which leaves 1,000,000.98 after 1 %
  // is taken off. Overflow in this step is reported as an edge beyond the bound, while overflow in
  // the step before it is numerical.
  const auto premium = decimal::ceil_u64(whole(*ceiling) * 100 / 99);
  if (!premium) return refuse(Refusal::edge_exceeds_bound);
  return *premium;
}

}  // namespace

}  // namespace evaluate

std::expected<evaluate::Candidate, evaluate::Refusal> Compiled::evaluate(
    const exchange::custom::Offer& offer, const evaluate::Input& input) const {
  using evaluate::Refusal;
  using evaluate::refuse;
  const exchange::custom::Structure& structure = offer.contract.structure;

  // 1–3: the lane, the clocks, the windows.
  if (input.stopped) return refuse(Refusal::stopped);
  if (!input.publishing) return refuse(Refusal::resume_required);
  // Both clocks default to 0 in Input, so one that was never set is refused here, as is a policy
  // dated after now.
  if (input.now <= 0 || input.policy_as_of <= 0 || input.now < input.policy_as_of) {
    return refuse(Refusal::clock_unavailable);
  }
  std::int64_t signed_horizon = 0;
  // An expiry or window end equal to now already counts as expired. The horizon is therefore at
  // least 1 ms, which makes the cast to unsigned below exact.
  if (__builtin_sub_overflow(structure.expiry, input.now, &signed_horizon) ||
      signed_horizon <= 0 || offer.window_ends_at <= input.now) {
    return refuse(Refusal::expired);
  }
  const auto horizon = static_cast<std::uint64_t>(signed_horizon);

  // 4–6: the offer itself.
  if (!exchange::custom::schema::validate("custom_rfq_offer", util::json::to_value(offer))) {
    return refuse(Refusal::invalid_structure);
  }
  if (!evaluate::blocks_name_structure_assets(structure)) {
    return refuse(Refusal::invalid_structure);
  }
  const auto size = decimal::positive(structure.size);
  if (!size) return refuse(Refusal::invalid_structure);
  // This figure serves three times: against the coverage limit, as the cap on fair values and as
  // the ceiling on the premium.
  const auto max_payout = limits::Usd::parse(offer.contract.computed.max_payout_usd);
  if (!max_payout) return refuse(Refusal::invalid_structure);

  // 7: the user's hard limits.
  const auto limit_size = decimal::positive(input.limits.max_size);
  // A size limit that does not parse as a positive decimal refuses the offer instead of leaving
  // the size unlimited. Values equal to a limit pass.
  if (!limit_size || *size > *limit_size || horizon < input.limits.min_expiry_ms ||
      horizon > input.limits.max_expiry_ms) {
    return refuse(Refusal::hard_limit);
  }

  // 8: the price facts of the structure's assets.
  for (const exchange::custom::AssetContext& asset : structure.assets) {
    const auto& allowed = input.limits.allowed_assets;
    if (std::find(allowed.begin(), allowed.end(), asset.asset) == allowed.end()) {
      return refuse(Refusal::asset_not_allowed);
    }
    const evaluate::MarketPrice* fact = evaluate::fact_named(input.prices, asset.asset);
    if (fact == nullptr) return refuse(Refusal::price_unavailable);
    // A matching name is not enough: the whole context must equal the one in the offer, or the
    // price could describe something else under the same name.
    if (!(fact->context == asset)) return refuse(Refusal::context_mismatch);
    if (fact->paused) return refuse(Refusal::price_unavailable);
    std::int64_t age = 0;
    // An observation later than now gives a negative age and is treated as a clock fault, not as a
    // fresh price. An age exactly at the maximum still passes.
    if (__builtin_sub_overflow(input.now, fact->observed_at, &age) || age < 0) {
      return refuse(Refusal::clock_unavailable);
    }
    if (static_cast<std::uint64_t>(age) > program.price_max_age_ms) {
      return refuse(Refusal::stale_price);
    }
    if (!decimal::positive(fact->price) || !decimal::positive(fact->tick_size)) {
      return refuse(Refusal::price_unavailable);
    }
  }

  // 9: the policy's own age (the clocks were checked above, so this cannot overflow).
  if (static_cast<std::uint64_t>(input.now - input.policy_as_of) > program.model_max_age_ms) {
    return refuse(Refusal::model_expired);
  }

  // 10–12: what the policy covers.
  const Coverage& coverage = program.coverage;
  const auto covered_size = decimal::positive(coverage.max_size);
  if (horizon < coverage.min_horizon_ms || horizon > coverage.max_horizon_ms || !covered_size ||
      *size > *covered_size || *max_payout > coverage.max_payout_usd) {
    return refuse(Refusal::coverage);
  }
  // This has to precede the valuation, because value_blocks dereferences the block's asset
  // pointer, which is null for a condition.
  for (const exchange::custom::Block& block : structure.payoff.sum) {
    if (exchange::custom::kind_of(block) == exchange::custom::BlockKind::condition) {
      return refuse(Refusal::joint_requires_ai);
    }
  }
  for (const exchange::custom::AssetContext& asset : structure.assets) {
    const auto declared = std::find_if(program.assets.begin(), program.assets.end(),
                                       [&](const Asset& a) { return a.context.asset == asset.asset; });
    if (declared == program.assets.end()) return refuse(Refusal::coverage);
    if (!(declared->context == asset)) return refuse(Refusal::context_mismatch);
  }

  // 13: the blocks.
  const auto sums = evaluate::value_blocks(*this, structure, input, horizon);
  if (!sums) return std::unexpected(sums.error());

  // 14–17: fair values, capped at the maximum payout, and the premium.
  const decimal::Rational cap = evaluate::whole(max_payout->micros()) / 1000000;
  // GMP products are expression templates, so the conversion to Rational is needed for std::min to
  // see two operands of one type.
  const decimal::Rational fair_low = std::min(decimal::Rational(sums->low * *size), cap);
  const decimal::Rational fair_high = std::min(decimal::Rational(sums->high * *size), cap);
  // The edge is scaled by size but not capped, so it is charged in full even where the cap lowers
  // a fair value.
  const decimal::Rational edge = sums->edge * *size;
  const decimal::Rational low_m = decimal::micro(fair_low);
  const decimal::Rational high_m = decimal::micro(fair_high);
  const decimal::Rational edge_m = decimal::micro(edge);
  // The offer's side is that of the other party: when they buy, the maker sells and is priced from
  // the high bound.
  const bool maker_sells = offer.side == exchange::custom::Side::buy;
  const auto premium = evaluate::premium_micros(maker_sells, low_m, high_m, edge_m);
  if (!premium) return std::unexpected(premium.error());
  // This mainly stops sales. With a maximum payout of 10 USD, a fair high of 9.95 and an edge of
  // 0.10, the premium would be about 10.15, more than the contract can ever pay.
  if (*premium > max_payout->micros() || *premium > evaluate::kUsdMax) {
    return refuse(Refusal::edge_exceeds_bound);
  }

  // 18: the quote's risk terms.
  const auto risk =
      limits::QuoteRisk::for_offer(offer, limits::Usd::from_micros(*premium).to_string());
  if (!risk) return refuse(Refusal::invalid_structure);

  // 19: validity.
  std::int64_t valid_until = 0;
  // The unsigned validity is compared with the signed maximum first, since the cast in the next
  // operand would otherwise change its value. The addition is then checked for overflow
  // separately.
  if (program.quote_validity_ms > static_cast<std::uint64_t>(INT64_MAX) ||
      __builtin_add_overflow(input.now, static_cast<std::int64_t>(program.quote_validity_ms),
                             &valid_until)) {
    return refuse(Refusal::clock_unavailable);
  }
  // A quote never outlasts the offer's window, however long the policy's validity is.
  valid_until = std::min(valid_until, offer.window_ends_at);

  // 20: the stale bands.
  std::vector<exchange::custom::Band> bands;
  if (program.max_move_bps) {
    for (const exchange::custom::AssetContext& asset : structure.assets) {
      // The result is dereferenced without a check because step 8 has already found a fact with
      // this exact context for each asset of the structure.
      const auto fact = std::find_if(input.prices.begin(), input.prices.end(),
                                     [&](const evaluate::MarketPrice& p) { return p.context == asset; });
      bands.push_back({asset.asset, fact->price, *program.max_move_bps});
    }
  }

  // 21–22: the fair bounds in whole micro-USD and the reservation.
  const auto fair_low_usd = decimal::floor_u64(low_m);
  const auto fair_high_usd = decimal::ceil_u64(high_m);
  if (!fair_low_usd || !fair_high_usd || *fair_low_usd > evaluate::kUsdMax ||
      *fair_high_usd > evaluate::kUsdMax) {
    return refuse(Refusal::numerical);
  }
  const auto reservation = risk->reservation();
  if (!reservation) return refuse(Refusal::invalid_structure);

  // The values are matched to Candidate's fields by position. Three neighbouring fields share the
  // type Usd, so swapping them would compile and quote wrong amounts.
  return evaluate::Candidate{input.policy_version,
                             program.model,
                             limits::Usd::from_micros(*premium),
                             limits::Usd::from_micros(*fair_low_usd),
                             limits::Usd::from_micros(*fair_high_usd),
                             *reservation,
                             valid_until,
                             std::move(bands),
                             evaluate::kCorrelationUse,
                             offer};
}

}  // namespace agent::rfq::policy
