#pragma once

#include <memory>

#include "lib/quit.hpp"
#include "lib/shared_core.hpp"

namespace lib {

// The quit sequence's services over the core: the sign-in lifecycle and provider the core holds,
// the shutdown step under the core's lock, and the exchange client. The handles are taken from the
// core once, here; they never change.
std::shared_ptr<QuitServices> quit_services_over(std::shared_ptr<SharedCore> shared);

}  // namespace lib
