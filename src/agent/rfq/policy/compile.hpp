#pragma once

// Compilation: the semantic half of reading a policy. Decides whether the numbers of a document
// make a usable lognormal model, stopping at the first rule the document breaks, and derives what
// pricing needs (total-variance grids per asset, net edges per block kind) and what the review of
// a change compares (a fingerprint without the numbers and the numbers by parameter path).

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/rfq/policy/decimal.hpp"
#include "agent/rfq/policy/error.hpp"
#include "agent/rfq/policy/kernel.hpp"
#include "agent/rfq/policy/program.hpp"

namespace agent::rfq::policy {

// A validated policy. Immutable once compiled.
struct Compiled {
  Program program;  // the document itself, numeric texts verbatim
  // The compact text of the document with every sigma, rho and netEdge replaced by "0": two
  // policies have the same shape exactly when they differ at most in those numbers.
  std::string shape;
  std::map<std::string, kernel::Grid> variance_grids;        // asset → grid, increasing horizon
  std::map<std::string, decimal::Rational> net_edges;        // block kind name → net edge
  // One entry per numeric parameter: "vol/<asset>/<horizonMs>" (sigma),
  // "rho/<first asset>/<second asset>" (names in byte order) and "edge/<block kind>".
  std::map<std::string, decimal::Rational> parameter_values;
};

// Reads a policy text (size cap, then the strict reader) and compiles it: the only way a text
// becomes a compiled policy.
std::expected<Compiled, Error> parse(std::string_view text);

// Checks the document in a fixed order and returns the first failure, or the compiled policy.
std::expected<Compiled, Error> compile(Program program);

using Matrix = std::vector<std::vector<decimal::Rational>>;

// Exact positive semidefiniteness (LDLᵀ in rationals, no tolerance); singular matrices pass.
// Fails with "correlation_psd" / "Correlation matrix must be positive semidefinite".
std::expected<void, Error> psd(const Matrix& m);

// True when both texts are positive decimals and the strike is a whole multiple of the tick size.
bool strike_on_grid(std::string_view strike, std::string_view tick_size);

// 1 to 64 bytes, each an ASCII capital letter, a digit, "_" or "-".
bool identifier(std::string_view text);

}  // namespace agent::rfq::policy
