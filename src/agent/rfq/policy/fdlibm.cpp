#include "agent/rfq/policy/fdlibm.hpp"

#include <bit>
#include <cstdint>

// Written from the published description of the fdlibm 5.3 methods and their coefficients (given
// here by their bit patterns). Every expression is evaluated in the order written; this file must
// be compiled with -ffp-contract=off and without -ffast-math (see CMakeLists.txt).

namespace agent::rfq::policy::fdlibm {

namespace {

constexpr double bits(std::uint64_t pattern) { return std::bit_cast<double>(pattern); }

// The high and low 32-bit words of a double, the high one signed as in the method's tests.
std::int32_t high_word(double x) {
  return static_cast<std::int32_t>(std::bit_cast<std::uint64_t>(x) >> 32);
}
std::uint32_t low_word(double x) {
  return static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(x));
}
double with_high_word(double x, std::uint32_t high) {
  const std::uint64_t b = std::bit_cast<std::uint64_t>(x);
  return std::bit_cast<double>((std::uint64_t{high} << 32) | (b & 0xffffffffULL));
}
double with_low_word(double x, std::uint32_t low) {
  const std::uint64_t b = std::bit_cast<std::uint64_t>(x);
  return std::bit_cast<double>((b & 0xffffffff00000000ULL) | low);
}
double magnitude(double x) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & 0x7fffffffffffffffULL);
}

// volatile keeps the compiler from folding the special results of the method at compile time
// (their exceptions are part of the method, their values are what matters here).
volatile double zero_v = 0.0;

constexpr double kLn2Hi = bits(0x3fe62e42fee00000);  // 6.93147180369123816490e-01
constexpr double kLn2Lo = bits(0x3dea39ef35793c76);  // 1.90821492927058770002e-10
constexpr double kTwo54 = bits(0x4350000000000000);  // 2^54

// log: Lg1 … Lg7.
constexpr double kLg1 = bits(0x3fe5555555555593);
constexpr double kLg2 = bits(0x3fd999999997fa04);
constexpr double kLg3 = bits(0x3fd2492494229359);
constexpr double kLg4 = bits(0x3fcc71c51d8e78af);
constexpr double kLg5 = bits(0x3fc7466496cb03de);
constexpr double kLg6 = bits(0x3fc39a09d078c69f);
constexpr double kLg7 = bits(0x3fc2f112df3e5244);

// exp.
constexpr double kHuge = 1.0e+300;
constexpr double kTwoM1000 = bits(0x0170000000000000);     // 2^-1000
constexpr double kOverflow = bits(0x40862e42fefa39ef);     // 7.09782712893383973096e+02
constexpr double kUnderflow = bits(0xc0874910d52d3051);    // -7.45133219101941108420e+02
constexpr double kInvLn2 = bits(0x3ff71547652b82fe);       // 1.44269504088896338700e+00
constexpr double kP1 = bits(0x3fc555555555553e);
constexpr double kP2 = bits(0xbf66c16c16bebd93);
constexpr double kP3 = bits(0x3f11566aaf25de2c);
constexpr double kP4 = bits(0xbebbbd41c5d26bf1);
constexpr double kP5 = bits(0x3e66376972bea4d0);

