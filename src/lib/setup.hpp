#pragma once

#include <filesystem>

#include "config/config.hpp"
#include "platform/shell/app.hpp"
#include "updater/settings.hpp"
#include "util/async/clock.hpp"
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

// The set-up step after the data directory, the update state and the menu are in place: the
// exchange client, the core and its stores, the lanes, the sessions, the asset settings and the
// agent control built over `data` and wired together, the restore, the registrations and the
// background loops, which run on `clock`. Also run by tests, which have no window and no menu.
util::Status assemble(platform::shell::AppHandle& app, const std::filesystem::path& data,
                      config::Config configuration, util::async::Runtime& runtime,
                      util::async::TaskGroup& background,
                      util::async::Clock& clock = util::async::Clock::steady());

}  // namespace lib
