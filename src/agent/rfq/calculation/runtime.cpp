#include "agent/rfq/calculation/runtime.hpp"

#include <sys/stat.h>

namespace agent::rfq::calculation {

std::optional<Runtime> Runtime::describe(std::filesystem::path executable,
                                         std::filesystem::path prefix) {
  struct stat info {};
  if (::stat(executable.c_str(), &info) != 0) return std::nullopt;
  Runtime runtime;
  runtime.executable = std::move(executable);
  runtime.prefix = std::move(prefix);
  runtime.size = static_cast<std::uint64_t>(info.st_size);
  runtime.modified_seconds = info.st_mtim.tv_sec;
  runtime.modified_nanos = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
  return runtime;
}

bool Runtime::unchanged() const {
  const auto now = describe(executable, prefix);
  return now && now->size == size && now->modified_seconds == modified_seconds &&
         now->modified_nanos == modified_nanos;
}

boost::asio::awaitable<std::optional<Runtime>> Runtime::discover() { co_return std::nullopt; }

}  // namespace agent::rfq::calculation
