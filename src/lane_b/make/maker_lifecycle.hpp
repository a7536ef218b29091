#pragma once

// The Make session as the agent control, the exchange connection and the shutdown drive it: the
// latch and its epoch, the bounded withdrawal of every quote, the withdrawal-pending marker, the
// idle probe before an update and the latest quote expiry for the quit dialog.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/maker_lifecycle.hpp"
#include "lane_b/make/session.hpp"
#include "util/result.hpp"

namespace util::async {
class Runtime;
}

namespace lane_b::make {

class SessionLifecycle final : public agent::MakerLifecycle {
 public:
  // `runtime` (where the session makes its controllers) must outlive this object.
  SessionLifecycle(Session session, util::async::Runtime& runtime)
      : session_(std::move(session)), runtime_(&runtime) {}

  void latch() override;
  std::optional<std::uint64_t> epoch() const override;
  boost::asio::awaitable<util::Status> quiesce() override;
  util::Status persist_override() override;
  std::optional<std::string> last_expiry() override;
  boost::asio::awaitable<util::Status> wait_idle() override;

 private:
  Session session_;
  util::async::Runtime* runtime_;
};

}  // namespace lane_b::make
