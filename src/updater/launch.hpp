#pragma once

// How this process was started, recorded before anything can replace its executable, and the
// restart into the file at that path.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace updater {

struct Launch {
  std::filesystem::path executable;  // the resolved path of the running executable
  std::vector<std::string> arguments;  // as given, the program name first
};

// Reads the running executable's resolved path and the process's arguments; call once at start.
void record_launch();
// What `record_launch` read (empty before it ran or when it could not be read).
const Launch& recorded_launch();

// How long a restart waits for the children of the process to end.
inline constexpr std::chrono::milliseconds kChildrenLimit{3000};

// Waits for the children of the process to end (see `platform::process::wait_for_children`, with
// `turn` run between checks), closes every descriptor above standard error and replaces the
// process with the file at the recorded path, with the same arguments and environment. Returns
// only on failure: then it writes one line on standard error and ends the process with status 1.
[[noreturn]] void restart_recorded(const std::function<void()>& turn = {});

}  // namespace updater
