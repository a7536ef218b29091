/*
 * Compares, divides and hashes JSON numbers by mathematical value, whatever type stores them, and
 * extends that to whole values, so 1 and 1.0 are equal at any level. Integers and doubles are
 * ordered by way of 128-bit integers, while divisibility involving a double is decided on decimal
 * digits with GMP. The walks for equality and hashing take a depth budget that drops by one per
 * nested level, and running out is reported separately from a difference. Equal values parsed from
 * JSON text hash alike, so a hash can preselect candidates that equal then confirms.
 */
#include "util/json_schema/instance.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <functional>
#include <string>
#include <string_view>

#include <gmpxx.h>

namespace util::json_schema {
namespace {

using Int128 = __int128;

// Exactly representable as a double. It is one more than the largest Int128, hence the `>=` tests
// against it, while its negative is the smallest Int128 and still converts.
constexpr double kTwoTo127 = 170141183460469231731687303715884105728.0;

// Callers must rule out the floating kind first; its value is not in `i` or `u`.
Int128 whole(const Number& n) {
  return n.kind == Number::Kind::unsigned_integer ? static_cast<Int128>(n.u) : static_cast<Int128>(n.i);
}

// Compares a double with an integer exactly (NaN, which no JSON text holds, counts as above).
int compare_float_integer(double d, Int128 n) {
  // Out-of-range doubles are settled before the cast below, which would be undefined for them. No
  // JSON integer comes near these bounds, so the sign alone decides.
  if (std::isnan(d) || d >= kTwoTo127) return 1;
  if (d < -kTwoTo127) return -1;
  const double floor = std::floor(d);
  const auto floor_whole = static_cast<Int128>(floor);  // exact: integral and in range
  if (floor_whole < n) return -1;
  if (floor_whole > n) return 1;
  // With equal floors a fraction puts d above n: -1.5 against -2 has floor -2 and yields 1, while
  // against -1 the floor is already smaller and yields -1.
  return d > floor ? 1 : 0;
}

// The integer value of a number that has no fraction, when it fits 128 bits.
std::optional<Int128> integral_value(const Number& n) {
  if (n.kind != Number::Kind::floating) return whole(n);
  if (!std::isfinite(n.f) || std::floor(n.f) != n.f) return std::nullopt;
  if (n.f >= kTwoTo127 || n.f < -kTwoTo127) return std::nullopt;
  return static_cast<Int128>(n.f);
}

static_assert(sizeof(long) == sizeof(std::int64_t), "GMP's long must hold a JSON integer");

// A number as the decimal it was written as: digits x 10^exponent. A double stands for the
// shortest decimal that reads back as it, which is the text the exchange sent (and the text the
// JSON writer gives back) whenever that text has at most 15 significant digits.
struct Decimal {
  // Carries the sign; trailing zeros are not stripped, so one number can have several forms.
  mpz_class digits;
  long exponent = 0;
};

// 0.25 becomes digits 25 with exponent -2, and 1.5e-07 becomes 15 with exponent -8: -1 for the
// fraction digit and -7 from the text. Doubles must be finite, since "inf" or "nan" would not
// parse as digits.
Decimal decimal_of(const Number& n) {
  switch (n.kind) {
    case Number::Kind::signed_integer:
      return {mpz_class(static_cast<long>(n.i)), 0};
    case Number::Kind::unsigned_integer:
      return {mpz_class(static_cast<unsigned long>(n.u)), 0};
    case Number::Kind::floating:
      break;
  }
  // The shortest form of a double takes at most 24 characters, so the conversion cannot run out of
  // room.
  char text[64];
  const auto written = std::to_chars(text, text + sizeof text, n.f);  // shortest round trip
  const std::string_view shortest(text, static_cast<std::size_t>(written.ptr - text));
  std::string digits;
  long exponent = 0;
  std::size_t i = 0;
  if (i < shortest.size() && shortest[i] == '-') digits += shortest[i++];
  bool fraction = false;
  for (; i < shortest.size() && shortest[i] != 'e'; ++i) {
    if (shortest[i] == '.') {
      fraction = true;
    } else {
      digits += shortest[i];
      if (fraction) --exponent;
    }
  }
  if (i < shortest.size()) {  // "e+308", "e-08"
    long power = 0;
    // from_chars accepts a leading minus but no plus, so a plus is stepped over.
    std::from_chars(shortest.data() + i + (shortest[i + 1] == '+' ? 2 : 1), shortest.data() + shortest.size(), power);
    exponent += power;
  }
  // The explicit base matters: 0.1 leaves the digits "01", whose leading zero would mean octal
  // under base detection.
  return {mpz_class(digits, 10), exponent};
}

// The exponent must not be negative, as the cast would turn it into a huge power; is_multiple_of
// subtracts the smaller exponent from the larger.
mpz_class power_of_ten(long exponent) {
  mpz_class out;
  mpz_ui_pow_ui(out.get_mpz_t(), 10, static_cast<unsigned long>(exponent));
  return out;
}

// Depends on the order of its arguments, so the hash of a sequence reflects the positions of its
// items.
std::uint64_t mix(std::uint64_t seed, std::uint64_t value) {
  std::uint64_t z = seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::uint64_t hash_text(std::string_view text) { return std::hash<std::string_view>{}(text); }

}  // namespace

// Empty for anything but a number; equal and hash dereference the result unchecked because they
// test is_number first.
std::optional<Number> Number::of(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
      return Number{Kind::signed_integer, value.get<std::int64_t>(), 0, 0};
    case nlohmann::json::value_t::number_unsigned:
      return Number{Kind::unsigned_integer, 0, value.get<std::uint64_t>(), 0};
    case nlohmann::json::value_t::number_float:
      return Number{Kind::floating, 0, 0, value.get<double>()};
    default:
      return std::nullopt;
  }
}

int compare(const Number& a, const Number& b) {
  const bool a_float = a.kind == Number::Kind::floating;
  const bool b_float = b.kind == Number::Kind::floating;
  if (a_float && b_float) return a.f < b.f ? -1 : (a.f > b.f ? 1 : 0);
  if (a_float) return compare_float_integer(a.f, whole(b));
  if (b_float) return -compare_float_integer(b.f, whole(a));
  // In 128 bits the signed and unsigned 64-bit ranges fit together, so -1 stays below
  // 18446744073709551615.
  const Int128 x = whole(a), y = whole(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

bool is_multiple_of(const Number& value, const Number& divisor) {
  if (value.kind != Number::Kind::floating && divisor.kind != Number::Kind::floating) {
    const Int128 d = whole(divisor);
    // A zero divisor has no multiples here, not even zero. The wide type also keeps the smallest
    // 64-bit integer % -1 from overflowing.
    return d != 0 && whole(value) % d == 0;
  }
  if (value.kind == Number::Kind::floating && !std::isfinite(value.f)) return false;
  if (divisor.kind == Number::Kind::floating && !std::isfinite(divisor.f)) return false;
  // Exactly on the decimals: value / divisor = (a / b) x 10^(e - f) is whole when b divides
  // a x 10^(e - f), or b x 10^(f - e) divides a.
  const Decimal a = decimal_of(value), b = decimal_of(divisor);
  if (b.digits == 0) return false;
  // 0.3 by 0.1 compares 3 and 1 at the same exponent and is a multiple, though the division in
  // doubles falls just short of 3. For 1 by 0.25, 1 is scaled to 100, which 25 divides.
  if (a.exponent >= b.exponent) {
    const mpz_class scaled = a.digits * power_of_ten(a.exponent - b.exponent);
    return mpz_divisible_p(scaled.get_mpz_t(), b.digits.get_mpz_t()) != 0;
  }
  // Here the divisor is scaled instead, which keeps both sides whole: 0.5 by 1 asks whether 10
  // divides 5, and it does not.
  const mpz_class scaled = b.digits * power_of_ten(b.exponent - a.exponent);
  return mpz_divisible_p(a.digits.get_mpz_t(), scaled.get_mpz_t()) != 0;
}

bool is_integer(const nlohmann::json& value) {
  if (value.is_number_integer()) return true;  // signed and unsigned
  if (!value.is_number_float()) return false;
  const double f = value.get<double>();
  return std::isfinite(f) && std::floor(f) == f;
}

Equality equal(const nlohmann::json& a, const nlohmann::json& b, int depth) {
  // A scalar needs a depth of 1 and [1] needs 2, because this test comes before any look at the
  // value.
  if (depth <= 0) return Equality::too_deep;
  // Numbers go before the type test, since nlohmann stores signed, unsigned and floating numbers
  // as different types.
  if (a.is_number() && b.is_number()) {
    return compare(*Number::of(a), *Number::of(b)) == 0 ? Equality::equal : Equality::different;
  }
  if (a.type() != b.type()) return Equality::different;
  switch (a.type()) {
    case nlohmann::json::value_t::null:
      return Equality::equal;
    case nlohmann::json::value_t::boolean:
      return a.get<bool>() == b.get<bool>() ? Equality::equal : Equality::different;
    case nlohmann::json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>() ? Equality::equal
                                                                                : Equality::different;
    case nlohmann::json::value_t::array: {
      if (a.size() != b.size()) return Equality::different;
      for (std::size_t i = 0; i < a.size(); ++i) {
        const Equality e = equal(a[i], b[i], depth - 1);
        // The first result other than equal ends the walk, so a too-deep element hides a
        // difference that comes after it.
        if (e != Equality::equal) return e;
      }
      return Equality::equal;
    }
    case nlohmann::json::value_t::object: {
      if (a.size() != b.size()) return Equality::different;
      // Both objects keep their keys sorted, so equal objects list the same keys in step.
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x.key() != y.key()) return Equality::different;
        const Equality e = equal(x.value(), y.value(), depth - 1);
        if (e != Equality::equal) return e;
      }
      return Equality::equal;
    }
    default:
      return Equality::different;  // binary and discarded values are never produced by a parse
  }
}

std::optional<std::uint64_t> hash(const nlohmann::json& value, int depth) {
  // Same budget rule as in equal; one child that is too deep leaves the whole value without a
  // hash.
  if (depth <= 0) return std::nullopt;
  if (value.is_number()) {
    const Number n = *Number::of(value);
    if (const auto integral = integral_value(n)) {
      // Both halves are needed: -1 and 18446744073709551615 share the low 64 bits and differ only
      // in the high ones.
      const auto bits = static_cast<unsigned __int128>(*integral);
      return mix(mix(1, static_cast<std::uint64_t>(bits)), static_cast<std::uint64_t>(bits >> 64));
    }
    // Reached by fractions and by doubles outside the 128-bit range, which no JSON integer equals.
    // Zero, whose two signs differ in bits, has taken the integer path above.
    return mix(2, std::bit_cast<std::uint64_t>(n.f));
  }
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return 3;
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? 4 : 5;
    case nlohmann::json::value_t::string:
      return mix(6, hash_text(value.get_ref<const std::string&>()));
    case nlohmann::json::value_t::array: {
      std::uint64_t h = mix(7, value.size());
      for (const auto& item : value) {
        const auto inner = hash(item, depth - 1);
        if (!inner) return std::nullopt;
        h = mix(h, *inner);
      }
      return h;
    }
    case nlohmann::json::value_t::object: {
      std::uint64_t h = mix(8, value.size());
      for (auto it = value.begin(); it != value.end(); ++it) {
        const auto inner = hash(it.value(), depth - 1);
        if (!inner) return std::nullopt;
        // The key is mixed in before its value; the sorted key order makes the result independent
        // of the order in the text.
        h = mix(mix(h, hash_text(it.key())), *inner);
      }
      return h;
    }
    default:
      return 9;
  }
}

}  // namespace util::json_schema
