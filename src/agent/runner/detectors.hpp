#pragma once

#include <string_view>

#include "agent/detection/cli_kind.hpp"

namespace agent::runner {

// True when the text, as the given program prints it, reports a usage limit.
bool usage_limit(detection::CliKind kind, std::string_view text);

// True when the text, as the given program prints it, reports an authentication failure: a line
// showing HTTP 401 (plain or as a JSON error) or one of the programs' sign-in phrases.
bool auth_failure(detection::CliKind kind, std::string_view text);

// True when one line reports an HTTP 401 status ("HTTP 401", "API Error: 401 {…}", …).
bool http_401_line(std::string_view line);

}  // namespace agent::runner
