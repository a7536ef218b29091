/*
 * Carries numbers between decimal text, exact GMP rationals, 64-bit integers and doubles. signed_
 * is the parser for rationals; nonnegative and positive add only a sign test, so they share its
 * syntax and length cap. Rounding happens only where a caller asks for it, through the floor, the
 * ceiling, the probability bracket or the nearest double.
 */
#include "agent/rfq/policy/decimal.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace agent::rfq::policy::decimal {

namespace {

constexpr std::size_t kMaxTextBytes = 64;

bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

const mpz_class& u64_max() {
  static const mpz_class value("18446744073709551615");
  return value;
}

std::uint64_t to_u64(const mpz_class& z) {
  // z is within [0, 2^64 − 1]; mpz_get_ui is 64 bits wide on this platform.
  static_assert(sizeof(unsigned long) == sizeof(std::uint64_t));
  return static_cast<std::uint64_t>(z.get_ui());
}

Rational of_u64(std::uint64_t value) {
  static_assert(sizeof(unsigned long) == sizeof(std::uint64_t));
  return Rational(mpz_class(static_cast<unsigned long>(value)));
}

}  // namespace

Error decimal_error() { return {"decimal", "Expected a bounded exact decimal string"}; }

Error numerical_error() {
  return {"numerical", "Model returned an invalid normalized expectation"};
}

// Takes "5", "-0.25" and "007", but not "+1", ".5", "5." or "1e3". "-0" reads as plain zero and so
// passes nonnegative.
Outcome<Rational> signed_(std::string_view text) {
  if (text.empty() || text.size() > kMaxTextBytes) return std::unexpected(decimal_error());
  const bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  const auto point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  if (whole.empty() || !all_digits(whole)) return std::unexpected(decimal_error());
  if (point != std::string_view::npos && (fraction.empty() || !all_digits(fraction))) {
    return std::unexpected(decimal_error());
  }
  std::string digits;
  digits.reserve(whole.size() + fraction.size());
  digits.append(whole).append(fraction);
  // The base is given because GMP's default would read a leading zero as octal. "-12.50" becomes
  // 1250 over 10², then −25/2.
  mpz_class numerator(digits, 10);
  mpz_class denominator;
  mpz_ui_pow_ui(denominator.get_mpz_t(), 10, fraction.size());
  if (negative) numerator = -numerator;
  Rational value(numerator, denominator);
  // GMP expects lowest terms for comparison, and the whole-number tests on the denominator rely on
  // them.
  value.canonicalize();
  return value;
}

Outcome<Rational> nonnegative(std::string_view text) {
  auto value = signed_(text);
  if (value && sgn(*value) < 0) return std::unexpected(decimal_error());
  return value;
}

Outcome<Rational> positive(std::string_view text) {
  auto value = signed_(text);
  if (value && sgn(*value) <= 0) return std::unexpected(decimal_error());
  return value;
}

Rational micro(const Rational& x) {
  Rational out = x * 1000000;
  out.canonicalize();
  return out;
}

Outcome<std::uint64_t> floor_u64(const Rational& x) {
  if (sgn(x) < 0) return std::unexpected(decimal_error());
  mpz_class quotient;
  // This division truncates toward zero, which equals the floor only because negative values were
  // refused above.
  mpz_tdiv_q(quotient.get_mpz_t(), x.get_num_mpz_t(), x.get_den_mpz_t());
  if (quotient > u64_max()) return std::unexpected(decimal_error());
  return to_u64(quotient);
}

Outcome<std::uint64_t> ceil_u64(const Rational& x) {
  auto floor = floor_u64(x);
  if (!floor) return floor;
  if (x.get_den() == 1) return floor;
  // Adding 1 to the largest value would wrap to 0.
  if (*floor == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(decimal_error());
  }
  return *floor + 1;
}

Outcome<std::pair<Rational, Rational>> probability(double p) {
  // Both refusals must precede the clamp, which would turn NaN into 0 and hide a bad model result.
  // Only tiny overshoots get through: −5e-11 becomes 0.
  if (!std::isfinite(p)) return std::unexpected(numerical_error());
  // The doubles nearest to −1e-10 and 1.0000000001.
  if (!(p >= -1e-10 && p <= 1.0000000001)) return std::unexpected(numerical_error());
  const double c = std::min(1.0, std::max(0.0, p));
  // Brackets the value between neighbouring multiples of 1e-12: one third gives 333333333333 and
  // 333333333334 over 10¹², while 0.5 gives the same number twice.
  const double y = c * 1e12;
  // y lies in [0, 1e12]: the conversions cannot saturate.
  const auto lower = static_cast<std::uint64_t>(std::floor(y));
  const auto upper = static_cast<std::uint64_t>(std::ceil(y));
  const Rational scale(mpz_class(1000000000000UL));
  Rational low = of_u64(lower) / scale;
  Rational high = of_u64(upper) / scale;
  low.canonicalize();
  high.canonicalize();
  return std::pair{std::move(low), std::move(high)};
}

double nearest_double(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                         std::chars_format::fixed);
  // The whole text must be consumed, so "0.5x" fails as well. Failure shows only as NaN, which the
  // caller has to test for.
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return value;
}

}  // namespace agent::rfq::policy::decimal
