#pragma once

// Values and sensitivities of digital contracts (paying 1 USD above, or below, a strike at expiry)
// under a zero-rate lognormal model, read off a six-point volatility curve. Pure, allocation-free
// IEEE double arithmetic in a fixed formula order (built without contracted multiply-adds).

#include <optional>

#include "maker_risk/volatility.hpp"

namespace maker_risk::greeks {

struct DigitalGreeks {
  double value = 0;  // of one contract, 0 to 1
  double delta = 0;  // USD change of the position per relative price move (d value / d ln spot)
  double vega = 0;   // USD change of the position per volatility point (0.01)
};

// The total variance of the log price over `horizon` seconds: flat volatility below the first
// node and beyond the last, total variance linear in time between nodes. Nothing for a curve that
// breaks the curve rules or a horizon that is not positive finite.
std::optional<double> variance(const Curve& curve, double horizon);

// A position of `quantity` contracts (signed). Nothing for a spot or strike that is not positive
// finite, a quantity that is not finite, no variance, or a result that is not finite.
std::optional<DigitalGreeks> digital(const Curve& curve, bool above, double spot, double strike,
                                     double horizon, double quantity);

}  // namespace maker_risk::greeks
