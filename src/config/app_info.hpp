#pragma once

#include <string_view>

namespace config {

// The product as the user sees it: window title and application menu name.
inline constexpr std::string_view kProductName = "Veltrano";
// The version the updater compares.
inline constexpr std::string_view kVersion = "0.2.18";
inline constexpr std::string_view kPackageName = "brightfold-desktop";
inline constexpr std::string_view kDescription = "Brightfold maker app";
// The reverse-domain application identifier. It names the per-user data folder and the keyring
// service; change it only with a migration of both.
inline constexpr std::string_view kAppIdentifier = "app.brightfold.desktop";

}  // namespace config
