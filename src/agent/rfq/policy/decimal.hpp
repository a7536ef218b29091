#pragma once

// Exact decimals: the one place where decimal text becomes exact numbers and exact numbers become
// whole micro-USD. Texts are parsed digit by digit into reduced rationals, never through a double.
//
// Grammar (`signed_`): 1 to 64 bytes; an optional leading "-"; one or more ASCII digits; then
// optionally "." and one or more digits. Leading zeros and trailing fraction zeros are allowed;
// "-0" is zero. Nothing else: no "+", exponent, space, group separator, bare or trailing point.

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>

#include <gmpxx.h>

#include "agent/rfq/policy/error.hpp"

namespace agent::rfq::policy::decimal {

// Exact fraction in lowest terms with a positive denominator (mpq_class, always canonical here).
using Rational = mpq_class;

template <typename T>
using Outcome = std::expected<T, Error>;

// rule "decimal": "Expected a bounded exact decimal string".
Error decimal_error();
// rule "numerical": "Model returned an invalid normalized expectation".
Error numerical_error();

// The exact value of a decimal text ("signed" is a C++ keyword, hence the underscore).
Outcome<Rational> signed_(std::string_view text);
// As signed_, refusing values below zero (a negative zero is zero and is accepted).
Outcome<Rational> nonnegative(std::string_view text);
// As signed_, refusing zero and values below it.
Outcome<Rational> positive(std::string_view text);

// Dollars to micro-USD: x × 1,000,000, exact.
Rational micro(const Rational& x);

// The floor of x ≥ 0 as an unsigned 64-bit integer; a negative x or a result above 2^64 − 1
// is refused with the "decimal" error.
Outcome<std::uint64_t> floor_u64(const Rational& x);
// The ceiling of x ≥ 0, refused like floor_u64.
Outcome<std::uint64_t> ceil_u64(const Rational& x);

// Brackets a floating-point expectation that should lie in [0, 1] on the 10^-12 grid:
// (floor(c·1e12), ceil(c·1e12)) / 10^12 with c = p clamped to [0, 1]. Refuses ("numerical")
// NaN, infinities, and p outside [−1e-10, 1.0000000001].
Outcome<std::pair<Rational, Rational>> probability(double p);

// The double nearest to a text that signed_ accepts (round to nearest, ties to even), read
// from the text itself so that no intermediate rounding can creep in. Texts of the grammar
// above are at most 64 bytes, so they always lie well inside the double range; a text that does
// not convert gives NaN, which every caller refuses.
double nearest_double(std::string_view text);

}  // namespace agent::rfq::policy::decimal
