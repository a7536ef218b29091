#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util::fs {

// Reads at most `limit` bytes from the start of the file: none when the file does not exist, the
// bytes read otherwise (fewer than `limit` when the file is shorter). A caller that must tell an
// oversized file apart asks for one byte more than it accepts. Any other failure to open or read
// is an error sentence; `role` names the file in it as a noun phrase ("the Make store").
util::Result<std::optional<std::string>> read_at_most(const std::filesystem::path& path,
                                                      std::size_t limit, std::string_view role);

}  // namespace util::fs
