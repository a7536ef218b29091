#pragma once

#include "agent/detection/detected_cli.hpp"

namespace test_support {

// A found, signed-in program of the certified Claude Code release, at a real executable.
inline agent::detection::DetectedCli certified_program() {
  auto program = agent::detection::DetectedCli::initial(agent::detection::CliKind::claude, "/bin/true");
  program.found = true;
  program.auth_method = agent::detection::AuthMethod::subscription;
  program.set_status(agent::detection::AuthStatus::signedIn);
  program.version = "2.1.322";
  return program;
}

}  // namespace test_support
