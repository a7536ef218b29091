#pragma once

#include <functional>

#include <nlohmann/json_fwd.hpp>

#include "core/app_snapshot.hpp"
#include "platform/shell/app.hpp"
#include "util/result.hpp"

namespace lib {

// Pushes "exchange-snapshot" with an application snapshot to the page; fails when the page can no
// longer receive it.
using PushSnapshot = std::function<util::Status(const core::AppSnapshot&)>;

// Pushes through the application's event emission.
PushSnapshot push_to(platform::shell::AppHandle app);

// The snapshot as the value a command replies with.
nlohmann::json to_value(const core::AppSnapshot& snapshot);

}  // namespace lib
