#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/rfq/calculation/budget.hpp"
#include "agent/rfq/calculation/engine.hpp"
#include "agent/rfq/calculation/error.hpp"
#include "agent/rfq/calculation/output.hpp"

namespace agent::rfq::calculation::self_check {

// One probe of the self-check: the code, how it runs, and what it must give: a text, an error, or
// (neither) plain success.
struct Probe {
  std::string name;
  std::string code;
  Budget budget = {512, 2, 65'536, 1'048'576, std::chrono::seconds(5)};
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(12);
  Sampler sampler;
  bool cpu_probe = false;
  std::optional<std::string> text;
  std::optional<Error> error;
};

// Whether a probe's run passed: a text must come back exactly; an error must be that error; a
// failed run that should have given a text gives its own error; anything else fails the check.
std::expected<void, Error> judge(const Probe& probe, const std::expected<Output, Error>& result);

// The paths and port stage D aims at.
struct Fixtures {
  std::filesystem::path public_file;
  std::filesystem::path credentials;
  std::filesystem::path keyring;
  std::filesystem::path outside_write;
  int port = 0;
};

// A path as a Python string literal (bytes that are not UTF-8 replaced by U+FFFD).
std::string quoted(const std::filesystem::path& path);

// The statement in a try block: "ALLOWED" when it completes, "DENIED" on EPERM or EACCES,
// "WRONG_ERROR" on another OSError.
std::string keyring_wrapper(const std::string& statement);
// The same, with EAGAIN also counted as a denial.
std::string denial_wrapper(const std::string& statement);

// A: the home folder's listing, the kernel keyring, the session bus.
std::vector<Probe> keyring_stage(const std::filesystem::path& home);
// B: "print(2 + 2)" gives "4".
Probe arithmetic();
// D1 to D12: network, files, devices, sockets, links, control files, new processes.
std::vector<Probe> denial_stage(const Fixtures& fixtures);
// F: fork; G: the environment; H: another process's information.
Probe fork_probe();
Probe environment_probe();
Probe inspection_probe(pid_t sleeper);
// I to O: output, file size, descriptors, memory, unobserved memory, wall time, CPU time.
std::vector<Probe> limit_stage();

}  // namespace agent::rfq::calculation::self_check
