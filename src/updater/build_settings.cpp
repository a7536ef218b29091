/*
 * Puts the build's manifest address and public key into the JSON section shape that
 * Facility::create reads, with the endpoint as a one-element array.
 */
#include <nlohmann/json.hpp>

#include "updater/build_settings.hpp"
#include "updater/settings.hpp"

namespace updater {

UpdaterSettings built_in_settings() {
  UpdaterSettings settings;
  settings.section = std::make_shared<const nlohmann::json>(
      nlohmann::json{{"endpoints", nlohmann::json::array({build::kManifestUrl})},
                     {"pubkey", build::kPublicKey},
                     {"requireSignedVersion", true}});
  return settings;
}

}  // namespace updater
