/*
 * Builds the application menu, puts it on the app and answers its clicks. The custom item and the
 * handler are tied by one shared identifier constant, so the builder and the handler have to
 * change together.
 */
#include "settings/menu.hpp"

#include <nlohmann/json.hpp>

#include "config/app_info.hpp"

namespace settings {

std::vector<platform::shell::Menu> application_menu() {
  using Item = platform::shell::MenuItem;
  return {{std::string(config::kProductName),
           {Item{Item::Kind::Custom, std::string(kSettingsItemId), "Settings\u2026",
                 "<Control>comma"},
            Item{Item::Kind::Separator, "", "", ""},
            Item{Item::Kind::Quit, "", "Quit", "<Control>q"}}}};
}

util::Status install_menu(platform::shell::AppHandle& app) {
  return app.set_menu_bar(application_menu());
}

void on_menu_event(platform::shell::AppHandle& app, std::string_view id) {
  if (id != kSettingsItemId) return;
  app.emit("open-settings", nullptr);
}

}  // namespace settings
