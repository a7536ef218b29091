#pragma once

// The maker terminal's view of the latest exchange snapshot, and the revision counter of the
// application snapshot that tells the page when to ask for it again.

#include <chrono>
#include <optional>
#include <string>

#include "maker_terminal/metadata.hpp"

namespace exchange {
struct ExchangeSnapshot;
}  // namespace exchange

namespace maker_terminal {

// The view at the monotonic instant `now`: the fills still shown (newest first), this connection's
// prices by asset, the positions with their stored fills, and the server time.
View project(const exchange::ExchangeSnapshot& snapshot, std::chrono::steady_clock::time_point now);
View project(const exchange::ExchangeSnapshot& snapshot);

}  // namespace maker_terminal
