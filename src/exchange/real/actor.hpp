#pragma once

// The connection task of one signed-in session: it alone owns the WebSocket, the protocol state,
// the timers and the HTTP reads that feed the exchange snapshot, and serves one event at a time
// from its sources (commands, socket items, upgrade and read results, four ticks). Everything it
// publishes goes through the session's Publisher, so a retired session publishes nothing.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "keychain/device_key.hpp"

namespace agent {
class MakerLifecycleSlot;
}  // namespace agent
namespace agent::workflow {
class PolicySource;
}  // namespace agent::workflow
namespace exchange::protocol::replay {
class CheckpointStore;
}  // namespace exchange::protocol::replay
namespace platform::http {
class Client;
}  // namespace platform::http
namespace util::async {
class Clock;
}  // namespace util::async

namespace exchange::real {

class Publisher;
struct CommandQueue;

struct ActorSetup {
  std::string ws_url;
  std::string http_url;
  keychain::DeviceKey key;
  std::shared_ptr<platform::http::Client> http;
  std::shared_ptr<Publisher> publisher;
  std::uint64_t session = 0;  // the publisher's session of this task
  std::shared_ptr<CommandQueue> commands;
  util::async::Clock* clock = nullptr;
  // The client's own slots, shared so a source set after the task started is seen at once.
  std::shared_ptr<agent::workflow::PolicySource> risk_policy;
  std::shared_ptr<agent::MakerLifecycleSlot> maker_lifecycle;
  // The client's replay checkpoint store, handed to the protocol state.
  std::shared_ptr<protocol::replay::CheckpointStore> checkpoints;
  // The sheet withdrawal policy source: the client's own slot, like the risk policy's.
  std::shared_ptr<agent::workflow::PolicySource> sheet_policy;
};

// The task body: runs until Disconnect, the closing of the command channel or a credential
// failure. Aborting it (cancelling its task) stops every operation it started.
boost::asio::awaitable<void> run_actor(ActorSetup setup);

}  // namespace exchange::real
