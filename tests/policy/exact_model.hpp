#pragma once

// An independent reading of the lognormal model in 256-bit arithmetic (MPFR), for checking the
// kernel and the block values within a tolerance.

#include <mpfr.h>

namespace agent::rfq::policy::test {

// An independent reading of the model in 256-bit arithmetic: d1 = (ln(S/K) + v/2)/√v,
// d2 = d1 − √v, N(x) = erfc(−x/√2)/2; call = S·N(d1) − K·N(d2), put = K·N(−d2) − S·N(−d1),
// above = N(d2), below = N(−d2).
class Exact {
 public:
  Exact(double s, double k, double v) {
    for (mpfr_ptr x : {s_, k_, v_, d1_, d2_, t_}) mpfr_init2(x, 256);
    mpfr_set_d(s_, s, MPFR_RNDN);
    mpfr_set_d(k_, k, MPFR_RNDN);
    mpfr_set_d(v_, v, MPFR_RNDN);
    mpfr_div(d1_, s_, k_, MPFR_RNDN);
    mpfr_log(d1_, d1_, MPFR_RNDN);
    mpfr_div_ui(t_, v_, 2, MPFR_RNDN);
    mpfr_add(d1_, d1_, t_, MPFR_RNDN);
    mpfr_sqrt(t_, v_, MPFR_RNDN);
    mpfr_div(d1_, d1_, t_, MPFR_RNDN);
    mpfr_sub(d2_, d1_, t_, MPFR_RNDN);
  }
  ~Exact() {
    for (mpfr_ptr x : {s_, k_, v_, d1_, d2_, t_}) mpfr_clear(x);
  }
  Exact(const Exact&) = delete;
  Exact& operator=(const Exact&) = delete;

  double call() { return combine(s_, d1_, 1, k_, d2_, 1); }
  double put() { return combine(k_, d2_, -1, s_, d1_, -1); }
  double above() { return n(d2_, 1); }
  double below() { return n(d2_, -1); }

 private:
  // N(sign·d) in 256 bits, into out.
  void n_into(mpfr_ptr out, mpfr_srcptr d, int sign) {
    mpfr_t r2;
    mpfr_init2(r2, 256);
    mpfr_sqrt_ui(r2, 2, MPFR_RNDN);
    mpfr_div(out, d, r2, MPFR_RNDN);
    if (sign > 0) mpfr_neg(out, out, MPFR_RNDN);
    mpfr_erfc(out, out, MPFR_RNDN);
    mpfr_div_ui(out, out, 2, MPFR_RNDN);
    mpfr_clear(r2);
  }
  double n(mpfr_srcptr d, int sign) {
    mpfr_t out;
    mpfr_init2(out, 256);
    n_into(out, d, sign);
    const double y = mpfr_get_d(out, MPFR_RNDN);
    mpfr_clear(out);
    return y;
  }
  // a·N(sa·da) − b·N(sb·db)
  double combine(mpfr_srcptr a, mpfr_srcptr da, int sa, mpfr_srcptr b, mpfr_srcptr db, int sb) {
    mpfr_t x;
    mpfr_t y;
    mpfr_init2(x, 256);
    mpfr_init2(y, 256);
    n_into(x, da, sa);
    mpfr_mul(x, x, a, MPFR_RNDN);
    n_into(y, db, sb);
    mpfr_mul(y, y, b, MPFR_RNDN);
    mpfr_sub(x, x, y, MPFR_RNDN);
    const double out = mpfr_get_d(x, MPFR_RNDN);
    mpfr_clear(x);
    mpfr_clear(y);
    return out;
  }

  mpfr_t s_, k_, v_, d1_, d2_, t_;
};

}  // namespace agent::rfq::policy::test
