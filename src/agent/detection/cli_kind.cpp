/*
 * Keeps each program's two fixed texts, the executable name used to search for and run it and the
 * product name shown to people, beside its JSON table.
 */
#include "agent/detection/cli_kind.hpp"

#include "util/json/enumeration.hpp"

namespace agent::detection {

std::string_view executable_name(CliKind kind) {
  return kind == CliKind::claude ? "claude" : "codex";
}

std::string_view display_name(CliKind kind) {
  return kind == CliKind::claude ? "Claude Code" : "Codex";
}

const util::json::Enum<CliKind>& json_enum(util::json::Tag<CliKind>) {
  static const util::json::Enum<CliKind> table{{CliKind::claude, "claude"},
                                               {CliKind::codex, "codex"}};
  return table;
}

}  // namespace agent::detection
