#pragma once

// The Codex features every agent command line switches off, in the order the line lists them.

#include <array>
#include <string_view>

namespace agent_test {

inline constexpr std::array<std::string_view, 27> kCodexFeaturesOff{
    "remote_models", "shell_tool", "unified_exec", "view_image", "sleep_tool", "hooks", "apps",
    "plugins", "multi_agent", "multi_agent_v2", "multi_agent_mode", "image_generation",
    "memory_tool", "request_permissions_tool", "token_budget", "current_time_reminder",
    "code_mode", "code_mode_only", "js_repl", "skill_search", "browser_use",
    "browser_use_external", "in_app_browser", "remote_control", "tool_suggest",
    "deferred_executor", "send_message_to_user_async"};

}  // namespace agent_test
