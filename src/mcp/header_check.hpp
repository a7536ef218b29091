#pragma once

// The header checks both loopback tool servers make before they read a request.

#include <string>
#include <string_view>

namespace mcp::header_check {

// Visible ASCII (0x20 to 0x7E) and horizontal tabs only.
bool visible(std::string_view text);

// Whether `value` is "Bearer " and `token`, compared without an early exit on the first
// differing byte.
bool authorized(std::string_view value, std::string_view token);

}  // namespace mcp::header_check
