/*
 * Compares the class, data order and machine fields of two ELF headers, taking the running
 * program's header as the reference.
 */
#include "updater/machine.hpp"

#include <elf.h>

#include <fstream>
#include <optional>
#include <string>

namespace updater {
namespace {

constexpr std::size_t kMachineAt = 18;  // e_machine, in the file's data order

bool is_elf(std::string_view head) {
  return head.size() >= kMachineHeadSize && head.substr(0, SELFMAG) == std::string_view(ELFMAG, SELFMAG);
}

// The running executable's head, or nothing when it cannot be read.
const std::optional<std::string>& running_head() {
  // Read on the first call only. A failed read is kept as well, so later calls do not try again.
  static const std::optional<std::string> head = []() -> std::optional<std::string> {
    std::ifstream file("/proc/self/exe", std::ios::binary);
    std::string bytes(kMachineHeadSize, '\0');
    if (!file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
    return bytes;
  }();
  return head;
}

}  // namespace

util::Status same_machine(std::string_view head, std::string_view running) {
  if (!is_elf(running)) return util::fail("The running program's header could not be read.");
  if (!is_elf(head)) return util::fail("The release is not an executable file.");
  // The machine field can be compared as raw bytes because the data order was found equal just
  // before. is_elf has made sure of 20 bytes, so offsets 18 and 19 are in range.
  if (head[EI_CLASS] != running[EI_CLASS] || head[EI_DATA] != running[EI_DATA] ||
      head.substr(kMachineAt, 2) != running.substr(kMachineAt, 2)) {
    return util::fail("The release was built for another machine.");
  }
  return {};
}

util::Status runs_here(std::string_view head) {
  const auto& running = running_head();
  if (!running) return util::fail("The running program's header could not be read.");
  return same_machine(head, *running);
}

}  // namespace updater
