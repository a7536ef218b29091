#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "agent/rfq/calculation/error.hpp"
#include "agent/rfq/calculation/runtime.hpp"

namespace agent::rfq::calculation::sandbox {

// The paths of one run that the fence names.
struct RunPaths {
  std::filesystem::path work;     // read-write for the code
  std::filesystem::path runner;   // control/runner.py, read-only
  std::filesystem::path request;  // control/request.json, read-only
  std::filesystem::path gate;     // control/observed
};

// Which sockets the fence admits. Only `None` is ever used by the application; `Inet` exists so
// that a test can show the self-check catching a fence that lets IPv4 through.
enum class Sockets { None, Inet };

// The rules of one run, one a line ("control/sandbox.sb"): what the child may read, write and
// execute, and what it is refused. `Unavailable` when a path is not UTF-8 or holds a control
// character; nothing is started then.
std::expected<std::string, Error> policy(const Runtime& runtime, const RunPaths& paths);

// A path as a quoted string (JSON string literal), or nothing when it is not UTF-8 or holds a
// character below U+0020 or in U+007F..U+009F.
std::optional<std::string> quote(const std::filesystem::path& path);

}  // namespace agent::rfq::calculation::sandbox
