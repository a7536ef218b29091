#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "util/result.hpp"

namespace core {
struct Snapshot;
}

namespace agent::adapter {

// The agent's only way to the exchange: here, reading the exchange snapshot.
class AgentExchange {
 public:
  virtual ~AgentExchange() = default;
  virtual boost::asio::awaitable<util::Result<std::shared_ptr<const core::Snapshot>>> snapshot() = 0;
};

}  // namespace agent::adapter
