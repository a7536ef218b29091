#pragma once

// Natural logarithm, exponential and complementary error function by the classic fdlibm
// algorithms, so that pricing gives the same last bits on every machine and C library (the C
// library's own functions are other algorithms whose last bits differ). The vectors in
// tests/policy/fdlibm prove log and exp bit for bit against Java's StrictMath and erfc against
// musl's, which is fdlibm's but for one interval where musl rounds differently
// (tools/math-vectors/erfc_oracle.c).
//
// The source file is compiled without contraction into fused multiply-adds and without any
// fast-math option: each operation rounds exactly as written. It depends on nothing but the
// language, so that the test-vector generator can link it into other C libraries.

namespace agent::rfq::policy::fdlibm {

double log(double x);
double exp(double x);
double erfc(double x);

}  // namespace agent::rfq::policy::fdlibm
