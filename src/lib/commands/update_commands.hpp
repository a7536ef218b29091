#pragma once

#include "lib/commands/dispatcher.hpp"

namespace lib::commands {

// Registers "install_update", "available_update" and "check_for_updates".
void register_update_commands(Dispatcher& dispatcher);

}  // namespace lib::commands
