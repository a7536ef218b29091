#pragma once

#include <memory>

#include "lib/quit.hpp"
#include "core/locked_core.hpp"
#include "lib/snapshot_push.hpp"

namespace lib {

// The quit sequence's services over the core: the sign-in lifecycle and provider the core holds,
// the shutdown step under the core's lock, and the exchange client. The handles are taken from the
// core once, here; they never change.
std::shared_ptr<QuitServices> quit_services_over(std::shared_ptr<core::LockedCore> shared);

}  // namespace lib
