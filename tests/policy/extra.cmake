# The policy tests check the pricing kernel against MPFR, an independent multiple-precision
# reading of the same formulas.
pkg_check_modules(MPFR REQUIRED IMPORTED_TARGET mpfr)
target_link_libraries(policy_tests PRIVATE PkgConfig::MPFR)
