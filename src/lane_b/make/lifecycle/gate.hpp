#pragma once

// The publication gate of one bound maker account: whether the Make lane may put new exposure on
// the exchange. It keeps an epoch that every latch raises (published on a latest-value channel),
// the record of the last completed exchange sync, and the enabled flag that only an explicit
// Resume sets. Publication needs a completed sync of the current epoch followed by a Resume with
// the same binding while the sync's server-time window is open. A latch closes the gate at once
// and, through `guard`, abandons the exchange actions still running.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lane_b/make/types/error.hpp"
#include "util/async/clock.hpp"
#include "util/async/watch.hpp"

namespace lane_b::make::lifecycle {

using types::MakeError;

// The credential an exchange sync was made with.
struct Binding {
  std::string account_id;
  std::string key_id;
  std::uint64_t connection_generation = 0;
  std::uint64_t config_revision = 0;

  bool operator==(const Binding&) const = default;
};

struct Sync {
  Binding binding;
  util::async::Clock::time_point synced_at;  // when the sync began its exchange reads
  std::uint64_t epoch = 0;
  std::int64_t as_of = 0;  // server time of the risk snapshot the sync ended with
  std::int64_t until = 0;  // always as_of + 60,000
};

struct State {
  std::optional<Sync> sync;
  bool enabled = false;
};

// The gate's one refusal: unavailable "Make is unavailable. Check exchange access and
// reconciliation."
MakeError gate_refusal();

class Gate {
 public:
  // Epoch 1, no sync, disabled. Elapsed time is read from `clock`.
  explicit Gate(const util::async::Clock& clock = util::async::Clock::steady());
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  std::uint64_t epoch() const { return epoch_.load(); }

  // Success only for the current epoch with publication enabled.
  std::expected<void, MakeError> check(std::uint64_t epoch) const;
  // Disables publication, forgets the sync and moves to the next epoch, waking every guard.
  void latch();
  // A sync of the current epoch exists and began less than 60,000 ms ago.
  bool ready() const;
  bool enabled() const;
  // Records a finished sync; never enables publication by itself.
  std::expected<void, MakeError> complete(std::uint64_t epoch, Binding binding, std::int64_t as_of,
                                          std::int64_t until, util::async::Clock::time_point synced_at);
  // The explicit Resume: `floor` is a server time the caller already trusts.
  std::expected<void, MakeError> resume(const Binding& binding, std::int64_t floor);

  // Runs `action` unless the epoch moved from `epoch`; a latch while it runs drops it at its
  // suspension point (whatever it holds is released as it unwinds) and refuses, as does a latch
  // noticed after it finished.
  template <typename T>
  boost::asio::awaitable<std::expected<T, MakeError>> guard(
      std::uint64_t epoch, boost::asio::awaitable<std::expected<T, MakeError>> action) {
    std::optional<std::expected<T, MakeError>> result;
    auto ran = co_await guard_action(epoch, keep(std::move(action), &result));
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    co_return std::move(*result);
  }

 private:
  template <typename T>
  static boost::asio::awaitable<std::expected<void, MakeError>> keep(
      boost::asio::awaitable<std::expected<T, MakeError>> action,
      std::optional<std::expected<T, MakeError>>* result) {
    result->emplace(co_await std::move(action));
    co_return std::expected<void, MakeError>{};
  }
  boost::asio::awaitable<std::expected<void, MakeError>> guard_action(
      std::uint64_t epoch, boost::asio::awaitable<std::expected<void, MakeError>> action);

  std::int64_t elapsed_ms(util::async::Clock::time_point since) const;

  const util::async::Clock& clock_;
  util::async::Watch<std::uint64_t> channel_{1};
  std::atomic<std::uint64_t> epoch_{1};
  mutable std::mutex mutex_;
  State state_;
};

}  // namespace lane_b::make::lifecycle
