#pragma once

// Sheet proposals made by agents, and their checks.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace agent::proposal {

// One asset's part of a proposal; every member may be left out.
struct AssetPatch {
  std::optional<std::map<std::string, double>> vol;  // by horizon point, "1m" … "1d"
  std::optional<double> edge;
  std::optional<std::uint64_t> max_size;

  bool operator==(const AssetPatch&) const = default;
};

// A sheet change proposed by an agent: a patch per asset symbol and a one-line reason.
struct Proposal {
  std::map<std::string, AssetPatch> assets;
  std::string reason;

  bool operator==(const Proposal&) const = default;
};

// The merged values of one asset's sheet row: six volatilities in horizon order ("1m" … "1d"),
// a maximum size and an edge. Success, or one sentence that begins with the symbol:
//   "{symbol}: {point} vol must be in (0, 10]"
//   "{symbol}: total variance falls from {earlier} to {later}; {later} vol must be ≥ {minimum}"
//   "{symbol}: edge must be in [0, 0.999]"
//   "{symbol}: max_size must be a whole number >= 1"
util::Status validate_merged(std::string_view symbol, const std::array<double, 6>& vols,
                             std::uint64_t max_size, double edge);

}  // namespace agent::proposal
