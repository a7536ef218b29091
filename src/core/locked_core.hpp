#pragma once

// The core as the application shares it once `Core::restore` has run: behind its one asynchronous
// mutex, which every command handler and background task holds across its use of the core. Those
// that must not keep the application alive (the agent's exchange adapter) hold a
// `std::weak_ptr<LockedCore>`.

#include <memory>
#include <utility>

#include "core/core.hpp"
#include "util/async/async_mutex.hpp"

namespace core {

struct LockedCore {
  explicit LockedCore(std::unique_ptr<Core> restored) : core(std::move(restored)) {}

  util::async::AsyncMutex mutex;
  std::unique_ptr<Core> core;  // read and changed only with `mutex` held
};

}  // namespace core
