// log, exp and erfc against the recorded results of independent implementations of the same
// methods (tools/math-vectors/generate: Java's StrictMath for log and exp, musl's erfc running on
// our exp), bit for bit, and against MPFR to within one unit in the last place.

#include "agent/rfq/policy/fdlibm.hpp"

#include <gtest/gtest.h>
#include <mpfr.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace agent::rfq::policy::fdlibm {
namespace {

using Fn = double (*)(double);

// Both sides are kept as raw bit patterns, so a comparison can tell -0.0 from 0.0, which are equal
// as doubles.
struct Vector {
  std::uint64_t input;
  std::uint64_t output;
};

std::string path_of(const std::string& name) {
  return std::string(VELTRANO_TEST_DIR) + "/policy/fdlibm/" + name;
}

// Reads one vector per line, two hex words for input and output. Blank lines and lines starting
// with '#' are skipped. A file that cannot be opened yields an empty list, which the caller's size
// assertion turns into a failure.
std::vector<Vector> read_edges(const std::string& fn) {
  std::ifstream in(path_of(fn + "_edges.txt"));
  std::vector<Vector> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    Vector v{};
    std::istringstream fields(line);
    fields >> std::hex >> v.input >> v.output;
    out.push_back(v);
  }
  return out;
}

// The file holds outputs alone, eight bytes each with the lowest byte first; the inputs are drawn
// again by position. Bytes after the last full group of eight are ignored.
std::vector<std::uint64_t> read_random_outputs(const std::string& fn) {
  std::ifstream in(path_of(fn + "_random.bin"), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::uint64_t> out(bytes.size() / 8);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint64_t v = 0;
    // Going from byte 7 down puts the last byte on top: 00 00 00 00 00 00 F0 3F becomes
    // 0x3FF0000000000000, which is 1.0. Without the cast, a char of 0x80 or more could be
    // sign-extended and overwrite the higher bits.
    for (int b = 7; b >= 0; --b) v = (v << 8) | static_cast<unsigned char>(bytes[i * 8 + b]);
    out[i] = v;
  }
  return out;
}

// The generator's input draw, repeated here (tools/math-vectors/generate, `random_inputs`).
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

constexpr std::uint64_t kM52 = (std::uint64_t{1} << 52) - 1;
constexpr std::uint64_t kOne = 0x3FF0000000000000ULL;

// Builds a double from its fields: `a` picks a biased exponent in lo..hi, both included, and its
// top bit the sign; `b` fills the fraction. With lo 0x3FE, hi 0x3FF and a = 3, 3 % 2 = 1 gives
// exponent 0x3FF, a value in [1, 2).
std::uint64_t in_exponents(std::uint64_t a, std::uint64_t b, std::uint64_t lo, std::uint64_t hi,
                           bool signed_) {
  const std::uint64_t e = lo + a % (hi - lo + 1);
  const std::uint64_t sign = signed_ ? (a >> 63) : 0;
  return (sign << 63) | (e << 52) | (b & kM52);
}

// The index cycles through four input ranges per function. A name other than "log" or "exp" gets
// the erfc ranges.
std::uint64_t draw(const std::string& fn, std::size_t i, std::uint64_t a, std::uint64_t b) {
  const std::size_t mode = i % 4;
  if (fn == "log") {
    if (mode == 0) {
      std::uint64_t bits = b >> 1;
      // The shift has cleared the sign, but exponent 0x7FF would still mean infinity or NaN.
      // Clearing bit 62 turns it into 0x3FF, a finite value in [1, 2).
      if ((bits >> 52) == 0x7FF) bits &= ~(std::uint64_t{1} << 62);
      return bits;
    }
    if (mode == 1) return in_exponents(a, b, 0x3FE, 0x3FF, false);
    if (mode == 2) {
      // Steps away from 1.0 by d bit patterns, with the random shift spreading d over many
      // magnitudes. Since d stays below 2^52, the result lies strictly between 0.5 and 2, and d =
      // 0 is replaced so that 1.0 itself is not drawn.
      std::uint64_t d = (b & kM52) >> (a % 52);
      if (d == 0) d = 1;
      return (a >> 63) != 0 ? kOne - d : kOne + d;
    }
    return in_exponents(a, b, 0x3F8, 0x406, false);
  }
  if (fn == "exp") {
    // Magnitudes from 2^-63 up to 1024, so some results overflow or underflow.
    if (mode == 0) return in_exponents(a, b, 0x3C0, 0x408, true);
    if (mode == 1) return in_exponents(a, b, 0x3FC, 0x400, true);
    if (mode == 2) return in_exponents(a, b, 0x3E0, 0x3FD, true);
    return in_exponents(a, b, 0x401, 0x407, true);
  }
  if (mode == 0) return in_exponents(a, b, 0x3C6, 0x403, true);
  // Magnitudes in [0.5, 2), whose negative half includes the interval where musl reflects.
  if (mode == 1) return in_exponents(a, b, 0x3FE, 0x3FF, true);
  if (mode == 2) return in_exponents(a, b, 0x400, 0x401, true);
  return in_exponents(a, b, 0x402, 0x403, true);
}

