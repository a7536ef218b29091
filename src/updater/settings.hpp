#pragma once

// Where the updater's settings come from: the "updater" section of the application's generated
// configuration ("endpoints", "pubkey", "requireSignedVersion").

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace updater {

// The "updater" section (absent: none) and one more trust anchor for the download site (PEM),
// which only a test's release peer needs.
struct UpdaterSettings {
  std::shared_ptr<const nlohmann::json> section;
  std::string extra_trust_anchor_pem;
};

// The section built into this program: the manifest URL and the public key are build settings.
UpdaterSettings built_in_settings();

}  // namespace updater
