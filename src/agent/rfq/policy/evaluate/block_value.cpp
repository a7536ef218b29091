/*
 * Strike texts become numbers in two forms: the exact value decides grid and ordering questions,
 * and the nearest double goes to the kernel. Each shape function checks its strikes, asks the
 * kernel for one or two unit expectations and combines them. Most shapes hand back that
 * expectation with a pointer to the payout text, which block_value then parses, brackets and
 * scales; capped_linear does its own scaling because it has an offset. Nothing is kept between
 * calls, and the first failed check returns at once, so the order of checks decides which refusal
 * is reported.
 */
#include "agent/rfq/policy/evaluate/block_value.hpp"

#include <array>
#include <cmath>
#include <string>
#include <type_traits>
#include <optional>
#include <utility>
#include <variant>

#include "agent/rfq/policy/kernel.hpp"

// Compiled with -ffp-contract=off and without fast-math (CMakeLists.txt), like the kernel.

namespace agent::rfq::policy::evaluate {

namespace {

using decimal::Rational;
using exchange::custom::BlockKind;
using kernel::Spread;

template <typename T>
using Outcome = std::expected<T, Refusal>;

// A kernel result, its failure turned into "numerical".
Outcome<double> model(const kernel::Outcome& value) {
  if (!value) return std::unexpected(Refusal::numerical);
  return *value;
}

// Passes only the rounded strikes on, so callers compare the exact values for order before they
// call it.
Outcome<double> ramp(Spread kind, double s, const Strike& from, const Strike& to, double v) {
  return model(kernel::spread(kind, s, from.nearest, to.nearest, v));
}

// Reads the strikes in the order given, stopping at the first refusal.
template <std::size_t N>
Outcome<std::array<Strike, N>> strikes(const std::array<const std::string*, N>& texts,
                                       const Rational& tick) {
  std::array<Strike, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto strike = number(*texts[i], tick);
    if (!strike) return std::unexpected(strike.error());
    out[i] = std::move(*strike);
  }
  return out;
}

// The unit expectation of one block, for every kind but capped_linear and condition.
struct Expectation {
  // Kernel differences can leave p slightly below 0 or above 1; it stays raw here, and
  // decimal::probability later clamps or refuses it.
  double p = 0;
  // Points into the block being valued and owns nothing, so it must not outlive that block.
  const std::string* payout = nullptr;
};

// The direction decides which optional strikes are read: above and below need strike, range needs
// lower and upper. Any other direction, or a needed strike that is absent, is an invalid
// structure.
Outcome<Expectation> digital(const exchange::custom::Digital& b, const Rational& tick, double s,
                             double v) {
  if (b.direction == "above" || b.direction == "below") {
    if (!b.strike) return std::unexpected(Refusal::invalid_structure);
    const auto k = number(*b.strike, tick);
    if (!k) return std::unexpected(k.error());
    const auto p = model(b.direction == "above" ? kernel::above(s, k->nearest, v)
                                                : kernel::below(s, k->nearest, v));
    if (!p) return std::unexpected(p.error());
    return Expectation{*p, &b.payout_usd};
  }
  if (b.direction != "range") return std::unexpected(Refusal::invalid_structure);
  if (!b.lower) return std::unexpected(Refusal::invalid_structure);
  const auto lower = number(*b.lower, tick);
  if (!lower) return std::unexpected(lower.error());
  if (!b.upper) return std::unexpected(Refusal::invalid_structure);
  const auto upper = number(*b.upper, tick);
  if (!upper) return std::unexpected(upper.error());
  if (lower->exact > upper->exact) return std::unexpected(Refusal::invalid_structure);
  // Equal strikes enclose no probability under a continuous distribution, so the answer is exactly
  // zero. This must come before the comparison of doubles below, which would refuse the pair.
  if (lower->exact == upper->exact) return Expectation{0.0, &b.payout_usd};
  // Strikes that differ exactly can still round to one double: with a fine enough tick,
  // 1.00000000000000000001 and 1.00000000000000000002 both become 1.0. The kernel could not tell
  // them apart, so this is numerical, not a bad structure.
  if (lower->nearest >= upper->nearest) return std::unexpected(Refusal::numerical);
  Outcome<double> first;
  Outcome<double> second;
  // A range at or above the price is the difference of two upper tails, otherwise of two lower
  // tails. With s = 100 and a range of 110 to 120 this is above(110) − above(120): two small
  // numbers, which lose fewer digits when subtracted than two values near 1.
  if (lower->nearest >= s) {
    first = model(kernel::above(s, lower->nearest, v));
    if (!first) return std::unexpected(first.error());
    second = model(kernel::above(s, upper->nearest, v));
  } else {
    first = model(kernel::below(s, upper->nearest, v));
    if (!first) return std::unexpected(first.error());
    second = model(kernel::below(s, lower->nearest, v));
  }
  if (!second) return std::unexpected(second.error());
  return Expectation{*first - *second, &b.payout_usd};
}

// A ramp between two strikes: call_spread (rising) and put_spread (falling).
template <typename B>
Outcome<Expectation> single_ramp(Spread kind, const B& b, const Rational& tick, double s,
                                 double v) {
  const auto k = strikes<2>({&b.lower, &b.upper}, tick);
  if (!k) return std::unexpected(k.error());
  // The order is tested on exact values, and equality is refused because a ramp needs a width.
  if (!((*k)[0].exact < (*k)[1].exact)) return std::unexpected(Refusal::invalid_structure);
  const auto p = ramp(kind, s, (*k)[0], (*k)[1], v);
  if (!p) return std::unexpected(p.error());
  return Expectation{*p, &b.payout_usd};
}

Outcome<Expectation> butterfly(const exchange::custom::Butterfly& b, const Rational& tick,
                               double s, double v) {
  const auto k = strikes<3>({&b.lower, &b.peak, &b.upper}, tick);
  if (!k) return std::unexpected(k.error());
  const auto& [lower, peak, upper] = *k;
  if (!(lower.exact < peak.exact && peak.exact < upper.exact)) {
    return std::unexpected(Refusal::invalid_structure);
  }
  // Both ramps rise, so their difference is a tent. With strikes 90, 100 and 110, a final price of
  // 105 gives 1 − 0.5 = 0.5, and 115 gives 1 − 1 = 0.
  const auto rise = ramp(Spread::call, s, lower, peak, v);
  if (!rise) return std::unexpected(rise.error());
  const auto fall = ramp(Spread::call, s, peak, upper, v);
  if (!fall) return std::unexpected(fall.error());
  return Expectation{*rise - *fall, &b.payout_usd};
}

// condor (rising ramp minus rising ramp) and iron_condor (falling ramp plus rising ramp).
template <typename B>
Outcome<Expectation> four_strikes(bool iron, const B& b, const Rational& tick, double s,
                                  double v) {
  const auto k = strikes<4>({&b.lower, &b.lower_inner, &b.upper_inner, &b.upper}, tick);
  if (!k) return std::unexpected(k.error());
  const auto& [lower, lower_inner, upper_inner, upper] = *k;
  // Only the inner strikes may coincide, which shrinks the flat middle to a point; each outer pair
  // needs a width for its ramp.
  if (!(lower.exact < lower_inner.exact && lower_inner.exact <= upper_inner.exact &&
        upper_inner.exact < upper.exact)) {
    return std::unexpected(Refusal::invalid_structure);
  }
  // With strikes 80, 90, 110 and 120, a final price of 100 gives the condor 1 − 0 = 1 and the iron
  // condor 0 + 0 = 0; at 115 both give 0.5.
  const auto left = ramp(iron ? Spread::put : Spread::call, s, lower, lower_inner, v);
  if (!left) return std::unexpected(left.error());
  const auto right = ramp(Spread::call, s, upper_inner, upper, v);
  if (!right) return std::unexpected(right.error());
  return Expectation{iron ? *left + *right : *left - *right, &b.payout_usd};
}

Outcome<BlockValue> capped_linear(const exchange::custom::CappedLinear& b, const Rational& tick,
                                  double s, double v) {
  const auto k = strikes<2>({&b.floor, &b.cap}, tick);
  if (!k) return std::unexpected(k.error());
  const auto& [floor, cap] = *k;
  if (!(floor.exact < cap.exact)) return std::unexpected(Refusal::invalid_structure);
  const auto m = decimal::positive(b.usd_per_price_unit);
  if (!m) return std::unexpected(Refusal::invalid_structure);
  const auto p = ramp(Spread::call, s, floor, cap, v);
  if (!p) return std::unexpected(p.error());
  const auto bounds = decimal::probability(*p);
  if (!bounds) return std::unexpected(Refusal::numerical);
  // With m = 2, floor 90 and cap 110, base is 180 and width 40, so an expectation of 0.5 is worth
  // 200 and the scale is 220. Width is positive, so the lower bound of the expectation always
  // gives the lower value.
  const Rational base = *m * floor.exact;
  const Rational width = *m * (cap.exact - floor.exact);
  return BlockValue{base + width * bounds->first, base + width * bounds->second, *m * cap.exact,
                    BlockKind::capped_linear};
}

}  // namespace