std::uint64_t seed_of(const std::string& fn) { return fn == "log" ? 1 : fn == "exp" ? 2 : 3; }

std::vector<Vector> random_vectors(const std::string& fn) {
  const auto outputs = read_random_outputs(fn);
  SplitMix64 rng(seed_of(fn));
  std::vector<Vector> out;
  out.reserve(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // The two draws are separate statements because C++ leaves the evaluation order of function
    // arguments open. A swap, or one draw more or less, would pair every later output with the
    // wrong input.
    const std::uint64_t a = rng.next();
    const std::uint64_t b = rng.next();
    out.push_back({draw(fn, i, a, b), outputs[i]});
  }
  return out;
}

bool is_nan_bits(std::uint64_t bits) { return std::isnan(std::bit_cast<double>(bits)); }

std::string hex(std::uint64_t bits) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return text;
}

// musl's erfc reflects negative arguments in (-1.25, -0.84375] (2 − erfc(−x)) where fdlibm
// computes 1 + (erx + P/Q): the same exact sum rounded twice another way. There the recorded
// result must be exactly that reflection of our own erfc(−x), and ours at most one unit in the
// last place from it.
bool reflected_by_musl(const std::string& fn, double x) {
  return fn == "erfc" && x <= -0.84375 && x > -1.25;
}

// The gap to the next larger magnitude; at a power of two this is the wider of the two
// neighbouring gaps, 2^-52 for 1.0.
double ulp_of(double x) {
  const double a = std::fabs(x);
  return std::nextafter(a, INFINITY) - a;
}

// Every vector must match bit for bit (any NaN matches any NaN), but for the reflected interval.
void expect_bit_exact(const std::string& name, Fn fn, const std::vector<Vector>& vectors,
                      const std::string& what) {
  std::size_t wrong = 0;
  for (const auto& v : vectors) {
    const double x = std::bit_cast<double>(v.input);
    const std::uint64_t got = std::bit_cast<std::uint64_t>(fn(x));
    bool fine = got == v.output || (is_nan_bits(got) && is_nan_bits(v.output));
    if (reflected_by_musl(name, x)) {
      const double recorded = std::bit_cast<double>(v.output);
      // This replaces the direct comparison: the reflection must reproduce the recorded bits, and
      // the direct result must lie within one unit of them.
      fine = std::bit_cast<std::uint64_t>(2.0 - fn(-x)) == v.output &&
             std::fabs(std::bit_cast<double>(got) - recorded) <= ulp_of(recorded);
    }
    if (fine) continue;
    // Only the first ten mismatches are printed, while the count goes on for the summary.
    if (++wrong <= 10) {
      ADD_FAILURE() << what << ": input " << hex(v.input) << " gave " << hex(got) << ", expected "
                    << hex(v.output);
    }
  }
  EXPECT_EQ(wrong, 0u) << what << ": " << wrong << " of " << vectors.size() << " differ";
}

struct Table {
  std::string name;
  Fn fn;
};

class RecordedVectors : public testing::TestWithParam<Table> {};

TEST_P(RecordedVectors, EdgesMatchBitForBit) {
  const auto edges = read_edges(GetParam().name);
  // An empty list would pass the comparison without checking anything.
  ASSERT_GT(edges.size(), 1000u);
  expect_bit_exact(GetParam().name, GetParam().fn, edges, GetParam().name + " edges");
}

