/*
 * Decides whether runs are blocked; a missing program does not block here, so callers must check
 * `cli` themselves.
 */
#include "agent/settings.hpp"

#include <algorithm>

namespace agent {

bool runs_blocked(const Settings& settings) {
  if (settings.paused || !settings.enabled || settings.testing) return true;
  return !settings.account && settings.cli &&
         std::ranges::find(settings.failed_kinds, settings.cli->kind) != settings.failed_kinds.end();
}

}  // namespace agent
