/*
 * Turns a policy document into the tables that pricing reads, or into the first rule the document
 * breaks. Text enters through parse, which reads it and calls compile; compile then runs its
 * checks in turn, filling one Compiled. The asset step must come before the correlation step,
 * which takes its asset names from the grids already built. The asset, correlation and rule steps
 * also record their numbers by path in parameter_values. Decimal texts are compared as exact
 * rationals; only total variance is computed in doubles.
 */
#include "agent/rfq/policy/compile.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "util/json/json.hpp"

namespace agent::rfq::policy {

namespace {

using decimal::Rational;

template <typename T>
using Outcome = std::expected<T, Error>;

constexpr std::uint64_t kMinCoverageMs = 900000;          // 15 minutes
constexpr std::uint64_t kMaxHorizonMs = 2592000000ULL;     // 30 days
constexpr std::uint64_t kMinGridHorizonMs = 60000;         // 1 minute
constexpr std::size_t kMaxAssets = 16;
constexpr std::size_t kMaxRules = 7;
constexpr std::size_t kMaxGridPoints = 16;

std::unexpected<Error> fail(const char* rule, const char* detail) {
  return std::unexpected(Error{rule, detail});
}

std::unexpected<Error> asset_error() {
  return fail("asset", "Invalid asset context or volatility grid");
}

Outcome<void> check_counts(const Program& p) {
  // The cap also bounds the correlation work: 16 assets make at most 16 × 15 / 2 = 120 pairs.
  if (p.assets.empty() || p.assets.size() > kMaxAssets || p.rules.empty() ||
      p.rules.size() > kMaxRules) {
    return fail("policy_bounds", "Declare 1–16 assets and 1–7 supported block rules");
  }
  return {};
}

Outcome<void> check_coverage(const Coverage& c) {
  // Equal horizons are allowed. A max_size that does not parse is reported as "coverage", whereas
  // sigma, rho, net edge and the stale band pass the decimal error on.
  if (c.min_horizon_ms < kMinCoverageMs || c.max_horizon_ms > kMaxHorizonMs ||
      c.min_horizon_ms > c.max_horizon_ms || !decimal::positive(c.max_size) ||
      c.max_payout_usd == 0) {
    return fail("coverage", "Coverage needs positive size/payout and a 15 minute–30 day horizon");
  }
  return {};
}

Outcome<void> check_freshness(const Program& p) {
  const bool fine = p.price_max_age_ms >= 1 && p.price_max_age_ms <= 2000 &&
                    p.model_max_age_ms >= 1000 && p.model_max_age_ms <= 86400000 &&
                    p.quote_validity_ms >= 1 && p.quote_validity_ms <= 30000;
  if (!fine) {
    return fail("freshness",
                "Price age is at most 2000 ms, model age 1 second–1 day, and quote validity at "
                "most 30 seconds");
  }
  return {};
}

Outcome<void> check_stale_band(const std::optional<std::string>& max_move_bps) {
  if (!max_move_bps) return {};
  const auto bps = decimal::nonnegative(*max_move_bps);
  if (!bps) return std::unexpected(bps.error());
  if (*bps > 10000) return fail("stale_band", "Stale band must be 0–10000 basis points");
  return {};
}

// The grid of one asset, its points recorded in `parameters`.
Outcome<kernel::Grid> compile_grid(const Asset& asset, const Coverage& coverage,
                                   std::map<std::string, Rational>& parameters) {
  // The asset must have at least one vol point, since front() and back() are read after the loop;
  // compile_assets checks this before calling.
  kernel::Grid grid;
  for (const VolPoint& point : asset.vol) {
    const auto sigma = decimal::positive(point.sigma);
    if (!sigma) return std::unexpected(sigma.error());
    if (*sigma > 10 || point.horizon_ms < kMinGridHorizonMs || point.horizon_ms > kMaxHorizonMs) {
      return fail("vol_range",
                  "Volatility must be positive and at most 10, with grid horizons 1 minute–30 "
                  "days");
    }
    const double s = decimal::nearest_double(point.sigma);
    // nearest_double answers NaN for text it cannot convert. NaN must stop here, because it
    // compares false in the ordering test below and would pass it.
    if (!std::isfinite(s) || !(s > 0.0)) {
      return fail("numerical", "Volatility cannot be represented by the model");
    }
    // Total variance is the horizon in 365-day years times sigma squared: one day at sigma 0.5
    // gives 86,400 / 31,536,000 × 0.25, about 0.000685.
    const double w = ((static_cast<double>(point.horizon_ms) / 1000.0) / 31536000.0) * (s * s);
    // Equal variance passes, an equal horizon does not. After one day at sigma 0.8 (0.64 in day
    // units), two days at 0.5 give 2 × 0.25 = 0.5 and are refused, while 0.6 gives 0.72 and
    // passes.
    if (!grid.empty() &&
        (point.horizon_ms <= grid.back().horizon_ms || w < grid.back().total_variance)) {
      return fail("total_variance",
                  "Grid horizons must increase and total variance must not decrease");
    }
    grid.push_back({point.horizon_ms, w});
    parameters.insert_or_assign(
        "vol/" + asset.context.asset + "/" + std::to_string(point.horizon_ms), *sigma);
  }
  // The end points may lie on the coverage bounds: coverage of 15 minutes to one day needs a first
  // point at or below 900,000 ms and a last one at or above 86,400,000 ms. A single point is
  // enough only when both bounds equal it.
  if (grid.front().horizon_ms > coverage.min_horizon_ms ||
      grid.back().horizon_ms < coverage.max_horizon_ms) {
    return fail("vol_coverage",
                "Every volatility grid must cover the declared horizon; no extrapolation");
  }
  return grid;
}

Outcome<void> compile_assets(const Program& p, Compiled& out) {
  for (const Asset& asset : p.assets) {
    const auto& context = asset.context;
    // An identifier cannot contain "/", which keeps the parameter paths built from asset names
    // unambiguous.
    if (!identifier(context.asset) || context.source.size() > 64 ||
        context.settlement.size() > 128 || asset.vol.empty() ||
        asset.vol.size() > kMaxGridPoints) {
      return asset_error();
    }
    // Grids are keyed by asset name alone, so the same asset under a second source or settlement
    // counts as a duplicate.
    if (out.variance_grids.contains(context.asset)) {
      return fail("asset", "Asset contexts must be unique");
    }
    auto grid = compile_grid(asset, p.coverage, out.parameter_values);
    if (!grid) return std::unexpected(grid.error());
    out.variance_grids.emplace(context.asset, std::move(*grid));
  }
  return {};
}

Outcome<void> check_correlations(const Program& p, Compiled& out) {
  // The compiled names, in byte order (the map's order).
  std::vector<std::string> names;
  for (const auto& [name, grid] : out.variance_grids) names.push_back(name);
  const std::size_t n = names.size();
  // Three assets need 3 pairs, a single asset none. The exact count, together with the refusal of
  // repeats below, proves that no pair is left out.
  if (p.correlations.size() != n * (n - 1) / 2) {
    return fail("correlation",
                "Explicitly declare every distinct asset pair; no implicit independence");
  }
  Matrix m(n, std::vector<Rational>(n));
  for (std::size_t i = 0; i < n; ++i) m[i][i] = 1;
  const auto index_of = [&](const std::string& name) -> std::optional<std::size_t> {
    const auto it = std::lower_bound(names.begin(), names.end(), name);
    if (it == names.end() || *it != name) return std::nullopt;
    return static_cast<std::size_t>(it - names.begin());
  };
  std::set<std::pair<std::size_t, std::size_t>> declared;
  for (const Correlation& c : p.correlations) {
    const auto left = index_of(c.left);
    if (!left) return fail("correlation", "Correlation asset is not declared");
    const auto right = index_of(c.right);
    if (!right) return fail("correlation", "Correlation asset is not declared");
    // Ordering the two indexes makes a–b and b–a the same pair, for the duplicate test and for the
    // parameter path alike. minmax returns references, so left and right must outlive this value.
    const auto pair = std::minmax(*left, *right);
    if (*left == *right || declared.contains(pair)) {
      return fail("correlation", "Declare each distinct pair once");
    }
    const auto rho = decimal::signed_(c.rho);
    if (!rho) return std::unexpected(rho.error());
    if (*rho < -1 || *rho > 1) return fail("correlation", "Correlation must be between -1 and 1");
    declared.insert(pair);
    m[*left][*right] = *rho;
    m[*right][*left] = *rho;
    out.parameter_values.insert_or_assign("rho/" + names[pair.first] + "/" + names[pair.second],
                                          *rho);
  }
  // Each rho being within range is not enough: 0.9, 0.9 and −0.9 among three assets contradict one
  // another and fail here.
  return psd(m);
}

Outcome<void> compile_rules(const Program& p, Compiled& out) {
  for (const Rule& rule : p.rules) {
    if (rule.block_kind == exchange::custom::BlockKind::condition) {
      return fail("joint_coverage",
                  "Joint conditions require AI and cannot be declared as policy/v1 coverage");
    }
    const auto edge = decimal::nonnegative(rule.net_edge);
    if (!edge) return std::unexpected(edge.error());
    const std::string kind(
        exchange::custom::json_enum(util::json::Tag<exchange::custom::BlockKind>{})
            .text(rule.block_kind));
    // The bound is an exact fraction, so an edge of "0.999" passes and "0.9991" does not.
    if (*edge > Rational(999, 1000) || out.net_edges.contains(kind)) {
      return fail("edge", "Net edge must be 0–0.999 with unique block rules");
    }
    out.net_edges.emplace(kind, *edge);
    out.parameter_values.insert_or_assign("edge/" + kind, *edge);
  }
  return {};
}

// The document with its tunable numbers blanked.
std::string shape_of(Program copy) {
  // Works on its own copy, so the caller's document keeps its numbers. Horizons, coverage and age
  // limits are not blanked; changing one of them changes the shape.
  for (Asset& asset : copy.assets) {
    for (VolPoint& point : asset.vol) point.sigma = "0";
  }
  for (Correlation& c : copy.correlations) c.rho = "0";
  for (Rule& rule : copy.rules) rule.net_edge = "0";
  return to_compact(copy);
}

}  // namespace

std::expected<Compiled, Error> parse(std::string_view text) {
  auto program = read_text(text);
  if (!program) return std::unexpected(program.error());
  return compile(std::move(*program));
}

std::expected<Compiled, Error> compile(Program program) {
  Compiled out;
  if (auto done = check_counts(program); !done) return std::unexpected(done.error());
  if (auto done = check_coverage(program.coverage); !done) return std::unexpected(done.error());
  if (auto done = check_freshness(program); !done) return std::unexpected(done.error());
  if (auto done = check_stale_band(program.max_move_bps); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = compile_assets(program, out); !done) return std::unexpected(done.error());
  if (auto done = check_correlations(program, out); !done) return std::unexpected(done.error());
  if (auto done = compile_rules(program, out); !done) return std::unexpected(done.error());
  // The shape must be taken first, as the next line moves the document away.
  out.shape = shape_of(program);
  out.program = std::move(program);
  return out;
}

std::expected<void, Error> psd(const Matrix& m) {
  const std::size_t n = m.size();
  const auto failure = [] {
    return std::unexpected(
        Error{"correlation_psd", "Correlation matrix must be positive semidefinite"});
  };
  Matrix l(n, std::vector<Rational>(n));
  std::vector<Rational> d(n);
  for (std::size_t c = 0; c < n; ++c) {
    Rational dc = m[c][c];
    for (std::size_t k = 0; k < c; ++k) dc -= l[c][k] * l[c][k] * d[k];
    if (dc < 0) return failure();
    d[c] = dc;
    l[c][c] = 1;
    for (std::size_t b = c + 1; b < n; ++b) {
      Rational u = m[b][c];
      for (std::size_t k = 0; k < c; ++k) u -= l[b][k] * l[c][k] * d[k];
      // A zero pivot cannot be divided by, and it is acceptable only if the rest of its column is
      // zero too; otherwise some 2 × 2 minor would be negative. Two assets with rho 1 give pivots
      // 1 and 0 and pass.
      if (dc == 0) {
        if (u != 0) return failure();
      } else {
        l[b][c] = u / dc;
      }
    }
  }
  return {};
}

bool strike_on_grid(std::string_view strike, std::string_view tick_size) {
  const auto k = decimal::positive(strike);
  const auto tick = decimal::positive(tick_size);
  if (!k || !tick) return false;
  const Rational steps = *k / *tick;
  // The quotient is exact and in lowest terms, so a denominator of 1 means a whole number of
  // ticks: 0.15 on a tick of 0.05 is 3, while 0.12 is 12/5 and off the grid.
  return steps.get_den() == 1;
}

bool identifier(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace agent::rfq::policy