// The tick must be positive, since it is the divisor; block_value ensures this before any strike
// is read.
std::expected<Strike, Refusal> number(std::string_view text, const Rational& tick) {
  const auto exact = decimal::positive(text);
  if (!exact) return std::unexpected(Refusal::invalid_structure);
  const Rational steps = *exact / tick;
  // The quotient is in lowest terms, so a denominator of 1 means a whole number of ticks. With a
  // tick of 0.5, 100.5 gives 201 and passes, while 100.25 gives 401/2 and is refused.
  if (steps.get_den() != 1) return std::unexpected(Refusal::invalid_structure);
  const double nearest = decimal::nearest_double(text);
  if (!std::isfinite(nearest) || !(nearest > 0.0)) return std::unexpected(Refusal::numerical);
  return Strike{*exact, nearest};
}

std::expected<BlockValue, Refusal> block_value(const exchange::custom::Block& block,
                                               const MarketPrice& fact, double s, double v) {
  const auto tick = decimal::positive(fact.tick_size);
  if (!tick) return std::unexpected(Refusal::price_unavailable);
  const BlockKind kind = exchange::custom::kind_of(block);

  using namespace exchange::custom;
  // Conditions leave here and capped_linear just below, so the visit only has to price kinds that
  // fit an Expectation.
  if (kind == BlockKind::condition) return std::unexpected(Refusal::joint_requires_ai);
  if (kind == BlockKind::capped_linear) {
    return capped_linear(std::get<CappedLinear>(block), *tick, s, v);
  }
  const Outcome<Expectation> expectation = std::visit(
      [&](const auto& b) -> Outcome<Expectation> {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, Digital>) {
          return digital(b, *tick, s, v);
        } else if constexpr (std::is_same_v<B, CallSpread>) {
          return single_ramp(Spread::call, b, *tick, s, v);
        } else if constexpr (std::is_same_v<B, PutSpread>) {
          return single_ramp(Spread::put, b, *tick, s, v);
        } else if constexpr (std::is_same_v<B, Butterfly>) {
          return butterfly(b, *tick, s, v);
        } else if constexpr (std::is_same_v<B, Condor>) {
          return four_strikes(false, b, *tick, s, v);
        } else if constexpr (std::is_same_v<B, IronCondor>) {
          return four_strikes(true, b, *tick, s, v);
        } else {
          // The visitor is instantiated for every alternative of the variant, so the kinds already
          // dealt with still need a branch that compiles.
          return std::unexpected(Refusal::invalid_structure);  // handled above
        }
      },
      block);
  if (!expectation) return std::unexpected(expectation.error());

  // A zero payout is accepted and makes low, high and scale zero, unlike the multiplier of
  // capped_linear, which must be positive.
  const auto payout = decimal::nonnegative(*expectation->payout);
  if (!payout) return std::unexpected(Refusal::invalid_structure);
  const auto bounds = decimal::probability(expectation->p);
  if (!bounds) return std::unexpected(Refusal::numerical);
  // Rounding outward before scaling keeps the double's value inside the interval: with a payout of
  // 5 and p near 1/3, low is 5 × 0.333333333333 and high is 5 × 0.333333333334.
  return BlockValue{*payout * bounds->first, *payout * bounds->second, *payout, kind};
}

}  // namespace agent::rfq::policy::evaluate
