#pragma once

#include <string_view>

#include "util/json/fwd.hpp"

namespace agent::detection {

// The two agent programs.
enum class CliKind { claude, codex };

// "claude" or "codex": the executable's name and the JSON name.
std::string_view executable_name(CliKind kind);
// "Claude Code" or "Codex".
std::string_view display_name(CliKind kind);

const util::json::Enum<CliKind>& json_enum(util::json::Tag<CliKind>);

}  // namespace agent::detection