// erfc.
constexpr double kTiny = 1e-300;
constexpr double kErx = bits(0x3feb0ac160000000);  // 8.45062911510467529297e-01
// |x| < 0.84375
constexpr double kPp0 = bits(0x3fc06eba8214db68);
constexpr double kPp1 = bits(0xbfd4cd7d691cb913);
constexpr double kPp2 = bits(0xbf9d2a51dbd7194f);
constexpr double kPp3 = bits(0xbf77a291236668e4);
constexpr double kPp4 = bits(0xbef8ead6120016ac);
constexpr double kQq1 = bits(0x3fd97779cddadc09);
constexpr double kQq2 = bits(0x3fb0a54c5536ceba);
constexpr double kQq3 = bits(0x3f74d022c4d36b0f);
constexpr double kQq4 = bits(0x3f215dc9221c1a10);
constexpr double kQq5 = bits(0xbed09c4342a26120);
// 0.84375 ≤ |x| < 1.25
constexpr double kPa0 = bits(0xbf6359b8bef77538);
constexpr double kPa1 = bits(0x3fda8d00ad92b34d);
constexpr double kPa2 = bits(0xbfd7d240fbb8c3f1);
constexpr double kPa3 = bits(0x3fd45fca805120e4);
constexpr double kPa4 = bits(0xbfbc63983d3e28ec);
constexpr double kPa5 = bits(0x3fa22a36599795eb);
constexpr double kPa6 = bits(0xbf61bf380a96073f);
constexpr double kQa1 = bits(0x3fbb3e6618eee323);
constexpr double kQa2 = bits(0x3fe14af092eb6f33);
constexpr double kQa3 = bits(0x3fb2635cd99fe9a7);
constexpr double kQa4 = bits(0x3fc02660e763351f);
constexpr double kQa5 = bits(0x3f8bedc26b51dd1c);
constexpr double kQa6 = bits(0x3f888b545735151d);
// 1.25 ≤ |x| < 1/0.35
constexpr double kRa0 = bits(0xbf843412600d6435);
constexpr double kRa1 = bits(0xbfe63416e4ba7360);
constexpr double kRa2 = bits(0xc0251e0441b0e726);
constexpr double kRa3 = bits(0xc04f300ae4cba38d);
constexpr double kRa4 = bits(0xc0644cb184282266);
constexpr double kRa5 = bits(0xc067135cebccabb2);
constexpr double kRa6 = bits(0xc054526557e4d2f2);
constexpr double kRa7 = bits(0xc023a0efc69ac25c);
constexpr double kSa1 = bits(0x4033a6b9bd707687);
constexpr double kSa2 = bits(0x4061350c526ae721);
constexpr double kSa3 = bits(0x407b290dd58a1a71);
constexpr double kSa4 = bits(0x40842b1921ec2868);
constexpr double kSa5 = bits(0x407ad02157700314);
constexpr double kSa6 = bits(0x405b28a3ee48ae2c);
constexpr double kSa7 = bits(0x401a47ef8e484a93);
constexpr double kSa8 = bits(0xbfaeeff2ee749a62);
// 1/0.35 ≤ |x| < 28
constexpr double kRb0 = bits(0xbf84341239e86f4a);
constexpr double kRb1 = bits(0xbfe993ba70c285de);
constexpr double kRb2 = bits(0xc031c209555f995a);
constexpr double kRb3 = bits(0xc064145d43c5ed98);
constexpr double kRb4 = bits(0xc083ec881375f228);
constexpr double kRb5 = bits(0xc09004616a2e5992);
constexpr double kRb6 = bits(0xc07e384e9bdc383f);
constexpr double kSb1 = bits(0x403e568b261d5190);
constexpr double kSb2 = bits(0x40745cae221b9f0a);
constexpr double kSb3 = bits(0x409802eb189d5118);
constexpr double kSb4 = bits(0x40a8ffb7688c246a);
constexpr double kSb5 = bits(0x40a3f219cedf3be6);
constexpr double kSb6 = bits(0x407da874e79fe763);
constexpr double kSb7 = bits(0xc03670e242712d62);

}  // namespace

