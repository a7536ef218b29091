/*
 * Answers two questions from state already held in memory: what the exchange's server time is now,
 * and which detected agent program to use. `now` and `select` gather the live inputs and pass them
 * to the static `at` and `choose`, which decide from their arguments alone.
 */
#include "lane_b/make/dependencies.hpp"

#include <chrono>

#include "agent/agent_control.hpp"
#include "exchange/exchange_snapshot.hpp"

namespace lane_b::make::dependencies {

std::optional<std::int64_t> ServerClock::now(const exchange::ExchangeSnapshot& snapshot) const {
  return at(snapshot.server_clock, std::chrono::steady_clock::now());
}

std::optional<std::int64_t> ServerClock::at(const std::optional<exchange::ServerClock>& reading,
                                            exchange::ServerClock::Instant at) {
  if (!reading) return std::nullopt;
  const auto elapsed = at - reading->taken_at;
  // The cast drops the fraction: an age of 4.9 s counts as 4 and passes, 5.0 s counts as 5 and
  // gives none.
  if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() > 4) return std::nullopt;
  return reading->now_at(at);
}

std::optional<agent::detection::DetectedCli> CachedCliDetector::select(
    const agent::AgentControl& control) const {
  const agent::Settings settings = control.current_settings();
  std::optional<agent::detection::CliKind> preferred;
  if (settings.selection) preferred = settings.selection->kind;
  const std::vector<agent::detection::DetectedCli> detected = control.detected();
  return choose(preferred, detected);
}

std::optional<agent::detection::DetectedCli> CachedCliDetector::choose(
    std::optional<agent::detection::CliKind> preferred,
    std::span<const agent::detection::DetectedCli> detected) {
  const agent::detection::DetectedCli* first = nullptr;
  for (const auto& program : detected) {
    if (!program.found || !program.signed_in || !program.certified_profile()) continue;
    if (preferred && program.kind == *preferred) return program;
    // Only a fallback, so the loop goes on: a later usable program of the preferred kind still
    // wins over it.
    if (!first) first = &program;
  }
  if (first) return *first;
  return std::nullopt;
}

}  // namespace lane_b::make::dependencies
