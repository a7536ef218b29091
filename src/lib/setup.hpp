#pragma once

#include "config/config.hpp"
#include "platform/shell/app.hpp"
#include "updater/settings.hpp"
#include "util/async/runtime.hpp"
#include "util/async/task_group.hpp"
#include "util/result.hpp"

namespace lib {

// The setup step: builds the long-lived objects once, in a fixed order, restores the core (the
// main thread waits for it), registers what commands and the quit sequence look up by type, and
// starts the background loops as tasks of `runtime` kept in `background`, whose owner cancels
// them when the application ends. A failure carries one sentence and is fatal to start-up.
util::Status setup(platform::shell::AppHandle& app, config::Config configuration,
                   updater::UpdaterSettings updates, util::async::Runtime& runtime,
                   util::async::TaskGroup& background);

}  // namespace lib
