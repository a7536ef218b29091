#pragma once

// The two replaceable dependencies of the Make session: the clock of exchange server time and the
// choice of the agent program that prices with AI. Tests put their own in place.

#include <cstdint>
#include <optional>
#include <span>

#include "agent/detection/detected_cli.hpp"
#include "exchange/server_clock.hpp"

namespace agent {
class AgentControl;
}
namespace exchange {
struct ExchangeSnapshot;
}

namespace lane_b::make::dependencies {

class Clock {
 public:
  virtual ~Clock() = default;
  // The exchange's server time in milliseconds; none when it is not known well enough.
  virtual std::optional<std::int64_t> now(const exchange::ExchangeSnapshot& snapshot) const = 0;
};

// Trusts a server-clock reading for less than five whole seconds after it was received.
class ServerClock final : public Clock {
 public:
  std::optional<std::int64_t> now(const exchange::ExchangeSnapshot& snapshot) const override;
  // The same at the monotonic instant `at`.
  static std::optional<std::int64_t> at(const std::optional<exchange::ServerClock>& reading,
                                        exchange::ServerClock::Instant at);
};

class CliDetector {
 public:
  virtual ~CliDetector() = default;
  // A copy of the program AI pricing would run; none when no program fits.
  virtual std::optional<agent::detection::DetectedCli> select(
      const agent::AgentControl& control) const = 0;
};

// Chooses among the programs the agent control has already detected (no detection runs): a found,
// signed-in program of a certified version, of the selected kind when one is; otherwise the first
// such program of any kind.
class CachedCliDetector final : public CliDetector {
 public:
  std::optional<agent::detection::DetectedCli> select(
      const agent::AgentControl& control) const override;
  static std::optional<agent::detection::DetectedCli> choose(
      std::optional<agent::detection::CliKind> preferred,
      std::span<const agent::detection::DetectedCli> detected);
};

}  // namespace lane_b::make::dependencies
