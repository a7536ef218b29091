/*
 * Hands out increasing numbers from a small text file. Each taker locks, reads the last number,
 * writes its successor and only then returns it, so a number is on file before anyone uses it.
 * `identity` does this work; `identity_number` parses its text, and `next_number` moves the
 * blocking call off the calling coroutine.
 */
#include "lane_b/make/counter.hpp"

#include <charconv>
#include <string_view>

#include "lane_b/make/store.hpp"
#include "util/async/runtime.hpp"
#include "util/fs/atomic_write.hpp"
#include "util/fs/file_lock.hpp"
#include "util/fs/read_file.hpp"

namespace lane_b::make::store {
namespace {

using types::ErrorCode;

// Wider than `kMaxDigits`, so content cut at this size would still be too long for `stored_number`
// instead of passing as a shorter number.
constexpr std::size_t kMaxReadBytes = 33;
constexpr std::size_t kMaxDigits = 16;

std::unexpected<MakeError> counter_unavailable() {
  return std::unexpected(types::storage_unavailable());
}

// 1 to 16 digits whose value lies from 1 to 2^53 - 1.
std::optional<std::uint64_t> stored_number(std::string_view text) {
  if (text.empty() || text.size() > kMaxDigits) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    // Signs, spaces and a trailing newline are refused too, while leading zeros pass: "007" reads
    // as 7.
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');  // 16 digits cannot overflow
  }
  // The length check is not enough: 16 digits reach 9,999,999,999,999,999, above 2^53 - 1 =
  // 9,007,199,254,740,991.
  if (value < 1 || value > kMaxRevision) return std::nullopt;
  return value;
}

}  // namespace

std::expected<std::string, MakeError> identity(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  if (folder.empty()) return counter_unavailable();
  if (!util::fs::create_private_directory(folder, "the Make folder")) return counter_unavailable();

  // Taken before the read and kept past the write; otherwise two takers could both read 41 and
  // both return 42.
  auto lock = util::fs::FileLock::acquire(std::filesystem::path(path).replace_extension("counter-lock"),
                                          util::fs::LockKind::exclusive, "the Make counter lock");
  if (!lock) return counter_unavailable();

  const auto counter = std::filesystem::path(path).replace_extension("counter");
  auto read = util::fs::read_at_most(counter, kMaxReadBytes, "the Make counter");
  if (!read) return counter_unavailable();
  std::uint64_t next = 1;
  if (*read) {
    const auto stored = stored_number(**read);
    if (!stored || *stored == kMaxRevision) return counter_unavailable();  // unreadable or exhausted
    // The file holds the last number handed out, not the next one: a stored 41 makes 42 both the
    // new content and the result.
    next = *stored + 1;
  }
  const std::string text = std::to_string(next);
  // A failed folder flush after the move leaves the number in place: it is skipped for good.
  if (!util::fs::atomic_write(counter, text, "the Make counter")) return counter_unavailable();
  return text;  // the lock is released when `lock` closes
}

std::expected<std::uint64_t, MakeError> identity_number(const std::filesystem::path& path) {
  auto text = identity(path);
  if (!text) return std::unexpected(std::move(text.error()));
  std::uint64_t value = 0;
  const char* end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, value);
  if (error != std::errc() || stop != end || text->empty()) return counter_unavailable();
  return value;
}

boost::asio::awaitable<std::expected<std::uint64_t, MakeError>> next_number(
    util::async::Runtime& runtime, std::filesystem::path path) {
  // `path` is the coroutine's own by-value parameter, so the reference stays valid while the
  // awaited call runs.
  co_return co_await runtime.blocking([&path] { return identity_number(path); });
}

}  // namespace lane_b::make::store
