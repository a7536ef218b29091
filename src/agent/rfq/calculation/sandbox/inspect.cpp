/*
 * Reads a process's memory, image, parentage and CPU use from /proc, and turns CPU ticks into
 * nanoseconds. rss() and task_info() share one bounded read, a strict number parser and the cached
 * page size, while executable() follows a link instead. A failed read or malformed field gives an
 * empty result or a false flag, not a partial one. Ticks from task_info() become time only through
 * to_nanos().
 */
#include "agent/rfq/calculation/sandbox/inspect.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/text/utf8.hpp"

namespace agent::rfq::calculation::sandbox {
namespace {

// A small file of /proc in one read; nothing when it cannot be read.
std::optional<std::string> read_proc(std::uint32_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One read of at most 4096 bytes; anything beyond is cut off, so this suits only short files.
  std::string text(4096, '\0');
  ssize_t got;
  do {
    got = ::read(fd, text.data(), text.size());
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  // An empty file counts as a failure too, so callers get at least one byte.
  if (got <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(got));
  return text;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: an empty field, a minus sign or a trailing newline gives
  // nothing, as does a value above 64 bits.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint64_t page_size() {
  static const std::uint64_t size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

std::pair<bool, std::uint64_t> rss(std::uint32_t pid) {
  const auto statm = read_proc(pid, "statm");
  if (!statm) return {false, 0};
  // "size resident shared text lib data dt", in pages.
  const std::string_view text(*statm);
  const auto first = text.find(' ');
  if (first == std::string_view::npos) return {false, 0};
  const auto rest = text.substr(first + 1);
  // For "2500 812 300 ..." this takes 812, which with 4096-byte pages makes 3325952 bytes.
  const auto resident = number(rest.substr(0, rest.find(' ')));
  if (!resident) return {false, 0};
  return {true, *resident * page_size()};
}

std::optional<std::filesystem::path> executable(std::uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(4096, '\0');
  const ssize_t got = ::readlink(link.c_str(), target.data(), target.size());
  // readlink cuts a long target without an error, so a full buffer may hold only part of the path
  // and is refused.
  if (got <= 0 || static_cast<std::size_t>(got) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(got));
  if (!util::text::is_valid_utf8(target)) return std::nullopt;
  return std::filesystem::path(target);
}

std::optional<TaskInfo> task_info(std::uint32_t pid) {
  const auto stat = read_proc(pid, "stat");
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
  // stime ... rss (field 24)"; the command may hold spaces and parentheses, so fields are
  // counted after the last ")".
  const auto close = stat->rfind(')');
  // Skips the parenthesis and the space after it, and makes sure that at least the state character
  // follows.
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 2);
  std::vector<std::string_view> fields;
  // Stops at 22 fields, since the last one needed is field 24. An index is the field number less
  // 3: 11 and 12 are utime and stime, 21 is rss.
  while (!rest.empty() && fields.size() < 22) {
    const auto space = rest.find(' ');
    fields.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  // fields[0] is field 3 (state).
  if (fields.size() < 22 || fields[0].size() != 1) return std::nullopt;
  const auto parent = number(fields[1]);
  const auto group = number(fields[2]);
  const auto user = number(fields[11]);
  const auto system = number(fields[12]);
  const auto resident = number(fields[21]);
  if (!parent || !group || !user || !system || !resident) return std::nullopt;
  TaskInfo info;
  info.state = fields[0][0];
  info.parent = static_cast<pid_t>(*parent);
  info.group = static_cast<pid_t>(*group);
  // Saturates instead of wrapping, so an overflowing sum cannot look like a small CPU time.
  info.cpu_ticks = *user > UINT64_MAX - *system ? UINT64_MAX : *user + *system;
  info.resident_bytes = *resident * page_size();
  return info;
}

namespace cpu_nanos {

const std::optional<Timebase>& timebase() {
  static const std::optional<Timebase> value = []() -> std::optional<Timebase> {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return std::nullopt;
    // At 100 ticks per second this is 1000000000 over 100, or 10 ms a tick.
    return Timebase{1'000'000'000U, static_cast<std::uint32_t>(ticks)};
  }();
  return value;
}

std::optional<std::uint64_t> to_nanos(std::uint64_t ticks) {
  const auto& base = timebase();
  if (!base || base->numer == 0 || base->denom == 0) return std::nullopt;
  // Multiplying first keeps the precision, and 128 bits hold the product, which would pass 64 bits
  // from about 18 billion ticks. At 100 ticks per second, 250 ticks give 2500000000 ns.
  const unsigned __int128 nanos =
      static_cast<unsigned __int128>(ticks) * base->numer / base->denom;
  if (nanos > UINT64_MAX) return std::nullopt;
  return static_cast<std::uint64_t>(nanos);
}

}  // namespace cpu_nanos

}  // namespace agent::rfq::calculation::sandbox
