#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace platform::ws {

// A fresh "Sec-WebSocket-Key" for an upgrade request: 16 bytes from the operating system's random
// source, base64-encoded.
util::Result<std::string> new_client_key();

// The "Sec-WebSocket-Accept" value a server must answer to the key: the base64 encoding of the
// SHA-1 digest of the key followed by the fixed GUID of RFC 6455.
std::string accept_value(std::string_view client_key);

}  // namespace platform::ws
