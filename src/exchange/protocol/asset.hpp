#pragma once

// One quoted asset of the sheet lane as the protocol state keeps and sends the sheet, and its
// parameters as they go on the wire.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "exchange/protocol/wire/client.hpp"
#include "util/result.hpp"

namespace exchange::protocol {

// The six grid points, in grid order.
inline constexpr std::array<std::string_view, 6> kGridLabels{"1m", "5m", "15m", "1h", "4h", "1d"};

// Six volatilities in grid order: 1m, 5m, 15m, 1h, 4h, 1d.
using VolGrid = std::array<double, 6>;

struct Asset {
  std::optional<VolGrid> vol;  // the full grid, when known
  std::optional<double> edge;
  std::optional<std::uint64_t> max_size;
  std::string symbol;
  std::map<std::string, double> points;  // single points to change when no full grid is given
  bool withdraw = false;                 // take this asset off the sheet (a null update entry)

  bool operator==(const Asset&) const = default;
};

// The asset's wire parameters: `vol` from the full grid, else from the single points, else none;
// `edge` and `max_size` copied. Fails with the sentence of VolPatch::from_points.
util::Result<wire::ParamsPatch> params(const Asset& asset);

}  // namespace exchange::protocol
