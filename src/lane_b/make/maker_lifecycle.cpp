/*
 * Passes each lifecycle call straight to the one session the object holds and hands back its
 * answer unchanged; only quiesce also uses the runtime, which must still be alive when it runs.
 */
#include "lane_b/make/maker_lifecycle.hpp"

namespace lane_b::make {

void SessionLifecycle::latch() { session_.latch(); }

std::optional<std::uint64_t> SessionLifecycle::epoch() const { return session_.epoch(); }

boost::asio::awaitable<util::Status> SessionLifecycle::quiesce() {
  co_return co_await session_.quiesce(*runtime_);
}

util::Status SessionLifecycle::persist_override() { return session_.persist_override(); }

std::optional<std::string> SessionLifecycle::last_expiry() { return session_.last_expiry(); }

boost::asio::awaitable<util::Status> SessionLifecycle::wait_idle() {
  co_return co_await session_.wait_idle();
}

}  // namespace lane_b::make
