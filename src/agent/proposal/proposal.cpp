#include "agent/proposal/proposal.hpp"

#include <cmath>
#include <string>

#include "exchange/protocol/asset.hpp"

namespace agent::proposal {
namespace {

// The horizons in minutes, and the 525,600-minute year.
constexpr std::array<double, 6> kMinutes{1, 5, 15, 60, 240, 1440};
constexpr double kYearMinutes = 525'600;
constexpr std::uint64_t kMaxSize = 9'007'199'254'740'991;

double total_variance(double vol, std::size_t point) {
  return vol * vol * kMinutes[point] / kYearMinutes;
}

// The smallest volatility with four decimals whose total variance at `point` is not below
// `floor`, with exactly four decimals. It starts from √(floor × year ÷ minutes) rounded up and
// steps by 0.0001 where the rounding of that estimate went astray.
std::string smallest_vol(double floor, std::size_t point) {
  const double estimate = std::sqrt(floor * kYearMinutes / kMinutes[point]);
  auto steps = static_cast<std::uint64_t>(std::ceil(estimate * 10'000));
  const auto passes = [&](std::uint64_t n) {
    return total_variance(static_cast<double>(n) / 10'000, point) >= floor;
  };
  while (steps > 0 && passes(steps - 1)) --steps;
  while (!passes(steps)) ++steps;
  std::string fraction = std::to_string(steps % 10'000);
  fraction.insert(0, 4 - fraction.size(), '0');
  return std::to_string(steps / 10'000) + "." + fraction;
}

}  // namespace

util::Status validate_merged(std::string_view symbol, const std::array<double, 6>& vols,
                             std::uint64_t max_size, double edge) {
  const std::string prefix = std::string(symbol) + ": ";
  const auto& points = exchange::protocol::kGridLabels;
  for (std::size_t i = 0; i < vols.size(); ++i) {
    if (!(std::isfinite(vols[i]) && vols[i] > 0 && vols[i] <= 10)) {
      return util::fail(prefix + std::string(points[i]) + " vol must be in (0, 10]");
    }
  }
  for (std::size_t i = 1; i < vols.size(); ++i) {
    const double earlier = total_variance(vols[i - 1], i - 1);
    if (total_variance(vols[i], i) < earlier) {
      return util::fail(prefix + "total variance falls from " + std::string(points[i - 1]) +
                        " to " + std::string(points[i]) + "; " + std::string(points[i]) +
                        " vol must be ≥ " + smallest_vol(earlier, i));
    }
  }
  if (!(std::isfinite(edge) && edge >= 0 && edge <= 0.999)) {
    return util::fail(prefix + "edge must be in [0, 0.999]");
  }
  if (max_size < 1 || max_size > kMaxSize) {
    return util::fail(prefix + "max_size must be a whole number >= 1");
  }
  return {};
}

}  // namespace agent::proposal