// log(x): write x = 2^k · (1 + f) with √2/2 < 1 + f < √2, then
// log(1 + f) = 2s + 2s·R(s²) with s = f / (2 + f), R a minimax polynomial, evaluated as
// f − (hfsq − s·(hfsq + R)) (hfsq = f²/2) or f − s·(f − R), and k·ln2 added in two pieces.
double log(double x) {
  std::int32_t hx = high_word(x);
  const std::uint32_t lx = low_word(x);
  std::int32_t k = 0;
  if (hx < 0x00100000) {  // x < 2^-1022: zero, negative or subnormal
    if (((hx & 0x7fffffff) | static_cast<std::int32_t>(lx)) == 0) return -kTwo54 / zero_v;
    if (hx < 0) return (x - x) / zero_v;
    k -= 54;
    x *= kTwo54;  // scale a subnormal up
    hx = high_word(x);
  }
  if (hx >= 0x7ff00000) return x + x;  // +inf or NaN
  k += (hx >> 20) - 1023;
  hx &= 0x000fffff;
  const std::int32_t i = (hx + 0x95f64) & 0x100000;
  x = with_high_word(x, static_cast<std::uint32_t>(hx | (i ^ 0x3ff00000)));  // x or x/2
  k += i >> 20;
  const double f = x - 1.0;
  if ((0x000fffff & (2 + hx)) < 3) {  // |f| < 2^-20
    if (f == 0.0) {
      if (k == 0) return 0.0;
      const double dk = static_cast<double>(k);
      return dk * kLn2Hi + dk * kLn2Lo;
    }
    const double r = f * f * (0.5 - 0.33333333333333333 * f);
    if (k == 0) return f - r;
    const double dk = static_cast<double>(k);
    return dk * kLn2Hi - ((r - dk * kLn2Lo) - f);
  }
  const double s = f / (2.0 + f);
  const double dk = static_cast<double>(k);
  const double z = s * s;
  std::int32_t sel = hx - 0x6147a;
  const double w = z * z;
  const std::int32_t j = 0x6b851 - hx;
  const double t1 = w * (kLg2 + w * (kLg4 + w * kLg6));
  const double t2 = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7)));
  sel |= j;
  const double r = t2 + t1;
  if (sel > 0) {
    const double hfsq = 0.5 * f * f;
    if (k == 0) return f - (hfsq - s * (hfsq + r));
    return dk * kLn2Hi - ((hfsq - (s * (hfsq + r) + dk * kLn2Lo)) - f);
  }
  if (k == 0) return f - s * (f - r);
  return dk * kLn2Hi - ((s * (f - r) - dk * kLn2Lo) - f);
}

// exp(x): reduce x = k·ln2 + r with |r| ≤ ln2/2 (r = hi − lo, ln2 in two pieces), approximate
// exp(r) = 1 + r + r·c/(2 − c) with c = r − r²·P(r²), then scale by 2^k in the exponent.
double exp(double x) {
  std::uint32_t hx = static_cast<std::uint32_t>(high_word(x));
  const int xsb = static_cast<int>((hx >> 31) & 1);  // sign of x
  hx &= 0x7fffffff;                                  // high word of |x|

  if (hx >= 0x40862e42) {  // |x| ≥ 709.78…: not finite, overflow or underflow
    if (hx >= 0x7ff00000) {
      if (((hx & 0xfffff) | low_word(x)) != 0) return x + x;  // NaN
      return xsb == 0 ? x : 0.0;                            // exp(±inf) = inf, 0
    }
    if (x > kOverflow) return kHuge * kHuge;
    if (x < kUnderflow) return kTwoM1000 * kTwoM1000;
  }

  double hi = 0.0;
  double lo = 0.0;
  int k = 0;
  if (hx > 0x3fd62e42) {  // |x| > ln2/2
    if (hx < 0x3ff0a2b2) {  // and |x| < 3·ln2/2
      hi = xsb == 0 ? x - kLn2Hi : x + kLn2Hi;
      lo = xsb == 0 ? kLn2Lo : -kLn2Lo;
      k = 1 - xsb - xsb;
    } else {
      k = static_cast<int>(kInvLn2 * x + (xsb == 0 ? 0.5 : -0.5));
      const double t = k;
      hi = x - t * kLn2Hi;  // exact: t·kLn2Hi has few bits
      lo = t * kLn2Lo;
    }
    x = hi - lo;
  } else if (hx < 0x3e300000) {  // |x| < 2^-28
    if (kHuge + x > 1.0) return 1.0 + x;
  } else {
    k = 0;
  }

  const double t = x * x;
  const double c = x - t * (kP1 + t * (kP2 + t * (kP3 + t * (kP4 + t * kP5))));
  if (k == 0) return 1.0 - ((x * c) / (c - 2.0) - x);
  const double y = 1.0 - ((lo - (x * c) / (2.0 - c)) - hi);
  if (k >= -1021) {
    return with_high_word(y, static_cast<std::uint32_t>(high_word(y)) +
                                 (static_cast<std::uint32_t>(k) << 20));
  }
  const double scaled = with_high_word(
      y, static_cast<std::uint32_t>(high_word(y)) + (static_cast<std::uint32_t>(k + 1000) << 20));
  return scaled * kTwoM1000;
}

