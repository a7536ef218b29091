#pragma once

// Whether an executable file can start on this machine: the identification in its ELF header
// (class, data order and machine) must equal that of the program that runs now.

#include <cstddef>
#include <string_view>

#include "util/result.hpp"

namespace updater {

// The first bytes of an ELF file that name its class, data order and machine.
inline constexpr std::size_t kMachineHeadSize = 20;

// Compares the heads of two files: `head` must be an ELF header with the class, data order and
// machine of `running`, itself an ELF header.
util::Status same_machine(std::string_view head, std::string_view running);

// `same_machine` against the running executable's own header (read once from /proc/self/exe).
util::Status runs_here(std::string_view head);

}  // namespace updater
