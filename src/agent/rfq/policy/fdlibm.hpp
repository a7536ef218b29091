#pragma once

// Natural logarithm, exponential and complementary error function by the classic fdlibm
// algorithms, so that pricing gives the same last bits on every machine and library. The
// results are those of Java's StrictMath.log and StrictMath.exp and of the fdlibm erfc; the
// vectors in tests/policy/fdlibm prove it bit for bit.
//
// The source file is compiled without contraction into fused multiply-adds and without any
// fast-math option: each operation rounds exactly as written. It depends on nothing but the
// language, so that the test-vector generator can link it into other C libraries.

namespace agent::rfq::policy::fdlibm {

double log(double x);
double exp(double x);
double erfc(double x);

}  // namespace agent::rfq::policy::fdlibm