// erfc(x) by intervals of |x|: a rational approximation of erf near zero (erfc = 1 − erf),
// one of erf − erx around 1, and beyond 1.25 erfc(x) = exp(−z² − 0.5625)·exp((z − x)(z + x) + R/S)/x
// with z = x cut to its high 32 bits, R/S rational in 1/x². Negative x use erfc(−x) = 2 − erfc(x).
double erfc(double x) {
  const std::int32_t hx = high_word(x);
  const std::int32_t ix = hx & 0x7fffffff;
  if (ix >= 0x7ff00000) {  // NaN, ±inf: NaN, 0, 2
    return static_cast<double>((static_cast<std::uint32_t>(hx) >> 31) << 1) + 1.0 / x;
  }

  if (ix < 0x3feb0000) {  // |x| < 0.84375
    if (ix < 0x3c700000) return 1.0 - x;  // |x| < 2^-56
    const double z = x * x;
    const double r = kPp0 + z * (kPp1 + z * (kPp2 + z * (kPp3 + z * kPp4)));
    const double s = 1.0 + z * (kQq1 + z * (kQq2 + z * (kQq3 + z * (kQq4 + z * kQq5))));
    const double y = r / s;
    if (hx < 0x3fd00000) return 1.0 - (x + x * y);  // x < 1/4
    double t = x * y;
    t += x - 0.5;
    return 0.5 - t;
  }

  if (ix < 0x3ff40000) {  // 0.84375 ≤ |x| < 1.25
    const double s = magnitude(x) - 1.0;
    const double p =
        kPa0 + s * (kPa1 + s * (kPa2 + s * (kPa3 + s * (kPa4 + s * (kPa5 + s * kPa6)))));
    const double q =
        1.0 + s * (kQa1 + s * (kQa2 + s * (kQa3 + s * (kQa4 + s * (kQa5 + s * kQa6)))));
    if (hx >= 0) {
      const double z = 1.0 - kErx;
      return z - p / q;
    }
    const double z = kErx + p / q;
    return 1.0 + z;
  }

  if (ix < 0x403c0000) {  // |x| < 28
    const double ax = magnitude(x);
    const double s = 1.0 / (ax * ax);
    double r = 0.0;
    double big_s = 0.0;
    if (ix < 0x4006db6d) {  // |x| < 1/0.35
      r = kRa0 + s * (kRa1 + s * (kRa2 + s * (kRa3 + s * (kRa4 + s * (kRa5 + s * (kRa6 +
                                                                           s * kRa7))))));
      big_s = 1.0 + s * (kSa1 + s * (kSa2 + s * (kSa3 + s * (kSa4 + s * (kSa5 + s * (kSa6 +
                                                     s * (kSa7 + s * kSa8)))))));
    } else {  // |x| ≥ 1/0.35
      if (hx < 0 && ix >= 0x40180000) return 2.0 - kTiny;  // x < −6
      r = kRb0 + s * (kRb1 + s * (kRb2 + s * (kRb3 + s * (kRb4 + s * (kRb5 + s * kRb6)))));
      big_s = 1.0 + s * (kSb1 + s * (kSb2 + s * (kSb3 + s * (kSb4 + s * (kSb5 + s * (kSb6 +
                                                                               s * kSb7))))));
    }
    const double z = with_low_word(ax, 0);
    const double e = exp(-z * z - 0.5625) * exp((z - ax) * (z + ax) + r / big_s);
    if (hx > 0) return e / ax;
    return 2.0 - e / ax;
  }

  if (hx > 0) return kTiny * kTiny;
  return 2.0 - kTiny;
}

}  // namespace agent::rfq::policy::fdlibm
