#pragma once

#include <functional>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "core/core.hpp"
#include "platform/shell/app.hpp"
#include "util/async/async_mutex.hpp"
#include "util/result.hpp"

namespace lib {

// The core behind its one asynchronous mutex: what commands look up under "core" and the loops
// hold. After the setup step has restored it, the core is reached only while `mutex` is held.
struct SharedCore {
  explicit SharedCore(std::unique_ptr<core::Core> held) : core(std::move(held)) {}

  util::async::AsyncMutex mutex;
  std::unique_ptr<core::Core> core;
};

// Pushes "exchange-snapshot" with an application snapshot to the page; fails when the page can no
// longer receive it.
using PushSnapshot = std::function<util::Status(const core::AppSnapshot&)>;

// Pushes through the application's event emission.
PushSnapshot push_to(platform::shell::AppHandle app);

// The snapshot as the value a command replies with.
nlohmann::json to_value(const core::AppSnapshot& snapshot);

}  // namespace lib
