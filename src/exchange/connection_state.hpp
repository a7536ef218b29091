#pragma once

// Where the exchange connection task stands; written as "connecting", "connected", "reconnecting"
// or "stopped", never read back. The first snapshot of a process holds `stopped`.

#include "util/json/fwd.hpp"

namespace exchange {

enum class ConnectionState { connecting, connected, reconnecting, stopped };

const util::json::Enum<ConnectionState>& json_enum(util::json::Tag<ConnectionState>);

}  // namespace exchange
