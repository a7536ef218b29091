#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace sign_in::device {

// The name this computer gives itself for new device keys: NFC, no control characters, trimmed of
// white space at both ends, then cut to at most 80 characters. Can be empty.
std::string normalize_device_name(std::string_view text);

// Where the computer's own names are read; tests replace them.
struct NameSources {
  config::EnvLookup env = config::process_env;
  // The file that holds the pretty host name (PRETTY_HOSTNAME=…).
  std::filesystem::path machine_info = "/etc/machine-info";
  // The kernel's host name, or nothing.
  std::function<std::optional<std::string>()> host_name;
};

// The device name sent with every sign-in, computed once at start-up: APP_DEVICE_NAME when it is
// set and valid UTF-8 (even when empty); else the pretty host name where one is set; else the host
// name; else "Maker device"; normalized. Never fails.
std::string device_name(const NameSources& sources = {});

}  // namespace sign_in::device