TEST_P(RecordedVectors, RandomInputsMatchBitForBit) {
  const auto vectors = random_vectors(GetParam().name);
  ASSERT_EQ(vectors.size(), 100000u);
  expect_bit_exact(GetParam().name, GetParam().fn, vectors, GetParam().name + " random");
}

INSTANTIATE_TEST_SUITE_P(Fdlibm, RecordedVectors,
                         testing::Values(Table{"log", &log}, Table{"exp", &exp},
                                         Table{"erfc", &erfc}),
                         [](const auto& info) { return info.param.name; });

// A third reading: MPFR's correctly rounded values. fdlibm's log and exp stay within one unit in
// the last place of them; its erfc within two (its tails multiply two exp results).
using MpfrFn = int (*)(mpfr_ptr, mpfr_srcptr, mpfr_rnd_t);

// Relies on the caller having set the exponent range of a double. The 53-bit precision matches
// normal doubles, and mpfr_subnormalize uses the ternary value to avoid rounding twice where fewer
// bits remain.
double mpfr_value(MpfrFn fn, double x) {
  mpfr_t in;
  mpfr_t out;
  mpfr_init2(in, 53);
  mpfr_init2(out, 53);
  mpfr_set_d(in, x, MPFR_RNDN);
  const int ternary = fn(out, in, MPFR_RNDN);
  mpfr_subnormalize(out, ternary, MPFR_RNDN);
  const double y = mpfr_get_d(out, MPFR_RNDN);
  mpfr_clear(in);
  mpfr_clear(out);
  return y;
}

TEST(FdlibmTest, CloseToMpfr) {
  // MPFR significands lie in [0.5, 1), so the smallest subnormal, 2^-1074, has exponent -1073, and
  // the largest double has 1024.
  mpfr_set_emin(-1073);
  mpfr_set_emax(1024);
  const struct {
    std::string name;
    Fn ours;
    MpfrFn reference;
    double max_ulps;
  } cases[] = {{"log", &log, &mpfr_log, 1},
               {"exp", &exp, &mpfr_exp, 1},
               {"erfc", &erfc, &mpfr_erfc, 2}};
  for (const auto& c : cases) {
    std::size_t checked = 0;
    double worst = 0;
    for (const auto& v : random_vectors(c.name)) {
      const double x = std::bit_cast<double>(v.input);
      const double reference = mpfr_value(c.reference, x);
      // Zero, subnormal, infinite and NaN references are left out, as an error in units of the
      // last place says little there.
      if (!std::isnormal(reference)) continue;
      ++checked;
      worst = std::max(worst, std::fabs(c.ours(x) - reference) / ulp_of(reference));
    }
    EXPECT_LE(worst, c.max_ulps) << c.name;
    // More than half of the 100000 inputs must remain after the skips, or the bound would rest on
    // too few.
    EXPECT_GT(checked, 50000u) << c.name;
  }
  // The exponent range is library state that outlives this test, so it is widened again for later
  // MPFR use.
  mpfr_set_emin(mpfr_get_emin_min());
  mpfr_set_emax(mpfr_get_emax_max());
}

TEST(FdlibmTest, SpecialValues) {
  EXPECT_EQ(log(0.0), -INFINITY);
  EXPECT_EQ(log(-0.0), -INFINITY);
  EXPECT_TRUE(std::isnan(log(-1.0)));
  EXPECT_EQ(log(INFINITY), INFINITY);
  EXPECT_EQ(log(1.0), 0.0);
  EXPECT_EQ(exp(INFINITY), INFINITY);
  EXPECT_EQ(exp(-INFINITY), 0.0);
  EXPECT_EQ(exp(0.0), 1.0);
  // The largest finite double is about e^709.78, and below about -745.13 the result rounds to
  // zero, so 710 and -746 lie just outside.
  EXPECT_EQ(exp(710.0), INFINITY);
  EXPECT_EQ(exp(-746.0), 0.0);
  EXPECT_EQ(erfc(INFINITY), 0.0);
  EXPECT_EQ(erfc(-INFINITY), 2.0);
  EXPECT_EQ(erfc(0.0), 1.0);
  EXPECT_TRUE(std::isnan(erfc(NAN)));
}

}  // namespace
}  // namespace agent::rfq::policy::fdlibm
