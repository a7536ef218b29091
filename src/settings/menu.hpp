#pragma once

#include <string_view>

#include "platform/shell/app.hpp"
#include "util/result.hpp"

namespace settings {

inline constexpr std::string_view kSettingsItemId = "brightfold-settings";

// The application menu: "Settings…" (Ctrl+,), a separator and "Quit" (Ctrl+Q).
std::vector<platform::shell::Menu> application_menu();

// Puts the application menu on the window. Called once, by the setup step; a failure ends it.
util::Status install_menu(platform::shell::AppHandle& app);

// The menu-event handler: "Settings…" pushes "open-settings" to the page; every other
// identifier is ignored.
void on_menu_event(platform::shell::AppHandle& app, std::string_view id);

}  // namespace settings
