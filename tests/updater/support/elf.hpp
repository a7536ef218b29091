#pragma once

// Release files that begin with an ELF header: the running test program's own, or that header
// with one field changed so that it names another machine, class or data order. They are never
// run; the updater reads their header only.

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace updater_test {

enum class Elf { this_machine, other_machine, other_class, other_data_order };

inline std::string elf_release(std::string_view body, Elf kind = Elf::this_machine) {
  std::ifstream self("/proc/self/exe", std::ios::binary);
  std::string head(sizeof(Elf64_Ehdr), '\0');
  if (!self.read(head.data(), static_cast<std::streamsize>(head.size()))) {
    throw std::runtime_error("the test program's header could not be read");
  }
  switch (kind) {
    case Elf::this_machine: break;
    case Elf::other_machine: {
      std::uint16_t machine = 0;
      std::memcpy(&machine, head.data() + 18, 2);  // this machine's data order
      machine = machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
      std::memcpy(head.data() + 18, &machine, 2);
      break;
    }
    case Elf::other_class:
      head[EI_CLASS] = head[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
      break;
    case Elf::other_data_order:
      head[EI_DATA] = head[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB;
      break;
  }
  return head + std::string(body);
}

}  // namespace updater_test
