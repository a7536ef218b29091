#pragma once

// The outer object of a server frame, and the payload of the server's heartbeat (which has no outer
// "server_ts": its time is inside its payload).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "util/json/fwd.hpp"

namespace exchange::protocol::wire {

struct Envelope {
  std::string type;                 // the message kind
  std::optional<std::uint64_t> id;  // the answered client frame's id; none for server events
  std::int64_t server_ts = 0;       // Unix ms when the frame was sent
  std::optional<std::int64_t> received_at;  // Unix ms when the answered client frame arrived
  std::optional<std::string> cursor;        // account event cursor of durable events
  // Only required to be present: the reader leaves it null, and the decoder reads the payload from
  // the frame's parsed text by kind.
  nlohmann::json payload;

  bool operator==(const Envelope&) const = default;
};

struct ServerHeartbeat {
  std::int64_t server_ts = 0;  // Unix ms

  bool operator==(const ServerHeartbeat&) const = default;
};

const util::json::Record<Envelope>& json_record(util::json::Tag<Envelope>);
const util::json::Record<ServerHeartbeat>& json_record(util::json::Tag<ServerHeartbeat>);

}  // namespace exchange::protocol::wire
