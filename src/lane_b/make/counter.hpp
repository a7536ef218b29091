#pragma once

// The account's id counter: one never-repeating sequence of numbers that serves as store
// revisions, update ids of journaled mutations and idempotency keys of stored operations. It lives
// beside the Make store in "<stem>.counter" (the last number handed out, 1 to 16 decimal digits)
// and is guarded by an exclusive `flock` on "<stem>.counter-lock", so takers in this process and
// in another running copy of the application never get the same number.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lane_b/make/types/error.hpp"

namespace util::async {
class Runtime;
}

namespace lane_b::make::store {

// The next number as decimal text, for any file path of the account (the store's or the
// journal's: only the folder and the stem count). The first number is 1; the last is 2^53 - 1,
// after which the counter is exhausted. A counter file that cannot be read or holds anything but
// a number from 1 to 2^53 - 1 is never repaired. Every failure is storageUnavailable.
//
// Blocks the calling thread while another taker holds the lock: from a task, use `next_number`.
std::expected<std::string, types::MakeError> identity(const std::filesystem::path& path);

// `identity` read as a number; blocks as `identity` does.
std::expected<std::uint64_t, types::MakeError> identity_number(const std::filesystem::path& path);

// `identity_number` run on the runtime's blocking pool.
boost::asio::awaitable<std::expected<std::uint64_t, types::MakeError>> next_number(
    util::async::Runtime& runtime, std::filesystem::path path);

}  // namespace lane_b::make::store
